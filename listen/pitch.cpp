// The pitch engine: the note's state machine over the decimated input. A note starts with an onset
// over the background, or with a new pitch where the level does not rise (a hammer-on, a slide,
// the next of a row of tones); it is acquired when two decisions of its note agree, followed by
// the phases of its partials, and ends when none of its partials stands out of the background in
// its own band any more.
#include "pitch.h"

#include <algorithm>
#include <cmath>

#include "decimator.h"
#include "note_decision.h"
#include "phase_tracker.h"
#include "sample_ring.h"
#include "strum.h"

namespace {

// Analysis steps; readings fall on every HOPS_PER_READING-th step.
constexpr double HOP_S = 0.005;
constexpr int HOPS_PER_READING = 10;
constexpr int LEVEL_HOPS = 4;  // the level is the power over the last 20 ms
constexpr int HISTORY_HOPS = 32;

// Background and onsets, in dB of power against full scale.
constexpr double SILENCE_DB = -90.0;     // quieter than this is never a note
constexpr double LOWEST_DB = -150.0;     // digital silence counts as this
constexpr double ONSET_RISE_DB = 12.0;   // a note starts this far above the background...
constexpr double KEEP_DB = 4.0;          // ...and is sought while it stays this far above it
constexpr double REPLUCK_RISE_DB = 9.0;  // a new pluck over a sounding note
constexpr double FLOOR_RISE_PER_HOP = 0.05;
constexpr double FLOOR_FALL_PER_HOP = 0.5;

// Acquiring a note: two decisions in a row agree on a clear series.
constexpr double ACQUIRE_SHARE = 0.6;
constexpr double ACQUIRE_AGREE_RATIO = 0.03;  // the same note: the fine pitch comes later
// The second decision comes when a quarter more has been heard, on as much of the newest sound
// as the first had: a start of a low note not yet resolved, or a thump, has faded from it.
constexpr double ACQUIRE_CONFIRM_GROWTH = 1.25;
constexpr double ACQUIRE_GIVE_UP_S = 0.5;
constexpr double MAX_DECISION_S = 0.25;
constexpr double MIN_DECISION_S = 0.030;
constexpr double UNRESOLVED_BELOW_SHARE = 0.02;
constexpr double ATTACK_S = 0.015;  // frames start after the pluck's attack

// While a note is followed, its note is decided again every CHECK_HOPS steps: another note twice
// running starts that note; none of its partials standing out twice running ends it. With no note,
// the sound is looked at every reading for a pitch that came without a rise in level.
constexpr int CHECK_HOPS = 4;
constexpr int CHANGE_CHECKS = 2;
// Every OCTAVE_CHECK_HOPS steps, the octave or a root below: taken once it is heard
// OCTAVE_CHECKS times running, or at once where the other series explains half the sound's
// power more (an FM bass whose fundamental grows after its attack).
constexpr int OCTAVE_CHECK_HOPS = 8;
constexpr int OCTAVE_CHECKS = 3;
constexpr double CLEAR_MARGIN = 0.5;
// A lone partial taken for a note holds this much of the peaks' power, hum and all.
constexpr double LONE_SHARE_OF_ALL = 0.25;
// In score: a note below explains partials that the one followed does not, and needs little to
// be believed; a note above only loses some of the partials, as a fading fundamental does.
constexpr double LOWER_MARGIN = 0.03;
constexpr double HIGHER_MARGIN = 0.08;
constexpr double OCTAVE_AFTER_ONSET_S = 0.05;
constexpr double OWN_SHARE = 0.01;  // of the power: partials -20 dB together
// A note above the one followed is taken only this soon after the note's start; where the note
// followed's own partials are still heard, on no margin only while the sound stands within
// NEAR_LOUDEST_DB of its loudest.
constexpr double OCTAVE_UP_WITHIN_S = 1.0;
constexpr double NEAR_LOUDEST_DB = 6.0;
// A sound this far under its loudest since its onset is dying away: its octave or twelfth above,
// outliving its fundamental, is still the note, and no other note is taken from it without a new
// rise in level. (The octave checks of the corpus that put a note right came within 6 dB of its
// loudest, a recorded A4's within 12; tails through an echo or a room's reverb stand 21 to 29 dB
// under theirs.)
constexpr double FADING_DB = 20.0;
constexpr double ROOT_RATIO = 6.0;  // the highest harmonic a note followed may turn out to be
constexpr int FADED_CHECKS = 2;
constexpr double MIN_CHECK_S = 0.040;
constexpr double NEW_NOTE_CENTS = 60.0;
// A second note beside the one followed: a tenth of the power or more, risen by 3 dB or more
// since the last check, whose series explains most of what the note followed leaves unexplained
// (a new string brings its whole series; a stiff string's stretched partials and a sampler's
// splice leave scattered peaks).
constexpr double BESIDE_MIN_SHARE = 0.1;
constexpr double BESIDE_SERIES_SHARE = 0.8;
constexpr double BESIDE_RISE = 2.0;
constexpr double GONE_SHARE = 0.25;  // of the power, what a note that has all but gone explains  //
                                     // more than half a semitone from the note followed

// A strum: three or more strings rising at one onset, looked for until this long after it (five
// long frames at least, which part a string from a lower one's partial 5 Hz away). The strings
// are read from frames that start after the strum's attack, and the strum is over when no string
// has sounded for STRUM_GONE_READINGS readings running.
constexpr double STRUM_LOOK_S = 0.75;
constexpr double STRUM_ATTACK_S = 0.02;
constexpr int STRUM_STRINGS = 3;
constexpr double STRUM_RISE = 4.0;  // 6 dB
constexpr double STRUM_HARMONIC_CENTS = 25.0;
// A string read no surer than a partial may stray from its peak is no string: a muted note's
// knock and the body's resonances make peaks whose phases keep to no line.
constexpr double STRUM_RISEN_CENTS = 20.0;
// A slow strum's last strings may come this long after its first.
constexpr double SLOW_STRUM_S = 0.3;
constexpr double SINGLE_NOTE_SHARE = 0.9;
constexpr double ROOT_BELOW = 0.75;
constexpr int STRUM_GONE_READINGS = 2;
constexpr double STRUM_STAGGER_S = 0.008;
// Two sizes of frame: short ones, 0.18 s every 10 ms, part partials 12 Hz apart (the Hann
// window's main lobe is 4 / length wide), a bass's low B's among them, soon after the strum; long
// ones, 0.45 s every 50 ms, part partials 5 Hz apart, a string's high partials from those of a
// string an octave or a twelfth below, once the strum has rung that long.
constexpr double SHORT_FRAME_S = 0.18;
constexpr double SHORT_FRAME_LOBES = 4.0;  // the Hann window's main lobe, in bins
constexpr int SHORT_FRAME_HOPS = 2;
constexpr int SHORT_FRAMES = 64;
constexpr double LONG_FRAME_S = 0.45;
constexpr int LONG_FRAME_HOPS = 10;
constexpr int LONG_FRAMES = 12;
// A string plucked again over a strum: its partials rise BAND_RISE over all they were in the
// short frames that ended in the 0.3 s before the newest one started, 30 of them, all kept...
// A string plucked about as loud as it still rings rises less than a strum's strings do.
constexpr double BAND_RISE = 2.8;  // 4.5 dB
constexpr double BAND_EARLIER_S = 0.3;
constexpr int BAND_EARLIER_FRAMES = 30;
constexpr int BAND_RISEN_PARTIALS = 2;  // ...in this many of its first ones
constexpr int BAND_VALUES = MAX_STRUM_STRINGS * STRUM_BAND_PARTIALS;
static_assert(SHORT_FRAMES * SHORT_FRAME_HOPS * HOP_S >= SHORT_FRAME_S + BAND_EARLIER_S,
              "the short frames kept reach back over the frames a rise is measured against");

enum class State { Idle, Acquiring, Tracking };

double PowerDb(double power) { return 10.0 * std::log10(power + 1e-30); }

double Cents(double a, double b) { return 1200.0 * std::log2(a / b); }

// The same note, or the note an octave or a twelfth away: a decision may hear either as a note's
// timbre changes while it rings.
bool HarmonicallyRelated(double a, double b) {
  double ratio = a > b ? a / b : b / a;
  for (double r : {1.0, 2.0, 3.0, 4.0}) {
    if (std::fabs(1200.0 * std::log2(ratio / r)) < NEW_NOTE_CENTS) return true;
  }
  return false;
}

}  // namespace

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
  // Each string's pitch at the strum's last reading, where it was sure (0: not), and whether the
  // next reading is the strum's first.
  double strumLastHz[MAX_STRUM_STRINGS] = {};
  bool strumFirst = false;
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
  double besidePower = 0.0;  // at the last check
  double besideOfHz = 0.0;   // the note that the one followed was found beside
  int octaveChecks = 0;
  int fadedChecks = 0;
  bool shown = false;        // the note followed has been read
  bool rootUnheard = false;  // its decision heard none of its fundamental
  bool strumString = false;  // it is a string the strum reader told among a strum's others
  double lastNoteHz = 0.0;   // the note followed last
  double tailOfHz = 0.0;     // acquiring in this note's tail, where only it may be taken
};

void PitchEngineDeleter::operator()(PitchEngine* engine) const { delete engine; }

namespace {

int64_t HopBoundary(const PitchEngine& e, int64_t hop) {
  return static_cast<int64_t>(std::floor(static_cast<double>(hop) * HOP_S * e.analysisRate + 1e-9));
}

// The input time of a reading made at this step: a 50 ms step's own, or (a note's or a strum's
// first, made as soon as it is sure) the step's.
double ReadingSeconds(const PitchEngine& e) {
  return e.hop % HOPS_PER_READING == 0
             ? static_cast<double>(e.hop / HOPS_PER_READING) * READING_INTERVAL_S
             : static_cast<double>(e.hop) * HOP_S;
}

int Samples(const PitchEngine& e, double seconds) {
  return static_cast<int>(seconds * e.analysisRate);
}

double LevelDb(const PitchEngine& e, int from, int count) {
  double sum = 0.0;
  for (int i = from; i < from + count; ++i) sum += e.hopPowers[i];
  return PowerDb(sum / count);
}

// Where in the last two steps the sound first stood out of the background: the frames and the
// decisions start there.
int64_t OnsetSample(const PitchEngine& e, int64_t hopStart) {
  int64_t from = std::max<int64_t>(hopStart - HopBoundary(e, 1), 0);
  double threshold = 4.0 * std::sqrt(std::pow(10.0, e.floorDb / 10.0));
  for (int64_t i = from; i < e.ring.produced; ++i) {
    if (std::fabs(e.ring.At(i)) > threshold) return i;
  }
  return from;
}

// What was heard before the note, where anything was.
double BackgroundPower(const PitchEngine& e) {
  if (e.state == State::Idle) return std::pow(10.0, e.floorDb / 10.0);
  return e.fromStart ? INFINITY : std::pow(10.0, e.floorAtOnsetDb / 10.0);
}

// Far under its loudest since the level last rose, the sound is the tail of the note that rose
// then: a pitch found there without a rise is that note's upper partial outliving its fundamental,
// or what an effect or the body leaves of it, unless it is the note itself.
double TailOf(const PitchEngine& e, double level) {
  return level < e.loudestDb - FADING_DB ? e.lastNoteHz : 0.0;
}

bool TailAllows(double tailOfHz, double frequencyHz) {
  return tailOfHz <= 0.0 || std::fabs(Cents(frequencyHz, tailOfHz)) < NEW_NOTE_CENTS;
}

// `onset`: the level rose; else a new pitch came without a rise, or a note is made out again,
// and the sound is still the one that rose last.
void StartAcquiring(PitchEngine& e, int64_t onsetAt, bool fromStart, double floorDb, bool onset) {
  if (onset) e.loudestDb = LOWEST_DB;
  e.tailOfHz = onset ? 0.0 : TailOf(e, LevelDb(e, 0, LEVEL_HOPS));
  e.state = State::Acquiring;
  e.besideOfHz = 0.0;
  e.onsetAt = onsetAt;
  e.fromStart = fromStart;
  e.floorAtOnsetDb = floorDb;
  e.candidateHz = 0.0;
}

// The note is found: its frames are taken from just after its attack up to now, so that the
// first reading can come at once.
// `lowestHarmonic`: the lowest of the note's partials that its decision heard.
void StartTracking(PitchEngine& e, double frequencyHz, int lowestHarmonic) {
  e.state = State::Tracking;
  e.lastNoteHz = frequencyHz;
  e.rootUnheard = lowestHarmonic > 1;
  e.changeChecks = 0;
  e.besideChecks = 0;
  e.besidePower = INFINITY;
  e.octaveChecks = 0;
  e.fadedChecks = 0;
  e.shown = false;
  e.strumString = false;
  double background = BackgroundPower(e);
  StartPhaseTracker(e.tracker, frequencyHz, e.onsetAt + Samples(e, ATTACK_S),
                    std::isfinite(background) ? background : 0.0);
  int64_t firstEnd = e.tracker.firstFrameAt + e.tracker.frameLength;
  int64_t oldest = e.ring.produced - SampleRing::SIZE + 1;
  double amplitude = 0.0;
  for (int64_t h = 1; h < e.hop; ++h) {
    int64_t end = HopBoundary(e, h);
    if (end >= firstEnd && end - e.tracker.frameLength >= oldest) {
      TrackPhases(e.tracker, e.ring, end, false, amplitude);
    }
  }
  TrackPhases(e.tracker, e.ring, e.ring.produced, true, amplitude);
}

// The note's tail is background now: a new note has to rise above it, or come with a new pitch.
void EndNote(PitchEngine& e, double levelDb) {
  e.state = State::Idle;
  e.floorDb = std::max(e.floorDb, levelDb);
}

// Whether the note guessed is more than a faint lone peak, all that the hum leaves beside it (a
// mains buzz's 28th harmonic, 36 dB under the hum): a lone partial must hold a good part of all
// that sounds, as a tone does.
bool HoldsTheSound(const NoteDecider& d, const NoteGuess& guess) {
  if (guess.partials >= 2) return true;
  double all = 0.0;
  for (const SpectralPeak& peak : d.peaks) all += peak.power;
  return guess.share * d.total >= LONE_SHARE_OF_ALL * all;
}

void Acquire(PitchEngine& e, double level) {
  int64_t heard = e.ring.produced - e.onsetAt;
  if (heard > Samples(e, ACQUIRE_GIVE_UP_S) ||
      (!e.fromStart && level < e.floorAtOnsetDb + KEEP_DB)) {
    e.state = State::Idle;
    return;
  }
  int length = static_cast<int>(std::min<int64_t>(heard, Samples(e, MAX_DECISION_S)));
  if (length < Samples(e, MIN_DECISION_S)) return;
  NoteGuess guess =
      DecideNote(e.decider, e.ring, e.ring.produced - length, length, BackgroundPower(e));
  bool clear = guess.frequencyHz > 0.0 && guess.share >= ACQUIRE_SHARE && !guess.aboveRange &&
               HoldsTheSound(e.decider, guess) && TailAllows(e.tailOfHz, guess.frequencyHz);
  // A decision is final once the window could have told the note from the one an octave below
  // (a lone partial, from the one a twelfth below: an FM bass, overdriven, holds its 3rd partial
  // alone for 85 ms before the rest of its series rises).
  // ...and once nothing unexplained below it may still turn out to be a lower note.
  // ...and once the octave below, which explains all its partials too, falls clearly behind it
  // (a low note's odd partials may grow only after the attack).
  double resolve = guess.partials < 2 ? guess.frequencyHz / 3.0 : guess.frequencyHz;
  bool ready = (clear && length >= DecisionLength(e.analysisRate, resolve) &&
                guess.belowShare < UNRESOLVED_BELOW_SHARE &&
                NoteScore(e.decider, 0.5 * guess.frequencyHz) <= guess.score - LOWER_MARGIN) ||
               length >= Samples(e, MAX_DECISION_S);
  if (!clear || !ready) {
    e.candidateHz = 0.0;
    if (guess.frequencyHz <= 0.0) LearnHum(e.decider, length);
    return;
  }
  bool agrees = e.candidateHz > 0.0 &&
                std::fabs(guess.frequencyHz / e.candidateHz - 1.0) < ACQUIRE_AGREE_RATIO;
  if (agrees && (length >= ACQUIRE_CONFIRM_GROWTH * e.candidateLength ||
                 length >= Samples(e, MAX_DECISION_S))) {
    // Confirmed by the newest sound alone, as long as the first decision's: a thump of the body
    // at the very start (under a high note, near its octave below) has faded from it.
    int recent = e.candidateLength;
    NoteGuess confirm =
        DecideNote(e.decider, e.ring, e.ring.produced - recent, recent, BackgroundPower(e));
    if (confirm.frequencyHz > 0.0 && confirm.share >= ACQUIRE_SHARE &&
        std::fabs(confirm.frequencyHz / e.candidateHz - 1.0) < ACQUIRE_AGREE_RATIO) {
      StartTracking(e, guess.frequencyHz, guess.lowestHarmonic);
      e.floorDb = e.floorAtOnsetDb;
      return;
    }
    agrees = false;
  }
  if (!agrees) {
    e.candidateHz = guess.frequencyHz;
    e.candidateLength = length;
  }
}

// A second note beside the one followed, without a rise in the overall level (a string plucked
// softly while another rings): a series among the partials that the note followed leaves
// unexplained, rising, and heard again at the next check. The newest note is the one tuned.
void CheckBeside(PitchEngine& e, int length) {
  double noteHz = e.tracker.fittedHz;
  NoteGuess beside = DecideBeside(e.decider, noteHz);
  bool rising = beside.besidePower >= BESIDE_RISE * e.besidePower;
  e.besidePower = beside.besidePower;
  // Its partials must rise over the background as a note's onset does (a peak's power per
  // sample is an eighth of its partial's power).
  bool loud = 8.0 * beside.besidePower >= std::pow(10.0, ONSET_RISE_DB / 10.0) * BackgroundPower(e);
  bool second = beside.frequencyHz > 0.0 && beside.share >= BESIDE_SERIES_SHARE &&
                !beside.aboveRange && beside.besideShare >= BESIDE_MIN_SHARE && loud &&
                !HarmonicallyRelated(beside.frequencyHz, noteHz) &&
                length >= DecisionLength(e.analysisRate, beside.frequencyHz);
  bool again =
      e.besideChecks > 0 && std::fabs(beside.frequencyHz / e.besideHz - 1.0) < ACQUIRE_AGREE_RATIO;
  if (!second || !(again || rising)) {
    e.besideChecks = 0;
    return;
  }
  e.besideHz = beside.frequencyHz;
  if (++e.besideChecks >= CHANGE_CHECKS) {
    e.onsetAt = e.ring.produced - length;
    StartTracking(e, beside.frequencyHz, beside.lowestHarmonic);
    e.besideOfHz = noteHz;
  }
}

// The newest sound that tells the note at `noteHz`: its length in samples, or 0 where too little
// of the note is heard yet.
int CheckLength(const PitchEngine& e, double noteHz) {
  int length = std::clamp(DecisionLength(e.analysisRate, noteHz), Samples(e, MIN_CHECK_S),
                          Samples(e, MAX_DECISION_S));
  length = static_cast<int>(std::min<int64_t>(length, e.ring.produced - e.onsetAt));
  return length < Samples(e, MIN_CHECK_S) ? 0 : length;
}

// Whether the pitch fitted is the note that the newest sound holds: where that sound is clearly
// a note, the fitted pitch's series explains a good part of it, as the note decided does. Not
// asked of a note found beside another still ringing, which holds only its own part.
bool FitHoldsTheSound(PitchEngine& e) {
  double hz = e.tracker.fittedHz;
  int length = CheckLength(e, hz);
  if (length == 0 || e.besideOfHz > 0.0) return true;
  NoteGuess guess =
      DecideNote(e.decider, e.ring, e.ring.produced - length, length, BackgroundPower(e));
  return guess.frequencyHz <= 0.0 || guess.share < ACQUIRE_SHARE ||
         NoteShare(e.decider, hz) >= GONE_SHARE;
}

// The note followed: still the same, another one, or faded into the background?
void CheckNote(PitchEngine& e, double level) {
  double noteHz = e.tracker.fittedHz;
  int length = CheckLength(e, noteHz);
  if (length == 0) return;
  NoteGuess guess =
      DecideNote(e.decider, e.ring, e.ring.produced - length, length, BackgroundPower(e));
  // A new pitch without a rise in level: the background is still what it was before the note.
  // Another note, where the note followed has all but gone (a hammer-on, a slide, the next of a
  // row of tones; while it still rings, a note beside it is found below), and not the note it
  // was found beside, still ringing under it (nor their common root). An octave or a twelfth
  // away is still the note, unless nothing of the note's own series is left (a tone an octave
  // above the last one).
  bool clear = guess.frequencyHz > 0.0 && guess.share >= ACQUIRE_SHARE;
  bool older = e.besideOfHz > 0.0 && HarmonicallyRelated(guess.frequencyHz, e.besideOfHz);
  bool other = clear && !older && NoteShare(e.decider, noteHz) < GONE_SHARE &&
               (guess.aboveRange || !HarmonicallyRelated(guess.frequencyHz, noteHz) ||
                NoteScore(e.decider, noteHz) == -INFINITY);
  if (!other) {
    e.changeChecks = 0;
  } else if (++e.changeChecks >= CHANGE_CHECKS) {
    StartAcquiring(e, e.ring.produced - length / 2, e.fromStart, e.floorAtOnsetDb, false);
    return;
  }
  if (other || PartialsOverFloorDb(e.decider, noteHz) > 0.0) {
    e.fadedChecks = 0;
  } else if (++e.fadedChecks >= FADED_CHECKS) {
    EndNote(e, level);
    return;
  }
  CheckBeside(e, length);
}

// The note by the letter, but maybe an octave or a twelfth away: decided again and again on more
// sound than the first decision had, over a window that resolves the octave below, the series may
// tell another (a body's thump under a high note misled the start, say), and the note is taken
// again as it now tells it.
void CheckOctave(PitchEngine& e, double level) {
  // A string told among a strum's others still ringing is that string: a decision hears the
  // others too, and one of them may be a root whose series holds it (A2 under E4).
  if (e.strumString) return;
  double noteHz = e.tracker.fittedHz;
  // Past the attack, whose thumps and noise misled the first decision; until the window that
  // would hear a root far below fits there, the longest that does (a note an octave or a
  // twelfth above, or below, needs less, and is taken only from a window that resolves it).
  int64_t pastAttack = e.ring.produced - e.onsetAt - Samples(e, OCTAVE_AFTER_ONSET_S);
  int wanted = std::clamp(DecisionLength(e.analysisRate, noteHz / ROOT_RATIO),
                          Samples(e, MIN_CHECK_S), Samples(e, MAX_DECISION_S));
  int length = static_cast<int>(std::min<int64_t>(wanted, pastAttack));
  if (length < Samples(e, MIN_CHECK_S)) return;
  // The sound is the note's tail: no other note is taken from it, above or below (a recorded A5's
  // last peaks of coding noise, 100 dB down, made a root of D4), and nothing need be decided.
  if (level < e.loudestDb - FADING_DB) {
    e.octaveChecks = 0;
    return;
  }
  NoteGuess guess =
      DecideNote(e.decider, e.ring, e.ring.produced - length, length, BackgroundPower(e));
  // An octave or a twelfth above; below, a root whose series holds the note, whose own lowest
  // partials are heard (two notes ringing together have a common root far below, whose series
  // explains both, but which is not heard itself).
  double ratio = std::max(guess.frequencyHz / noteHz, noteHz / guess.frequencyHz);
  double nearest = std::round(ratio);
  bool near = guess.frequencyHz > noteHz ? std::fabs(Cents(ratio, 2.0)) < NEW_NOTE_CENTS ||
                                               std::fabs(Cents(ratio, 3.0)) < NEW_NOTE_CENTS
                                         : nearest >= 2.0 && nearest <= ROOT_RATIO &&
                                               std::fabs(Cents(ratio, nearest)) < NEW_NOTE_CENTS;
  bool rooted = guess.frequencyHz > noteHz || guess.lowestHarmonic <= 2;
  bool octaves = guess.frequencyHz > 0.0 && guess.share >= ACQUIRE_SHARE && !guess.aboveRange &&
                 near && rooted && std::fabs(Cents(guess.frequencyHz, noteHz)) > NEW_NOTE_CENTS &&
                 length >= DecisionLength(e.analysisRate, guess.frequencyHz);
  // A note above is taken to put right a start that something short-lived misled: a slap's
  // thump an octave under the note, or a body's resonance under a high one (a recorded A4's,
  // near A3, in its first 80 ms), that has died away. So only within a second of the note's
  // start: later, a string's odd partials fade before its 2nd, and its 2nd partial outliving
  // them is still the note (a recorded E2's odd partials had fallen 30 to 36 dB under its 2nd
  // 4 s after the pluck, and a compressor keeps such a tail near its loudest). Where none of the
  // note followed's own partials (those the note above does not hold: its fundamental, its odd
  // partials) is heard any more, the note above needs no margin; nor, while the sound stands
  // near its loudest, where they hold under 1 % of its power together (what an overdrive makes
  // of a thump). Where they are heard, however faint, the note followed is a series, however far
  // its strongest partial stands over the rest (a recorded D2's 2nd partial 20 dB over them,
  // which left it no series by the decision's rule, was taken for D3 on an endless margin).
  bool above = guess.frequencyHz > noteHz;
  bool own = above && OwnPartialsHeard(e.decider, noteHz, guess.frequencyHz);
  double margin = octaves ? guess.score - NoteScore(e.decider, noteHz, own) : 0.0;
  bool loud = level >= e.loudestDb - NEAR_LOUDEST_DB;
  bool unsupported = above && margin > 0.0 &&
                     (!own || (loud && NoteShare(e.decider, noteHz) - guess.share < OWN_SHARE));
  bool early = e.ring.produced - e.onsetAt < Samples(e, OCTAVE_UP_WITHIN_S);
  octaves = octaves && (margin >= (above ? HIGHER_MARGIN : LOWER_MARGIN) || unsupported) &&
            (!above || early);
  if (!octaves) {
    e.octaveChecks = 0;
  } else if (++e.octaveChecks >= OCTAVE_CHECKS || margin >= CLEAR_MARGIN) {
    StartTracking(e, guess.frequencyHz, guess.lowestHarmonic);
  }
}

// With no note, a pitch may still have come in without a rise in level.
void LookForPitch(PitchEngine& e, double level) {
  int length = Samples(e, MAX_DECISION_S);
  if (level <= SILENCE_DB || e.ring.produced < length) return;
  NoteGuess guess =
      DecideNote(e.decider, e.ring, e.ring.produced - length, length, BackgroundPower(e));
  bool found = guess.frequencyHz > 0.0 && guess.share >= ACQUIRE_SHARE && !guess.aboveRange &&
               HoldsTheSound(e.decider, guess);
  if (found && !TailAllows(TailOf(e, level), guess.frequencyHz)) return;
  if (found) {
    StartAcquiring(e, e.ring.produced - length, false, std::min(e.floorDb, e.floorAtOnsetDb),
                   false);
  } else {
    LearnHum(e.decider, length);
  }
}

// An onset: maybe a strum, maybe (in one) a single string plucked.
// `beforeDb`: the level just before it.
void StrumOnset(PitchEngine& e, int64_t at, double beforeDb) {
  if (e.strum.mode == StrumMode::kOff) return;
  e.strumOnset = at;
  e.strumBeforeDb = beforeDb;
  // What sounded before the onset is the background, unless it is the strum itself.
  if (!e.strumOn) {
    ForgetStrumFrames(e.strumReader);
    KeepStrumBackground(e.strumReader, e.ring, at);
    ForgetStrumFrames(e.strumLong);
    KeepStrumBackground(e.strumLong, e.ring, at);
    e.strumFrames = true;
  }
  e.strumPartialsRose = false;
  e.strumReplucked = -1;
  e.strumBandsRose = 0;
  if (e.strumOn) {
    e.strumRangSince = e.strumSince;
    e.strumSince = at + Samples(e, STRUM_ATTACK_S);
  }
}

void EndStrum(PitchEngine& e) {
  e.strumOn = false;
  e.strumFrames = false;
  e.strumOnset = -1;
}

// Over a strum, a string plucked again may leave the level of the whole sound as it was, its
// neighbours still ringing, but its own partials rise. Whether partials of a string, two of its
// first three, stand BAND_RISE over all they were in the frames wholly before the newest, from
// the strum on: an onset. `whole`: a string whose first three all rose, the loudest there of
// several, or -1 (a band may hold another string's partial, or a muted string's bands the
// skirts of a pluck beside it: two may rise with another string). `strings`: those whose two
// rose, bit by string.
bool StringRose(PitchEngine& e, int& whole, unsigned& strings) {
  const StrumReader& r = e.strumReader;
  const float* newest = NewestBands(r);
  int64_t start = e.ring.produced - r.frameLength;
  // Half a frame's step of leeway for the samples' rounding of the steps.
  int64_t from = start - r.frameLength - Samples(e, BAND_EARLIER_S - SHORT_FRAME_HOPS * HOP_S / 2);
  float earlier[BAND_VALUES] = {};
  int frames = HighestBands(r, std::max(from, e.strumSince), start, earlier);
  whole = -1;
  strings = 0;
  if (frames < BAND_EARLIER_FRAMES) return false;
  bool rose = false;
  double loudest = 0.0;
  for (int s = 0; s < r.strings; ++s) {
    int risen = 0;
    double power = 0.0;
    for (int k = 0; k < STRUM_BAND_PARTIALS; ++k) {
      int v = s * STRUM_BAND_PARTIALS + k;
      power += newest[v];
      if (newest[v] > BAND_RISE * earlier[v]) ++risen;
    }
    if (risen >= BAND_RISEN_PARTIALS) strings |= 1u << s;
    rose = rose || risen >= BAND_RISEN_PARTIALS;
    if (risen == STRUM_BAND_PARTIALS && power > loudest) {
      whole = s;
      loudest = power;
    }
  }
  return rose;
}

// Strings on the series of a string risen with the onset, closer to its partials than a frame
// parts (an open tuning's octaves, nearly in tune), that rose all the same: their own note's band
// rose STRUM_STAGGER_S or more apart from that string's, where one note's partials rise together
// and a strum's strings one after another. The partial they would lie under must show as a peak
// in `spectrum`, the frames just read: a stray peak in a note's attack has no series. They are
// added to `risenHz` (at their notes) and marked `staggered`; how many.
int StaggeredStrings(PitchEngine& e, const StrumReader& spectrum, double* risenHz, int* risenString,
                     int risen, bool* staggered) {
  int strings = e.strumReader.strings;
  if (e.strumRisenAt != e.strumOnset) {
    if (e.ring.produced - e.strumOnset < Samples(e, RISE_LOOK_S + RISE_WINDOW_S / 2)) return 0;
    for (int s = 0; s < strings; ++s) {
      e.strumRiseS[s] = BandRiseS(e.ring, e.analysisRate, e.strumOnset, e.strum.stringsHz[s]);
    }
    e.strumRisenAt = e.strumOnset;
  }
  int added = 0;
  int counted = risen;
  for (int s = 0; s < strings && risen + added < MAX_STRUM_STRINGS; ++s) {
    if (std::isnan(e.strumRiseS[s])) continue;
    bool under = false, apart = true;
    for (int i = 0; i < counted; ++i) {
      int t = risenString[i];
      if (t == s) {
        apart = false;
        break;
      }
      double j = std::round(e.strum.stringsHz[s] / risenHz[i]);
      if (j < 2.0 || std::fabs(Cents(e.strum.stringsHz[s], j * risenHz[i])) > STRUM_SEARCH_CENTS ||
          !PeakAtHz(spectrum, j * risenHz[i])) {
        continue;
      }
      under = true;
      apart = apart && !std::isnan(e.strumRiseS[t]) &&
              std::fabs(e.strumRiseS[s] - e.strumRiseS[t]) >= STRUM_STAGGER_S;
    }
    if (!under || !apart) continue;
    risenString[risen + added] = s;
    risenHz[risen + added] = e.strum.stringsHz[s];
    staggered[risen + added] = true;
    ++added;
  }
  return added;
}

// Whether the sound since the last onset is a strum: three or more strings risen with it.
void CheckStrum(PitchEngine& e) {
  int64_t since = e.strumOnset + Samples(e, STRUM_ATTACK_S);
  bool last = e.ring.produced - e.strumOnset >= Samples(e, STRUM_LOOK_S);
  StrumHeard heard = ReadStrum(e.strumReader, since);
  StrumHeard parted = ReadStrum(e.strumLong, since);
  // Strings risen with the onset, low to high; one on the series of a lower one may be that
  // string's partial (a single note's, an overdriven one's above all), and does not count. One
  // read only from its upper partials, its fundamental lying on another's 3rd partial or higher,
  // may be that string's stretched partials as far as a string is looked for (a stiff bass
  // string's); an octave string tuned apart from the string below is still a string.
  // Over a strum, a string plucked again rises from where it still rang: it has risen as its
  // partials' onset was found, or as far as they rise.
  double rise = e.strumOn ? BAND_RISE : STRUM_RISE;
  int risen = 0;
  double risenHz[MAX_STRUM_STRINGS];
  int risenString[MAX_STRUM_STRINGS];
  bool staggered[MAX_STRUM_STRINGS] = {};
  for (int s = 0; s < e.strumReader.strings; ++s) {
    double hz = 0.0;
    bool own = false;
    if (heard.hz[s] > 0.0 && heard.uncertainCents[s] <= STRUM_RISEN_CENTS &&
        (heard.level[s] >= rise * heard.before[s] || (e.strumBandsRose >> s & 1u))) {
      hz = heard.hz[s];
      own = heard.ownFundamental[s];
    }
    if (parted.hz[s] > 0.0 && parted.uncertainCents[s] <= STRUM_RISEN_CENTS &&
        (parted.level[s] >= rise * parted.before[s] || (e.strumBandsRose >> s & 1u))) {
      hz = parted.hz[s];
      own = own || parted.ownFundamental[s];
    }
    if (hz <= 0.0) continue;
    bool harmonic = false;
    for (int t = 0; t < risen; ++t) {
      double ratio = hz / risenHz[t];
      double nearest = std::round(ratio);
      double within = own || nearest < 3.0 ? STRUM_HARMONIC_CENTS : STRUM_SEARCH_CENTS;
      harmonic = harmonic || (nearest >= 2.0 && std::fabs(Cents(ratio, nearest)) < within);
    }
    if (!harmonic) {
      risenString[risen] = s;
      risenHz[risen++] = hz;
    }
  }
  // Strings on a risen one's series count where they rose apart from it, once the spectrum tells
  // two strings apart: one note's partials may swell one after another (through a compressor).
  if (e.strum.mode == StrumMode::kAuto && risen >= 2 && risen < STRUM_STRINGS) {
    risen += StaggeredStrings(e, heard.frames > 0 ? e.strumReader : e.strumLong, risenHz,
                              risenString, risen, staggered);
  }
  // Over a strum, an onset with which no string rose and after which the sound stands no louder
  // than before it was a dip of the strum's own beat (its strings' waves cancelling for a
  // moment), not a pluck: the strum rings on.
  // A string plucked again, its whole first partials risen, where something sounds: no dip,
  // though the level hardly rose, even if it is not read (under the others' partials).
  int replucked = e.strumReplucked;
  if (replucked >= 0 && !heard.sounds[replucked] && !parted.sounds[replucked]) replucked = -1;
  if (e.strumOn && risen == 0 && heard.frames > 0 && replucked < 0 &&
      LevelDb(e, 0, e.strumLevelHops) < e.strumBeforeDb + REPLUCK_RISE_DB) {
    e.strumSince = e.strumRangSince;
    e.strumOnset = -1;
    return;
  }
  bool strum = risen >= STRUM_STRINGS;
  if (strum && e.strum.mode == StrumMode::kAuto) {
    // ...unless one note's series explains nearly all that sounds: a single note, its partials
    // taken for strings (a bass's thump with them). A series whose root lies below the strings
    // found, is not heard itself and holds three of them or more is their common root (an open
    // tuning's strings make up a series), not a note.
    int length = std::min(Samples(e, MAX_DECISION_S), static_cast<int>(e.ring.produced - since));
    NoteGuess guess =
        DecideNote(e.decider, e.ring, e.ring.produced - length, length, BackgroundPower(e));
    double lowest = *std::min_element(risenHz, risenHz + risen);
    int onRoot = 0;
    for (int t = 0; t < risen && guess.frequencyHz > 0.0; ++t) {
      if (OnSeries(risenHz[t], guess.frequencyHz)) ++onRoot;
    }
    bool own = guess.lowestHarmonic == 1 || guess.frequencyHz >= ROOT_BELOW * lowest ||
               onRoot < STRUM_STRINGS;
    // A note whose own fundamental is heard below the tuning's lowest string is no strum of
    // these strings: a bass, say, whose stiff upper partials stray from its series.
    bool under = guess.lowestHarmonic == 1 && guess.frequencyHz < ROOT_BELOW * e.strum.stringsHz[0];
    // Strings on the series of such a note, heard itself, are its partials, as those on a lower
    // string's are that string's: a bass note's G2, whose 2nd partial is the G string, and whose
    // sample brings two more peaks near strings, is no strum.
    int offNote = 0;
    for (int t = 0; t < risen; ++t) {
      double ratio = risenHz[t] / guess.frequencyHz;
      double nearest = std::round(ratio);
      bool partial = guess.lowestHarmonic == 1 && nearest >= 2.0 &&
                     std::fabs(Cents(ratio, nearest)) < STRUM_HARMONIC_CENTS && !staggered[t];
      if (!partial) ++offNote;
    }
    // Nor are the partials of what may be hum (a note on 50 Hz among them).
    strum = offNote >= STRUM_STRINGS && !(own && guess.share >= SINGLE_NOTE_SHARE) && !under &&
            !guess.hum;
  }
  if (strum || (e.strum.mode == StrumMode::kHeld && heard.ringing + parted.ringing > 0)) {
    e.strumOn = true;
    e.strumSince = since;
    e.strumOnset = -1;
    e.strumGone = 0;
    e.strumFirst = true;
    e.state = State::Idle;
    return;
  }
  // Not a strum: a single string (or none) rose, as the short frames tell at once, or no more
  // than two as the long ones tell in the end. Strings whose fundamentals the short frames hardly
  // part (a bass's) wait for the long frames, unless a strum rings and a single string plucked
  // over it is to be followed at once.
  // Strings struck late in a slow strum are found at the first look but not yet read surely
  // (csound's clean guitar strummed up, 18 ms apart, had only its D3 read then, and the strum
  // was followed as that note and then as the strings' common root, G1): where they would make a
  // strum, the frames after tell.
  int unsure = 0;
  for (int s = 0; s < e.strumReader.strings; ++s) {
    if (heard.hz[s] > 0.0 && heard.uncertainCents[s] > STRUM_RISEN_CENTS &&
        heard.level[s] >= STRUM_RISE * heard.before[s])
      ++unsure;
  }
  bool slow = !e.strumOn && risen + unsure >= STRUM_STRINGS &&
              e.ring.produced - e.strumOnset < Samples(e, SLOW_STRUM_S);
  bool told = heard.frames > 0 && risen <= 1 && !slow &&
              (e.strumOn || !e.strumStringsClose || parted.frames > 0);
  if (!last && !told) return;
  bool wasOn = e.strumOn;
  int64_t onset = e.strumOnset;
  // An onset found by a string's rising partials is where the frame that heard them starts: the
  // string was plucked again within it, where its own band rose; or, where that does not show
  // (the string still rang nearly as loud), by the frame's end. Before, it still rang as it did
  // in the strum, with another phase.
  int plucked = risen == 1 ? risenString[0] : replucked;
  if (e.strumPartialsRose && plucked >= 0) {
    // ...as long as the ring still holds what BandRiseS reads.
    bool held = e.ring.produced >= onset + Samples(e, RISE_LOOK_S + RISE_WINDOW_S / 2) &&
                e.ring.produced - onset + Samples(e, RISE_WINDOW_S) < SampleRing::SIZE;
    double rose = held ? BandRiseS(e.ring, e.analysisRate, onset, e.strum.stringsHz[plucked]) : NAN;
    onset += std::isfinite(rose) ? Samples(e, rose) : e.strumReader.frameLength;
  }
  EndStrum(e);
  if (wasOn && e.strum.mode == StrumMode::kAuto) {
    // What still rings of the strum is the background the note stands on.
    e.floorDb = std::max(e.floorDb, e.strumBeforeDb);
    StartAcquiring(e, std::max(onset, e.ring.produced - Samples(e, MAX_DECISION_S)), false,
                   e.floorDb, true);
    // One string rose over the strum's others, still ringing: that string is the note, which
    // a decision over the whole sound might not make out. So is one plucked again under their
    // partials: it is not read, but its own partials rose.
    if (risen == 1) {
      StartTracking(e, risenHz[0], 1);
      e.strumString = true;
    } else if (risen == 0 && replucked >= 0) {
      double hz = StringPeakHz(e.strumReader, replucked);
      if (hz > 0.0) {
        StartTracking(e, hz, 1);
        e.strumString = true;
      }
    }
  }
}

// A strum reading, while any string rings.
// `onStep`: the reading falls on a 50 ms step (else it is a strum's first, at once).
void ReadStrumStrings(PitchEngine& e, bool onStep, std::vector<PitchReading>& readings) {
  StrumHeard heard = MergeStrum(ReadStrum(e.strumReader, e.strumSince, true),
                                ReadStrum(e.strumLong, e.strumSince, true), e.strumReader.strings);
  // Strings that sound, though neither frame length reads them surely or the two read them at
  // pitches apart, still ring: the strum goes on, each string shown unclear, until nothing
  // sounds where any string is looked for. (Ended there, a sampled strum was followed no
  // further, neither as a strum nor as a note.)
  if (std::none_of(heard.sounds, heard.sounds + e.strumReader.strings, [](bool b) { return b; })) {
    std::fill(std::begin(e.strumLastHz), std::end(e.strumLastHz), 0.0);
    if (onStep && ++e.strumGone >= STRUM_GONE_READINGS) EndStrum(e);
    return;
  }
  e.strumGone = 0;
  PitchReading reading{ReadingSeconds(e), 0.0};
  reading.strumStrings = e.strumReader.strings;
  for (int s = 0; s < e.strumReader.strings; ++s) {
    // As a note's, a string's reading is sure only where its phases keep to a line within a
    // cent: noise, or a neighbour's partial beating with it, may bend a string heard faintly.
    double sure = heard.uncertainCents[s] <= STRUM_TRUSTED_CENTS ? heard.hz[s] : 0.0;
    // And it is shown where the reading before found the string at the same pitch (after the
    // strum's first): a string that rings is read at one pitch reading after reading, where a
    // partial of another that strays into its place for a frame or two comes and goes. (Over
    // the strum corpus, readings that stood alone were 1.5 cents off ten times as often as the
    // others; in strums of recorded notes, a muted B3 was read on the E2's 3rd partial so.)
    double last = e.strumLastHz[s];
    bool backed =
        e.strumFirst || (last > 0.0 && std::fabs(Cents(sure, last)) <= STRUM_TRUSTED_CENTS);
    e.strumLastHz[s] = sure;
    reading.strumHz[s] = sure > 0.0 && backed ? sure : 0.0;
    reading.strumUnclear[s] = reading.strumHz[s] == 0.0 && heard.sounds[s];
  }
  e.strumFirst = false;
  readings.push_back(reading);
}

// The strum's part of a step: frames, the check of an onset, and the readings.
void StrumHop(PitchEngine& e, bool reading, std::vector<PitchReading>& readings) {
  if (!e.strumFrames) return;
  bool frame = e.hop % SHORT_FRAME_HOPS == 0;
  if (frame) TakeStrumFrame(e.strumReader, e.ring, e.ring.produced);
  if (frame && e.strumOn && e.strumOnset < 0 && e.strum.mode == StrumMode::kAuto) {
    int whole = -1;
    unsigned strings = 0;
    if (StringRose(e, whole, strings)) {
      int hops = e.strumLevelHops;
      StrumOnset(e, e.ring.produced - e.strumReader.frameLength,
                 std::max(LevelDb(e, hops, hops), LOWEST_DB));
      e.strumPartialsRose = true;
      e.strumReplucked = whole;
      e.strumBandsRose = strings;
    }
  }
  if (e.hop % LONG_FRAME_HOPS == 0) TakeStrumFrame(e.strumLong, e.ring, e.ring.produced);
  // An onset is looked at with every short frame, and a strum found is read at once; its
  // readings then keep to the 50 ms steps.
  bool found = false;
  if (e.strumOnset >= 0 && (frame || reading)) {
    CheckStrum(e);
    found = e.strumOn && e.strumOnset < 0;
  }
  if (e.strumOn && e.strumOnset < 0 && (reading || found)) ReadStrumStrings(e, reading, readings);
}

void OnHop(PitchEngine& e, std::vector<PitchReading>& readings) {
  ++e.hop;
  for (int i = HISTORY_HOPS - 1; i > 0; --i) e.hopPowers[i] = e.hopPowers[i - 1];
  e.hopPowers[0] = e.hopSamples > 0 ? e.hopPower / e.hopSamples : 0.0;
  e.hopPower = 0.0;
  e.hopSamples = 0;
  bool reading = e.hop % HOPS_PER_READING == 0;
  int64_t hopStart = HopBoundary(e, e.hop - 1);

  double level = std::max(LevelDb(e, 0, LEVEL_HOPS), LOWEST_DB);
  double before = std::max(LevelDb(e, LEVEL_HOPS, 2 * LEVEL_HOPS), LOWEST_DB);
  if (e.strumOn) {
    // A strum rings: a new onset over it is another strum, or a single string plucked.
    int hops = e.strumLevelHops;
    double ringing = std::max(LevelDb(e, 0, hops), LOWEST_DB);
    double rang = std::max(LevelDb(e, hops, hops), LOWEST_DB);
    if (e.ring.produced - HopBoundary(e, 3 * hops) >= e.strumSince &&
        ringing > rang + REPLUCK_RISE_DB) {
      StrumOnset(e, OnsetSample(e, hopStart), rang);
    }
    StrumHop(e, reading, readings);
    if (e.strumOn || e.state == State::Idle) {
      if (!e.strumOn) e.floorDb = std::max(e.floorDb, level);
      return;
    }
  } else if (!e.started) {
    // Whatever sounds from the first sample on may be a note: the input can begin on a pluck.
    e.started = true;
    e.floorDb = level;
    if (level > SILENCE_DB) {
      StartAcquiring(e, 0, true, LOWEST_DB, true);
      StrumOnset(e, 0, LOWEST_DB);
    }
  } else {
    if (e.state == State::Idle && level > e.floorDb + ONSET_RISE_DB && level > SILENCE_DB) {
      StartAcquiring(e, OnsetSample(e, hopStart), false, e.floorDb, true);
      StrumOnset(e, e.onsetAt, before);
    } else if (e.state != State::Idle &&
               e.ring.produced - HopBoundary(e, 3 * LEVEL_HOPS) >= e.onsetAt &&
               level > before + REPLUCK_RISE_DB && level > SILENCE_DB) {
      // A new pluck over the note, or over a sound still being made out: the level before it
      // was that sound's own.
      StartAcquiring(e, OnsetSample(e, hopStart), false, e.floorDb, true);
      StrumOnset(e, e.onsetAt, before);
    }
    // The background is learnt from all that is not a note, attempts at one included (noise
    // and hum alone stop looking like onsets); a note found puts it back as it was before.
    if (e.state != State::Tracking) {
      double step = level > e.floorDb ? FLOOR_RISE_PER_HOP : FLOOR_FALL_PER_HOP;
      e.floorDb += step * (level - e.floorDb);
    }
  }

  if (!e.strumOn) {
    StrumHop(e, reading, readings);
    if (e.strumOn) return;
  }
  if (e.state == State::Idle && reading) LookForPitch(e, level);
  if (e.state == State::Acquiring) Acquire(e, level);
  if (e.state != State::Tracking) return;

  // Fitted for each reading, and every other check of the note, which needs the pitch followed;
  // a reading is due at every step until the note is first read, which it is as soon as the fit
  // is sure.
  bool due = reading || !e.shown;
  double amplitude = 0.0;
  TrackPhases(e.tracker, e.ring, e.ring.produced, due || e.hop % (2 * CHECK_HOPS) == 0, amplitude);
  e.loudestDb = std::max(e.loudestDb, level);
  if (e.hop % CHECK_HOPS == 0) CheckNote(e, level);
  if (e.state == State::Tracking && e.hop % OCTAVE_CHECK_HOPS == 0) CheckOctave(e, level);
  // Once shown, a note whose pitch moves is followed by readings less sure than its first.
  if (e.state != State::Tracking || !due) return;
  if (!(e.tracker.trusted || (e.shown && e.tracker.followed))) return;
  if (e.strum.mode == StrumMode::kHeld) return;
  // A note whose fundamental is not heard may be the common root of a strum's strings (D1 under
  // a dadgad strum): it waits while the onset is still looked at as a strum.
  if (e.rootUnheard && e.strumOnset >= 0) return;
  // A note's octave is checked before its first reading too, where the sound past its attack
  // already tells it (an FM bass's fundamental grows after its attack); once it leans towards
  // another note, the checks every 40 ms decide.
  if (!e.shown && e.hop % OCTAVE_CHECK_HOPS != 0 && e.octaveChecks == 0) {
    CheckOctave(e, level);
    if (e.state != State::Tracking || !e.tracker.trusted) return;
  }
  // Nor is it shown while the octave check leans towards another note (an echo 60 ms after a slap
  // bass's E1 cancels some of its fundamental), or where the pitch fitted is not the note that the
  // sound holds (an overdriven E4's attack: a sideband 14 Hz over it, fitted for 100 ms).
  if (!e.shown && (e.octaveChecks > 0 || !FitHoldsTheSound(e))) return;
  // The first reading of a note comes at the step it is sure; the rest keep to the 50 ms steps.
  // From then on, a partial that reads another pitch (another string's fundamental within its
  // band, a room's resonance) or a faint one is left out of the fit. Before, it may be the note's
  // own fundamental under a pitch taken an octave high: counted, it keeps the fit unsure until
  // the octave check has looked.
  e.shown = true;
  e.tracker.ownPartialsOnly = true;
  readings.push_back({ReadingSeconds(e), e.tracker.fittedHz});
}

}  // namespace

PitchEnginePtr MakePitchEngine(double sampleRate, const StrumSetup& strum) {
  PitchEnginePtr engine(new PitchEngine);
  PitchEngine& e = *engine;
  e.decimator = MakeDecimator(sampleRate);
  e.analysisRate = e.decimator.outputRate;
  e.decider = MakeNoteDecider(e.analysisRate, Samples(e, MAX_DECISION_S));
  // Four periods of the lowest note.
  e.tracker =
      MakePhaseTracker(e.analysisRate, static_cast<int>(4.0 * e.analysisRate / MIN_PITCH_HZ) + 1);
  e.strum = strum;
  if (strum.stringsHz.size() < 2 || strum.stringsHz.size() > MAX_STRUM_STRINGS) {
    e.strum.mode = StrumMode::kOff;
  }
  if (e.strum.mode != StrumMode::kOff) {
    e.strumReader = MakeStrumReader(e.analysisRate, strum.stringsHz, SHORT_FRAME_S, SHORT_FRAMES);
    e.strumLong = MakeStrumReader(e.analysisRate, strum.stringsHz, LONG_FRAME_S, LONG_FRAMES);
    // Strings whose fundamentals lie within a short frame's main lobe of each other.
    for (size_t s = 1; s < strum.stringsHz.size(); ++s) {
      double apart = std::fabs(strum.stringsHz[s] - strum.stringsHz[s - 1]);
      e.strumStringsClose = e.strumStringsClose || apart < SHORT_FRAME_LOBES / SHORT_FRAME_S;
    }
    double lowest = *std::min_element(strum.stringsHz.begin(), strum.stringsHz.end());
    e.strumLevelHops =
        std::clamp(static_cast<int>(std::ceil(2.0 / lowest / HOP_S)), LEVEL_HOPS, HISTORY_HOPS / 2);
  }
  e.decimated.reserve(4096);
  e.nextHopAt = HopBoundary(e, 1);
  return engine;
}

void FeedPitchEngine(PitchEngine& e, std::span<const float> samples,
                     std::vector<PitchReading>& readings) {
  // In pieces, so that the decimated block stays within what was reserved.
  constexpr size_t PIECE = 4096;
  for (size_t at = 0; at < samples.size(); at += PIECE) {
    e.decimated.clear();
    Decimate(e.decimator, samples.subspan(at, std::min(PIECE, samples.size() - at)), e.decimated);
    for (float sample : e.decimated) {
      e.ring.Push(sample);
      e.hopPower += double(sample) * sample;
      ++e.hopSamples;
      if (e.ring.produced >= e.nextHopAt) {
        OnHop(e, readings);
        e.nextHopAt = HopBoundary(e, e.hop + 1);
      }
    }
  }
}

void SkipPitchEngine(PitchEngine& e, uint64_t count) {
  SkipDecimator(e.decimator, count);
  std::fill(e.ring.data.begin(), e.ring.data.end(), 0.0f);
  int64_t produced = static_cast<int64_t>(e.decimator.inputCount / e.decimator.decimationFactor);
  e.ring.produced = produced;
  e.hop = std::max<int64_t>(e.hop, static_cast<int64_t>(produced / (HOP_S * e.analysisRate)) - 1);
  while (HopBoundary(e, e.hop + 1) <= produced) ++e.hop;
  e.nextHopAt = HopBoundary(e, e.hop + 1);
  e.hopPower = 0.0;
  e.hopSamples = 0;
  std::fill(std::begin(e.hopPowers), std::end(e.hopPowers), 0.0);
  e.state = State::Idle;
  EndStrum(e);
}
