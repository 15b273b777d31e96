// The note decision: which pitch a stretch of sound has, judged from the whole series of its
// partials rather than from the waveform's shape, so that a weak or missing fundamental, a strong
// upper partial or a doubled sample still gives the note that the series implies.
//
// The method is harmonic matching of spectral peaks, after the harmonic-sieve and subharmonic-
// summation idea (Duifhuis, Willems and Sluyter 1982; Hermes 1988): each candidate fundamental is
// scored by the share of the peaks' power that falls on its harmonics, plus a small preference for
// the higher of two candidates, so that a lower one wins only where its extra partials are really
// heard (the odd partials of an octave below, say), never by a mere coincidence of the comb.
#pragma once

#include <kiss_fftr.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sample_ring.h"

// The range of pitches the listener reads.
inline constexpr double MIN_PITCH_HZ = 28.0;
inline constexpr double MAX_PITCH_HZ = 1500.0;
// A series is a note where it explains this share of the sound's partials.
inline constexpr double NOTE_SHARE = 0.6;
// Mains hum is followed at this many harmonics of 50 Hz and of 60 Hz.
inline constexpr int HUM_HARMONICS = 6;
// A harmonic 40 dB (in power) under the series' strongest is missing, a gap all the same: the
// faint peaks of an FM tone, 45 to 70 dB down, fill the gaps of a candidate an octave below as
// well as its own.
inline constexpr double GAP_RANGE = 1e-4;

struct NoteGuess {
  double frequencyHz = 0.0;  // 0: no harmonic series stands out of the background
  double share = 0.0;        // of the power of the sound's partials, what the series explains
  double score = 0.0;        // how well the series explains the sound, gaps and all
  bool aboveRange = false;   // the series is a pitch above what the listener reads
  // The share of the sound's power below the series, unexplained: a lower note whose partials
  // the window is still too short to resolve, or another note ringing.
  double belowShare = 0.0;
  int lowestHarmonic = 0;  // the lowest of its harmonics heard
  int partials = 0;        // of its harmonics, those within 20 dB of its strongest
  // The series that explains the sound best is two notes without their common root: the note is
  // the lower of them; the root, and its lowest harmonic heard (0: one note).
  double rootHz = 0.0;
  int rootLowestHarmonic = 0;
  bool hum = false;  // no note: a series that may be mains hum explains the peaks best
  // From DecideBeside: the share of the sound's power beside the note followed, and its power
  // (per sample, against the window's length).
  double besideShare = 0.0;
  double besidePower = 0.0;
};

struct SpectralPeak {
  double hz;
  double power;
  double overFloor;    // power over the background's level in its own band, as a ratio
  bool hum;            // mains hum as heard before the note, not a partial
  bool atMains;        // at a harmonic of 50 or 60 Hz, hum or not
  bool aside = false;  // a partial of the note followed, left out of a decision beside it
};

struct FftPlanDeleter {
  void operator()(kiss_fftr_cfg plan) const { kiss_fftr_free(plan); }
};
using FftPlan = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftPlanDeleter>;

struct NoteDecider {
  double rate = 0.0;  // of the analysed samples
  int fftSize = 0;    // of the last decision: twice its window or more, a power of two
  std::vector<float> in;
  std::vector<std::complex<float>> out;
  // A plan for each size from the smallest on, doubling: a short window costs a short transform.
  std::vector<FftPlan> plans;
  std::vector<float> window;  // Hann, as long as the last decision's
  std::vector<float> power;
  // The background's level in each band of the last decision's spectrum (-1: not yet worked
  // out), the bands' width in bins, and how far they go.
  std::vector<float> floor;
  int floorBand = 1;
  int floorTop = 0;
  double floorBackground = 0.0;  // what was heard before the note, in a bin
  float floorWhole = -1.0f;      // the percentile of all bins up to floorTop; -1: not yet
  std::vector<float> scratch;
  std::vector<SpectralPeak> peaks;
  double total = 0.0;  // the peaks' power, hum left out
  int length = 0;      // of the last decision's window
  // The hum heard while no note sounds: squared amplitude at each of the first harmonics of
  // 50 Hz and of 60 Hz.
  double hum[2][HUM_HARMONICS] = {};
  bool humLearnt = false;  // some stretch with no note has been heard
};

// The `index`-th smallest of `values` (none negative; `index` below their count), exactly, with
// `scratch` as work space: the background's level is a low percentile of a spectrum's bins.
float NthSmallest(std::span<const float> values, size_t index, std::vector<float>& scratch);

// A decider for samples at `rate`, for stretches of up to `maxLength` samples.
NoteDecider MakeNoteDecider(double rate, int maxLength);

// The note of the `length` samples from `start` on. `backgroundPower` is the mean power of the
// background heard before (per sample, full scale 1), or infinity where none was heard.
NoteGuess DecideNote(NoteDecider& d, const SampleRing& ring, int64_t start, int length,
                     double backgroundPower);

// After DecideNote: how far the strongest of the first partials of `frequencyHz` stands over the
// background in its own band, in dB (a very low figure where none is heard).
double PartialsOverFloorDb(const NoteDecider& d, double frequencyHz);

// After DecideNote on a stretch of `length` samples with no note: learns the mains hum in it.
void LearnHum(NoteDecider& d, int length);
// Silence is heard: there is no hum (a recording that begins in digital silence). Until some
// stretch without a note has been heard, a series on a mains harmonic may be hum.
void LearnSilence(NoteDecider& d);
// Whether some hum has been heard, or none learnt yet: where only silence was, a series on the
// mains frequency is no hum.
bool HumHeard(const NoteDecider& d);

// After DecideNote: the note among what the partials of `followedHz` leave unexplained, such as
// a second string plucked softly while the first rings.
NoteGuess DecideBeside(NoteDecider& d, double followedHz);

// Whether `hz` lies on a harmonic of `f0`, as near as a decision takes a partial to be one.
bool OnSeries(double hz, double f0);

// After DecideNote: the share of the sound's power that a series on `frequencyHz` explains.
double NoteShare(const NoteDecider& d, double frequencyHz);

// The same, of the power within its series' reach (its first harmonics, as many as a
// series is matched to): a low, bright note's partials above them are its own too.
double NoteShareInReach(const NoteDecider& d, double frequencyHz);

// After DecideNote: whether a series on `frequencyHz` is two notes rather than one: its
// fundamental is not heard, and every partial heard lies on the series of one or two of its
// harmonics (a fifth's two notes, at its 2nd and 3rd; a fourth's, at its 3rd and 4th).
bool TwoNotesOnSeries(const NoteDecider& d, double frequencyHz);

// After DecideNote: whether any partial of a series on `frequencyHz` that a series on `aboveHz`
// (its octave or twelfth above) does not hold is heard, not a gap: its fundamental or an odd
// partial, say, faint as it may have grown.
bool OwnPartialsHeard(const NoteDecider& d, double frequencyHz, double aboveHz);

// After DecideNote: the score that a series on `frequencyHz` gets on the same sound; minus
// infinity where no series of it is heard at all (a lone partial above it, say). With `heard`,
// its own partials are known to be heard, at the window's resolution (OwnPartialsHeard): a
// harmonic with a peak within the main lobe of it is no gap, and the series is scored however
// far its strongest partial stands over the rest.
double NoteScore(const NoteDecider& d, double frequencyHz, bool heard = false);

// The window a note needs before its octave can be told: long enough to resolve the partials of
// a note an octave below it.
int DecisionLength(double rate, double frequencyHz);
