// The pitch engine: the note's state machine over the decimated input. A note starts with an onset
// over the background, or with a new pitch where the level does not rise (a hammer-on, a slide,
// the next of a row of tones); it is acquired when two decisions of its note agree, followed by
// the phases of its partials, and ends when none of its partials stands out of the background in
// its own band any more. While three or more strings ring at once, the strum's state machine
// (strum_mode.cpp) takes the sound over.
#include "pitch.h"

#include <algorithm>
#include <cmath>

#include "engine.h"

namespace {

// Background and onsets, in dB of power against full scale.
constexpr double ONSET_RISE_DB = 12.0;  // a note starts this far above the background...
constexpr double KEEP_DB = 4.0;         // ...and is sought while it stays this far above it
constexpr double FLOOR_RISE_PER_HOP = 0.05;
constexpr double FLOOR_FALL_PER_HOP = 0.5;

// Acquiring a note: two decisions in a row agree on a clear series.
constexpr double ACQUIRE_SHARE = NOTE_SHARE;
constexpr double ACQUIRE_AGREE_RATIO = 0.03;  // the same note: the fine pitch comes later
// The second decision comes when a quarter more has been heard, on as much of the newest sound
// as the first had: a start of a low note not yet resolved, or a thump, has faded from it.
constexpr double ACQUIRE_CONFIRM_GROWTH = 1.25;
constexpr double ACQUIRE_GIVE_UP_S = 0.5;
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
// A lone partial taken for a note holds this much of the peaks' power, hum and all...
constexpr double LONE_SHARE_OF_ALL = 0.25;
// ...and stands this far over the background in its band (30 dB): of the thousands of bins of a
// decision on noise, one stands 20 dB over its band's low percentile now and then (where that
// percentile, of a few dozen bins, falls low by chance), and a series needs two peaks on it.
constexpr double LONE_OVER_FLOOR = 1000.0;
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
// Of the power, what a note that has all but gone explains more than half a semitone from the
// note followed.
constexpr double GONE_SHARE = 0.25;

// The same note, or the note an octave or a twelfth away: a decision may hear either as a note's
// timbre changes while it rings.
bool HarmonicallyRelated(double a, double b) {
  double ratio = a > b ? a / b : b / a;
  for (double r : {1.0, 2.0, 3.0, 4.0}) {
    if (std::fabs(1200.0 * std::log2(ratio / r)) < NEW_NOTE_CENTS) return true;
  }
  return false;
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

// Far under its loudest since the level last rose, the sound is the tail of the note that rose
// then: a pitch found there without a rise is that note's upper partial outliving its fundamental,
// or what an effect or the body leaves of it, unless it is the note itself.
double TailOf(const PitchEngine& e, double level) {
  return level < e.loudestDb - FADING_DB ? e.lastNoteHz : 0.0;
}

bool TailAllows(double tailOfHz, double frequencyHz) {
  return tailOfHz <= 0.0 || std::fabs(Cents(frequencyHz, tailOfHz)) < NEW_NOTE_CENTS;
}

}  // namespace

double BackgroundPower(const PitchEngine& e) {
  if (e.state == State::Idle) return std::pow(10.0, e.floorDb / 10.0);
  return e.fromStart ? INFINITY : std::pow(10.0, e.floorAtOnsetDb / 10.0);
}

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

void StartTracking(PitchEngine& e, double frequencyHz, int lowestHarmonic) {
  e.state = State::Tracking;
  e.lastNoteHz = frequencyHz;
  e.rootUnheard = lowestHarmonic > 1;
  e.changeChecks = 0;
  e.besideChecks = 0;
  e.besidePower = INFINITY;
  e.besideMostPower = 0.0;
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

namespace {

// The lowest harmonic that a decision heard of its series: of two notes on a common root, the
// root's.
int LowestHeard(const NoteGuess& guess) {
  return guess.rootHz > 0.0 ? guess.rootLowestHarmonic : guess.lowestHarmonic;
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
  double all = 0.0, over = 0.0;
  for (const SpectralPeak& peak : d.peaks) {
    all += peak.power;
    if (!peak.hum && OnSeries(peak.hz, guess.frequencyHz)) over = std::max(over, peak.overFloor);
  }
  return guess.share * d.total >= LONE_SHARE_OF_ALL * all && over >= LONE_OVER_FLOOR;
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
      StartTracking(e, guess.frequencyHz, LowestHeard(guess));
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
  // A lone partial beside it is a new tone only as it rises over all that sounded beside the note
  // since it was taken: one that sounded from the pluck on (a sample's ring near 843 Hz beside a
  // jazz guitar's F#2, beating) is the note's own sound.
  bool toneRose = rising && beside.besidePower >= BESIDE_RISE * e.besideMostPower;
  e.besideMostPower = std::max(e.besideMostPower, beside.besidePower);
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
  if (!second || !(again || rising) || (beside.partials < 2 && !toneRose)) {
    e.besideChecks = 0;
    return;
  }
  e.besideHz = beside.frequencyHz;
  if (++e.besideChecks >= CHANGE_CHECKS) {
    e.onsetAt = e.ring.produced - length;
    StartTracking(e, beside.frequencyHz, LowestHeard(beside));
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
  // The note followed may be the root of two notes, taken from a start too short to show that
  // its own partials are missing: either note replaces it.
  bool twoNotes = guess.frequencyHz > noteHz && TwoNotesOnSeries(e.decider, noteHz);
  bool near = guess.frequencyHz > noteHz
                  ? std::fabs(Cents(ratio, 2.0)) < NEW_NOTE_CENTS ||
                        std::fabs(Cents(ratio, 3.0)) < NEW_NOTE_CENTS ||
                        (twoNotes && std::fabs(Cents(ratio, 4.0)) < NEW_NOTE_CENTS)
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
  octaves = octaves &&
            (margin >= (above ? HIGHER_MARGIN : LOWER_MARGIN) || unsupported || twoNotes) &&
            (!above || early);
  if (!octaves) {
    e.octaveChecks = 0;
  } else if (++e.octaveChecks >= OCTAVE_CHECKS || margin >= CLEAR_MARGIN) {
    StartTracking(e, guess.frequencyHz, LowestHeard(guess));
  }
}

// With no note, a pitch may still have come in without a rise in level.
void LookForPitch(PitchEngine& e, double level) {
  int length = Samples(e, MAX_DECISION_S);
  // Silence holds no hum: a note near a mains harmonic, in a check's short window, is no hum
  // either (an A#2 19 cents sharp, near 120 Hz, after a recording's silent start, was not heard
  // as the note after an F3, whose 2nd partial its 3rd kept up, read F3 21 cents sharp).
  if (level <= SILENCE_DB) LearnSilence(e.decider);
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
    // The strings stopped: frames that reach back over the stop hold what no longer sounds, and
    // their phases keep to the stop's click at any frequency, where a muted string may be read.
    if (ringing < rang - STRUM_STOP_DB) {
      EndStrum(e);
      e.floorDb = std::max(e.floorDb, level);
      return;
    }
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
  // a dadgad strum), and two notes on such a root two of them: it waits while the onset is still
  // looked at as a strum.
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

void PitchEngineDeleter::operator()(PitchEngine* engine) const { delete engine; }

PitchEnginePtr MakePitchEngine(double sampleRate, const StrumSetup& strum) {
  PitchEnginePtr engine(new PitchEngine);
  PitchEngine& e = *engine;
  e.decimator = MakeDecimator(sampleRate);
  e.analysisRate = e.decimator.outputRate;
  e.decider = MakeNoteDecider(e.analysisRate, Samples(e, MAX_DECISION_S));
  // Four periods of the lowest note.
  e.tracker =
      MakePhaseTracker(e.analysisRate, static_cast<int>(4.0 * e.analysisRate / MIN_PITCH_HZ) + 1);
  SetUpStrum(e, strum);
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
