// The pitch engine's state, shared by its two state machines: the note's (pitch.cpp: onset,
// acquiring, tracking, end) and the strum's (strum_mode.cpp: an onset looked at as a strum, its
// strings read while it rings, a string plucked over it). For the engine's own files; the rest
// of the program sees pitch.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "decimator.h"
#include "note_decision.h"
#include "phase_tracker.h"
#include "pitch.h"
#include "sample_ring.h"
#include "strum.h"

// Analysis steps; readings fall on every HOPS_PER_READING-th step.
inline constexpr double HOP_S = 0.005;
inline constexpr int HOPS_PER_READING = 10;
inline constexpr int LEVEL_HOPS = 4;  // the level is the power over the last 20 ms
inline constexpr int HISTORY_HOPS = 32;

// Levels, in dB of power against full scale.
inline constexpr double SILENCE_DB = -90.0;     // quieter than this is never a note
inline constexpr double LOWEST_DB = -150.0;     // digital silence counts as this
inline constexpr double REPLUCK_RISE_DB = 9.0;  // a new pluck over a sounding note
// Strings stopped at once (a hand laid flat on them, a recording cut off): no string's own decay,
// nor a strum's beat, falls this far from one level to the next.
inline constexpr double STRUM_STOP_DB = 20.0;
// A note is decided over this much of the newest sound at most.
inline constexpr double MAX_DECISION_S = 0.25;

enum class State { Idle, Acquiring, Tracking };

struct PitchEngine {
  Decimator decimator;
  std::vector<float> decimated;
  SampleRing ring;
  NoteDecider decider;
  PhaseTracker tracker;
  double analysisRate = 0.0;  // of the decimated samples the engine's parts read
  StrumSetup strum;
  StrumReader strumReader;     // short frames
  StrumReader strumLong;       // long frames
  bool strumOn = false;        // strum readings are made
  bool strumFrames = false;    // frames are taken for them
  int64_t strumSince = 0;      // the strings are read from frames that start here on
  int64_t strumOnset = -1;     // an onset that may be a strum, still being looked at
  int64_t strumRangSince = 0;  // strumSince of the strum that rang before that onset
  int strumGone = 0;           // readings running with no string heard
  // Each string's pitch at the strum's last reading, where it was sure (0: not); whether the
  // next reading is the strum's first, which shows none; and whether its second is due, with the
  // next short frame.
  double strumLastHz[MAX_STRUM_STRINGS] = {};
  bool strumFirst = false;
  bool strumFirstDue = false;
  double strumBeforeDb = 0.0;      // the level before that onset
  bool strumStringsClose = false;  // strings the short frames hardly part: the long ones tell
  int64_t strumRisenAt = -1;       // the onset whose strings' rises are below
  double strumRiseS[MAX_STRUM_STRINGS] = {};  // when each string's band rose after it
  bool strumPartialsRose = false;  // the onset looked at is a rise of a string's partials
  int strumReplucked = -1;         // ...of all its first three: a string plucked again
  unsigned strumBandsRose = 0;     // ...the strings whose partials rose, bit by string
  // Over a strum, the level is the power over two periods of the lowest string at least: over
  // less, it swings with the phase of the strings' waves (a bass's above all).
  int strumLevelHops = LEVEL_HOPS;

  int64_t hop = 0;  // steps so far
  int64_t nextHopAt = 0;
  double hopPower = 0.0;
  int hopSamples = 0;
  double hopPowers[HISTORY_HOPS] = {};
  bool started = false;
  double floorDb = SILENCE_DB;

  State state = State::Idle;
  int64_t onsetAt = 0;
  double candidateHz = 0.0;
  int candidateLength = 0;
  bool fromStart = false;        // the input began with this sound: no background heard before
  double floorAtOnsetDb = 0.0;   // the background before the onset
  double loudestDb = LOWEST_DB;  // the sound's level at its loudest, since its onset
  int changeChecks = 0;
  int besideChecks = 0;
  double besideHz = 0.0;
  double besidePower = 0.0;      // at the last check
  double besideMostPower = 0.0;  // ...and the most at any check since the note was taken
  double besideOfHz = 0.0;       // the note that the one followed was found beside
  int octaveChecks = 0;
  int fadedChecks = 0;
  bool shown = false;        // the note followed has been read
  bool rootUnheard = false;  // its decision heard none of its fundamental, or two notes on one
  bool strumString = false;  // it is a string the strum reader told among a strum's others
  double lastNoteHz = 0.0;   // the note followed last
  double tailOfHz = 0.0;     // acquiring in this note's tail, where only it may be taken
};

inline double PowerDb(double power) { return 10.0 * std::log10(power + 1e-30); }

inline double Cents(double a, double b) { return 1200.0 * std::log2(a / b); }

inline int64_t HopBoundary(const PitchEngine& e, int64_t hop) {
  return static_cast<int64_t>(std::floor(static_cast<double>(hop) * HOP_S * e.analysisRate + 1e-9));
}

// The input time of a reading made at this step: a 50 ms step's own, or (a note's or a strum's
// first, made as soon as it is sure) the step's.
inline double ReadingSeconds(const PitchEngine& e) {
  return e.hop % HOPS_PER_READING == 0
             ? static_cast<double>(e.hop / HOPS_PER_READING) * READING_INTERVAL_S
             : static_cast<double>(e.hop) * HOP_S;
}

inline int Samples(const PitchEngine& e, double seconds) {
  return static_cast<int>(seconds * e.analysisRate);
}

inline double LevelDb(const PitchEngine& e, int from, int count) {
  double sum = 0.0;
  for (int i = from; i < from + count; ++i) sum += e.hopPowers[i];
  return PowerDb(sum / count);
}

// The note's state machine (pitch.cpp).

// What was heard before the note, where anything was.
double BackgroundPower(const PitchEngine& e);

// `onset`: the level rose; else a new pitch came without a rise, or a note is made out again,
// and the sound is still the one that rose last.
void StartAcquiring(PitchEngine& e, int64_t onsetAt, bool fromStart, double floorDb, bool onset);

// The note is found: its frames are taken from just after its attack up to now, so that the
// first reading can come at once.
// `lowestHarmonic`: the lowest of the note's partials that its decision heard.
void StartTracking(PitchEngine& e, double frequencyHz, int lowestHarmonic);

// The strum's (strum_mode.cpp).

// Its readers for the strings of the tuning, where the engine reads strums.
void SetUpStrum(PitchEngine& e, const StrumSetup& strum);

// An onset: maybe a strum, maybe (in one) a single string plucked.
// `beforeDb`: the level just before it.
void StrumOnset(PitchEngine& e, int64_t at, double beforeDb);

// The strum is over: single notes are read again.
void EndStrum(PitchEngine& e);

// The strum's part of a step: frames, the check of an onset, and the readings.
void StrumHop(PitchEngine& e, bool reading, std::vector<PitchReading>& readings);
