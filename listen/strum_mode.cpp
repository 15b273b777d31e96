// The strum's state machine: an onset looked at as a strum (three or more strings risen with
// it), its strings read while anything sounds at them, and a string plucked over it, which
// hands the sound back to the note's state machine.
#include <algorithm>
#include <cmath>

#include "engine.h"

namespace {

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
constexpr double ROOT_OWN_SHARE = 0.1;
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

}  // namespace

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

namespace {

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
    // Two notes on a common root, which its series explains: the root is weighed as a note.
    // Where the lower of them is no string of the tuning (a power chord's G2 and D3 in the
    // standard tuning, a bass's two strings in a guitar's), the strings found on the root's
    // series are the two notes' partials: no strum.
    double lowerHz = 0.0;
    if (guess.rootHz > 0.0) {
      lowerHz = guess.frequencyHz;
      guess.frequencyHz = guess.rootHz;
      guess.lowestHarmonic = guess.rootLowestHarmonic;
    }
    bool lowerString = false;
    for (int s = 0; s < e.strumReader.strings && lowerHz > 0.0 && !lowerString; ++s) {
      lowerString = std::fabs(Cents(lowerHz, e.strum.stringsHz[s])) <= STRUM_SEARCH_CENTS;
    }
    double lowest = *std::min_element(risenHz, risenHz + risen);
    int onRoot = 0;
    for (int t = 0; t < risen && guess.frequencyHz > 0.0; ++t) {
      if (OnSeries(risenHz[t], guess.frequencyHz)) ++onRoot;
    }
    bool twoNotes = lowerHz > 0.0 && !lowerString && onRoot == risen;
    // Its own partials heard, on none of the strings' series, make it a note all the same: a
    // low note without its fundamental (a G1 through a roll-off, its 2nd and 7th partials as loud
    // as the 3rd to 5th, which lie on D3, G3 and B3). An open tuning's strings, in tune, leave
    // their root nothing of its own but its fundamental.
    double offStrings = 0.0;
    for (const SpectralPeak& peak : e.decider.peaks) {
      if (guess.frequencyHz <= 0.0 || peak.hum || !OnSeries(peak.hz, guess.frequencyHz)) continue;
      bool onString = false;
      for (int t = 0; t < risen && !onString; ++t) onString = OnSeries(peak.hz, risenHz[t]);
      if (!onString) offStrings += peak.power;
    }
    bool own = guess.lowestHarmonic == 1 || guess.frequencyHz >= ROOT_BELOW * lowest ||
               onRoot < STRUM_STRINGS || offStrings >= ROOT_OWN_SHARE * e.decider.total;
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
    // Nor are the partials of what may be hum (a note on 50 Hz among them), where any hum has
    // been heard: after silence, a root near 50 Hz is the strings' (open-g 10 cents sharp).
    double share = own ? NoteShareInReach(e.decider, guess.frequencyHz) : 0.0;
    bool hum = guess.hum && HumHeard(e.decider);
    strum = offNote >= STRUM_STRINGS && !(own && share >= SINGLE_NOTE_SHARE) && !under && !hum &&
            !twoNotes;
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
// `onStep`: the reading falls on a 50 ms step (else it is a strum's first, at once, or its
// second, with the short frame after).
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
    // And it is shown where the reading before found the string at the same pitch: a string
    // that rings is read at one pitch reading after reading, where a partial of another that
    // strays into its place for a frame or two comes and goes. (Over the strum corpus, readings
    // that stood alone were 1.5 cents off ten times as often as the others; in strums of
    // recorded notes, a muted B3 was read on the E2's 3rd partial so.) The strum's first line
    // too: its first frames may hold the onsets of a slow strum's last strings, whose skirts
    // made a steady peak where a muted B3 would be, in three frames.
    double last = e.strumLastHz[s];
    bool backed = last > 0.0 && std::fabs(Cents(sure, last)) <= STRUM_TRUSTED_CENTS;
    e.strumLastHz[s] = sure;
    reading.strumHz[s] = sure > 0.0 && backed ? sure : 0.0;
    reading.strumUnclear[s] = reading.strumHz[s] == 0.0 && heard.sounds[s];
  }
  // The strum's first line shows it found, each string that sounds unclear; the strings' pitches
  // come with the next short frame.
  e.strumFirstDue = e.strumFirst;
  e.strumFirst = false;
  if (e.strumFirstDue) {
    std::fill(std::begin(reading.strumHz), std::end(reading.strumHz), 0.0);
    for (int s = 0; s < e.strumReader.strings; ++s) reading.strumUnclear[s] = heard.sounds[s];
  }
  readings.push_back(reading);
}

}  // namespace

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
  if (e.strumOn && e.strumOnset < 0 && (reading || found || (frame && e.strumFirstDue))) {
    ReadStrumStrings(e, reading, readings);
  }
}

void SetUpStrum(PitchEngine& e, const StrumSetup& strum) {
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
}
