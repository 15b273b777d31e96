// Every string of a strum read at once. The tuning says which notes to listen for: each string is
// looked for at its own partials, within 50 cents of them, in a spectrum long enough to part one
// string's partials from another's. A string is read from the partials that no other ringing
// string covers, each partial's frequency from the slope of its phase over successive frames, as
// a phase vocoder reads it (Flanagan and Golden 1966; Brown and Puckette 1993). A string whose
// partials all lie within a frame's resolution (12 Hz in a short frame, 5 Hz in a long one) of
// other ringing strings' partials is not read: their sum's pitch may be either string's, and a
// muted string must never be read.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "note_decision.h"
#include "pitch.h"
#include "sample_ring.h"

// Frames kept, at most.
inline constexpr int STRUM_FRAMES = 64;
// A string is looked for within this of its note; a string further off is not taken for it.
inline constexpr double STRUM_SEARCH_CENTS = 55.0;
// A string's reading is shown only where it is surer than this.
inline constexpr double STRUM_TRUSTED_CENTS = 1.0;

struct StrumReader {
  double rate = 0.0;
  int strings = 0;
  double nominalHz[MAX_STRUM_STRINGS] = {};
  int frameLength = 0;  // samples of a frame
  int rows = 0;         // frames kept
  int fftSize = 0;      // a frame zero-padded to twice its length or more
  int bins = 0;         // of each frame, kept: up to the highest partial looked at
  FftPlan plan;
  std::vector<float> window;  // Hann
  std::vector<float> in;
  std::vector<std::complex<float>> out;
  std::vector<std::complex<float>> frames;  // `rows` rows of `bins`
  int64_t frameStart[STRUM_FRAMES] = {};    // the sample each frame starts at
  int frameCount = 0;
  int frameHead = 0;  // row of the oldest frame
  // The background before the strum, power in each bin, where any was heard.
  std::vector<float> background;
  bool backgroundHeard = false;
  std::vector<float> power;  // of the newest frames
  std::vector<float> floor;  // the background's level in each bin's band
  std::vector<float> scratch;
  // Of each frame kept, row by row: the power near each string's first STRUM_BAND_PARTIALS
  // partials, the highest bin within STRUM_SEARCH_CENTS of each, string by string.
  std::vector<float> bands;
};

struct StrumHeard {
  int ringing = 0;                                // strings read
  int frames = 0;                                 // read from; 0: too few yet
  double hz[MAX_STRUM_STRINGS] = {};              // each string's pitch; 0: not ringing
  double uncertainCents[MAX_STRUM_STRINGS] = {};  // ...and its uncertainty
  double level[MAX_STRUM_STRINGS] = {};           // power of its own partials in the newest frame
  double before[MAX_STRUM_STRINGS] = {};          // ...and in the last frame before `since`
  bool ownFundamental[MAX_STRUM_STRINGS] = {};  // read from its fundamental, which no other claims
  // A peak where its fundamental is looked for: read or not, the string may ring.
  bool sounds[MAX_STRUM_STRINGS] = {};
};

// Frames of `frameS` seconds; `rows` of them are kept.
StrumReader MakeStrumReader(double rate, std::span<const double> stringsHz, double frameS,
                            int rows);

// Takes the frame that ends at sample `end`.
void TakeStrumFrame(StrumReader& r, const SampleRing& ring, int64_t end);
void ForgetStrumFrames(StrumReader& r);
// The newest frame, ending at `end`, is what was heard before the strum.
void KeepStrumBackground(StrumReader& r, const SampleRing& ring, int64_t end);

// The strings as the frames from `since` on tell them (at least STRUM_MIN_FRAMES of them);
// `rung`: in a strum found, rather than in a sound that may be one.
inline constexpr int STRUM_MIN_FRAMES = 3;
StrumHeard ReadStrum(StrumReader& r, int64_t since, bool rung = false);

// The power near each string's first STRUM_BAND_PARTIALS partials, string s's partial k at
// [s * STRUM_BAND_PARTIALS + k - 1]: in the newest frame...
inline constexpr int STRUM_BAND_PARTIALS = 3;
const float* NewestBands(const StrumReader& r);
// ...and the highest over the frames that start at `from` or later and end by `by`, into
// `powers`; how many frames.
int HighestBands(const StrumReader& r, int64_t from, int64_t by, float* powers);
// Where the newest frame's peak within STRUM_SEARCH_CENTS of a string's note lies, in Hz; 0: none.
double StringPeakHz(const StrumReader& r, int string);
// Whether the spectrum the last ReadStrum read holds a peak within a frame's resolution of `hz`.
bool PeakAtHz(const StrumReader& r, double hz);

// When the sound near `hz` rose, in seconds from sample `onset`: where its band's level (over a
// RISE_WINDOW_S Hann window, centred) first reaches half its highest in the RISE_LOOK_S after the
// onset; NAN where it does not rise RISE_FACTOR over what it was before the onset. The ring must
// hold from RISE_WINDOW_S before the onset to half of it after the look.
inline constexpr double RISE_WINDOW_S = 0.04;
inline constexpr double RISE_LOOK_S = 0.2;
inline constexpr double RISE_FACTOR = 4.0;  // in power: 6 dB
double BandRiseS(const SampleRing& ring, double rate, int64_t onset, double hz);

// The strings as short and long frames tell them together: a string the long frames part from
// the others is read from them, unless the short frames read it otherwise.
StrumHeard MergeStrum(const StrumHeard& shortFrames, const StrumHeard& longFrames, int strings);
