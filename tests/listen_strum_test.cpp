// The pitch engine on generated strums: every string read as its own offset, muted strings never
// read, strum readings soon after the strum, none from a single pluck, and a single string after
// a strum read as a single note again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <sstream>

#include "notes.h"
#include "pitch.h"
#include "pluck.h"

namespace {

constexpr double RATE = 48000.0;
constexpr double JUDGED_FROM_S = 0.4;  // after the strum

double Cents(double hz, double referenceHz) { return 1200.0 * std::log2(hz / referenceHz); }

struct Strum {
  std::vector<float> samples;
  double strumS = 0.0;            // the first string's pluck
  std::vector<double> trueHz;     // 0: muted
  std::vector<double> stringsHz;  // the tuning's notes
};

// The engine tests' white noise (-40 dB) and 50 Hz hum (-30 dB) under a strum's strings.
void AddNoiseAndHum(std::vector<float>& samples) {
  PluckRecipe background;
  background.sampleRate = RATE;
  background.noiseDb = -40;
  background.humDb = -30;
  std::vector<float> noise =
      MakeBackground(background, 0.15 / std::sqrt(2.0), samples.size() / RATE);
  for (size_t i = 0; i < samples.size() && i < noise.size(); ++i) samples[i] += noise[i];
}

// A down-strum of all the tuning's strings, each detuned by its own offset from -40 to +40 cents
// (or by `cents`, NAN for a muted string), 5 to 20 ms apart (or `gapS`), `muted` of them (not the
// lowest) silent; each string's upper partials `upperCents` off its fundamental's series.
Strum MakeStrum(const Tuning& tuning, uint32_t seed, int muted, bool noisy, double lengthS = 3.0,
                const std::vector<double>& cents = {}, double upperCents = 0.0, double gapS = NAN) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> offset(-40.0, 40.0), spread(0.005, 0.020);
  Strum strum;
  strum.strumS = 0.5;
  double gap = spread(random);
  if (!std::isnan(gapS)) gap = gapS;
  size_t n = tuning.strings.size();
  std::vector<bool> silent(n, false);
  for (int m = 0; m < muted; ++m) {
    silent[1 + random() % (n - 1)] = true;
  }
  strum.samples.assign(static_cast<size_t>((strum.strumS + lengthS) * RATE), 0.0f);
  for (size_t s = 0; s < n; ++s) {
    double nominal = MidiHz(tuning.strings[s]);
    strum.stringsHz.push_back(nominal);
    double off = offset(random);
    if (!cents.empty()) {
      off = cents[s];
      silent[s] = std::isnan(off);
    }
    double hz = nominal * std::exp2(off / 1200.0);
    if (silent[s]) {
      strum.trueHz.push_back(0.0);
      continue;
    }
    strum.trueHz.push_back(hz);
    PluckRecipe recipe;
    recipe.f0Hz = hz;
    recipe.sampleRate = RATE;
    recipe.leadS = strum.strumS + s * gap;
    recipe.noteS = lengthS - s * gap;
    recipe.peakAmplitude = 0.15;
    recipe.seed = seed * 16 + static_cast<uint32_t>(s);
    if (noisy) recipe.inharmonicity = 1e-4;
    recipe.upperPartialsCents = upperCents;
    Pluck pluck = MakePluck(recipe);
    for (size_t i = 0; i < strum.samples.size() && i < pluck.samples.size(); ++i) {
      strum.samples[i] += pluck.samples[i];
    }
  }
  if (noisy) AddNoiseAndHum(strum.samples);
  return strum;
}

std::vector<PitchReading> Listen(const std::vector<float>& samples, const StrumSetup& setup) {
  PitchEnginePtr engine = MakePitchEngine(RATE, setup);
  std::vector<PitchReading> readings;
  constexpr size_t BLOCK = 480;
  for (size_t at = 0; at < samples.size(); at += BLOCK) {
    size_t count = std::min(BLOCK, samples.size() - at);
    FeedPitchEngine(*engine, std::span<const float>(samples.data() + at, count), readings);
  }
  return readings;
}

struct StrumCase {
  const char* tuning;
  uint32_t seed;
  int muted;
  bool noisy;
};

void PrintTo(const StrumCase& c, std::ostream* out) {
  *out << c.tuning << " seed " << c.seed << (c.noisy ? " noisy" : "");
}

// Whether partial k of a string lies clear of every partial of the other ringing strings, by
// more than a frame's resolution: only there can the string be told from them.
bool PartialClear(const Strum& strum, size_t s, int k) {
  constexpr double RESOLUTION_HZ = 2.0 / 0.18;
  for (size_t t = 0; t < strum.trueHz.size(); ++t) {
    if (t == s || strum.trueHz[t] == 0.0) continue;
    double j = std::round(k * strum.trueHz[s] / strum.trueHz[t]);
    if (j >= 1 && std::fabs(k * strum.trueHz[s] - j * strum.trueHz[t]) < 1.5 * RESOLUTION_HZ) {
      return false;
    }
  }
  return true;
}

// Whether one of a string's first partials is clear: the strum can tell that it sounds.
bool HasOwnPartial(const Strum& strum, size_t s) {
  for (int k = 1; k <= 8 && k * strum.trueHz[s] < 2500.0; ++k) {
    if (PartialClear(strum, s, k)) return true;
  }
  return false;
}

// Whether a partial of another ringing string lies near where string `s` is looked for (within 55
// cents of its note, and a long frame's main lobe), so that something sounds there.
bool PlaceCovered(const Strum& strum, size_t s) {
  constexpr double LOBE_HZ = 2.0 / 0.45;
  double low =
      std::min(strum.stringsHz[s] * std::exp2(-55.0 / 1200.0), strum.stringsHz[s] - LOBE_HZ);
  double high =
      std::max(strum.stringsHz[s] * std::exp2(55.0 / 1200.0), strum.stringsHz[s] + LOBE_HZ);
  for (size_t t = 0; t < strum.trueHz.size(); ++t) {
    if (t == s || strum.trueHz[t] == 0.0) continue;
    for (int k = 1; k * strum.trueHz[t] < high + LOBE_HZ; ++k) {
      if (k * strum.trueHz[t] > low - LOBE_HZ) return true;
    }
  }
  return false;
}

class Strums : public testing::TestWithParam<StrumCase> {};

TEST_P(Strums, ReadsEveryRingingStringAndNoMutedOne) {
  const StrumCase& c = GetParam();
  std::optional<Tuning> tuning = ParseTuning(c.tuning);
  ASSERT_TRUE(tuning);
  Strum strum = MakeStrum(*tuning, c.seed, c.muted, c.noisy);
  std::vector<PitchReading> readings = Listen(strum.samples, {strum.stringsHz, StrumMode::kAuto});
  size_t n = strum.stringsHz.size();
  std::vector<std::vector<double>> errors(n);
  std::vector<int> unread(n, 0);
  double firstS = INFINITY;
  int strumReadings = 0;
  for (const PitchReading& r : readings) {
    if (r.strumStrings == 0) continue;
    ASSERT_EQ(r.strumStrings, static_cast<int>(n));
    ++strumReadings;
    firstS = std::min(firstS, r.seconds);
    for (size_t s = 0; s < n; ++s) {
      if (strum.trueHz[s] == 0.0) {
        EXPECT_EQ(r.strumHz[s], 0.0) << "muted string " << NoteName(tuning->strings[s])
                                     << " read at " << r.seconds << " s: " << r.strumHz[s] << " Hz";
      } else if (r.seconds >= strum.strumS + JUDGED_FROM_S) {
        if (r.strumHz[s] == 0.0) {
          ++unread[s];
          // Loud still, and not read: it may ring, and must not be shown as silent.
          EXPECT_TRUE(r.strumUnclear[s] || r.seconds > strum.strumS + 1.5)
              << NoteName(tuning->strings[s]) << " said not to ring at " << r.seconds << " s";
        } else {
          errors[s].push_back(std::fabs(Cents(r.strumHz[s], strum.trueHz[s])));
        }
      }
    }
  }
  int own = 0;
  for (size_t s = 0; s < n; ++s) own += strum.trueHz[s] > 0.0 && HasOwnPartial(strum, s);
  if (own < 3) return;  // not told from fewer strings: no strum readings needed
  ASSERT_GT(strumReadings, 10) << "strum readings";
  EXPECT_LE(firstS - strum.strumS, 0.30) << "first strum reading";
  for (size_t s = 0; s < n; ++s) {
    if (strum.trueHz[s] == 0.0) continue;
    std::string name = NoteName(tuning->strings[s]);
    std::vector<double>& e = errors[s];
    std::printf("%s %s: %+.1f c, %zu readings, %d unread, median %.3f, worst %.3f\n", c.tuning,
                name.c_str(), Cents(strum.trueHz[s], strum.stringsHz[s]), e.size(), unread[s],
                e.empty() ? NAN : (std::sort(e.begin(), e.end()), e[e.size() / 2]),
                e.empty() ? NAN : e.back());
    // A string is read from its own fundamental: where another's partial covers it, the string
    // may sound, but its upper partials alone do not place its pitch within a cent.
    if (e.empty()) {
      if (PartialClear(strum, s, 1)) ADD_FAILURE() << name << " never read";
      continue;
    }
    EXPECT_LE(e[e.size() / 2], 1.0) << name << " median error";
    EXPECT_LE(e.back(), 3.0) << name << " worst error";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tunings, Strums,
    testing::Values(StrumCase{"standard", 1, 0, false}, StrumCase{"standard", 3, 2, true},
                    StrumCase{"drop-d", 4, 1, false}, StrumCase{"bass", 8, 1, false},
                    StrumCase{"bass", 9, 0, true}, StrumCase{"drop-d", 101, 2, false},
                    StrumCase{"seven-string", 106, 2, false}, StrumCase{"open-g", 105, 2, false},
                    StrumCase{"dadgad", 122, 2, true},
                    // A muted D3 was read once, 2.5 s after the strum, on a stray peak: a string
                    // is shown only where the reading before found it at that pitch too.
                    StrumCase{"dadgad", 260, 2, true}));

// Strums of every tuning, 0 to 2 strings muted, clean and in noise and hum.
std::vector<StrumCase> RandomStrums() {
  std::vector<StrumCase> cases;
  static const char* names[] = {"standard", "drop-d", "dadgad", "open-g", "seven-string", "bass"};
  for (uint32_t seed = 100; seed < 160; ++seed) {
    cases.push_back({names[seed % 6], seed, static_cast<int>(seed % 3), seed % 2 == 0});
  }
  return cases;
}

// Whatever else a strum's readings miss, a muted string is never read, and a string is never
// read on a partial of another (far from its own pitch).
class StrumSafety : public testing::TestWithParam<StrumCase> {};

TEST_P(StrumSafety, NoMutedStringAndNoStringOnAnothersPartial) {
  const StrumCase& c = GetParam();
  std::optional<Tuning> tuning = ParseTuning(c.tuning);
  ASSERT_TRUE(tuning);
  Strum strum = MakeStrum(*tuning, c.seed, c.muted, c.noisy);
  int strumReadings = 0;
  for (const PitchReading& r : Listen(strum.samples, {strum.stringsHz, StrumMode::kAuto})) {
    strumReadings += r.strumStrings > 0;
    for (int s = 0; s < r.strumStrings; ++s) {
      std::string name = NoteName(tuning->strings[s]);
      // Where nothing else sounds near a muted string's note, it is said not to ring.
      if (strum.trueHz[s] == 0.0 && !PlaceCovered(strum, s)) {
        EXPECT_FALSE(r.strumUnclear[s]) << "muted " << name << " unclear at " << r.seconds << " s";
      }
      if (r.strumHz[s] == 0.0) continue;
      if (strum.trueHz[s] == 0.0) {
        ADD_FAILURE() << "muted " << name << " read at " << r.seconds << " s: " << r.strumHz[s];
      } else {
        EXPECT_LT(std::fabs(Cents(r.strumHz[s], strum.trueHz[s])), 10.0)
            << name << " at " << r.seconds << " s";
      }
    }
  }
  std::printf("%d strum readings\n", strumReadings);
}

INSTANTIATE_TEST_SUITE_P(Random, StrumSafety, testing::ValuesIn(RandomStrums()));

// A slow strum, its strings 30 ms apart: the first frames after the strum's attack hold the
// onsets of its last strings, whose skirts may make a steady peak where no string rings. A
// muted string is not read on it in the strum's first line either (a drop-d strum's muted B3,
// read in the first line alone, before).
TEST(Strums, ASlowStrumsFirstLineReadsNoMutedString) {
  int strumReadings = 0;
  for (const char* name : {"standard", "drop-d", "dadgad", "open-g", "seven-string"}) {
    std::optional<Tuning> tuning = ParseTuning(name);
    ASSERT_TRUE(tuning);
    for (uint32_t seed = 26; seed < 30; ++seed) {
      Strum strum = MakeStrum(*tuning, seed, 2, seed % 2 == 1, 1.5, {}, 0.0, 0.03);
      for (const PitchReading& r : Listen(strum.samples, {strum.stringsHz, StrumMode::kAuto})) {
        strumReadings += r.strumStrings > 0;
        for (int s = 0; s < r.strumStrings; ++s) {
          if (strum.trueHz[s] == 0.0 && r.strumHz[s] > 0.0) {
            ADD_FAILURE() << name << " seed " << seed << ": muted " << NoteName(tuning->strings[s])
                          << " read at " << r.seconds << " s";
          }
        }
      }
    }
  }
  EXPECT_GT(strumReadings, 200);
}

// A sampled strum may hold a steady peak on no string's series where a string's partial would be
// (a sample's stretched upper partial, or a layer of its own). In drop-d: E4 26 cents flat, each
// of its first partials within a main lobe of A2's or B3's, and such a peak where E4's 2nd
// partial would be in tune (D2 20 cents sharp, so that its 9th partial leaves it to E4). E4 is
// not read from it: the peaks that would vouch for its odd partials lie on A2's and B3's.
TEST(Strums, AStringIsNotReadOnAPeakOfNoString) {
  std::optional<Tuning> tuning = ParseTuning("drop-d");
  ASSERT_TRUE(tuning);
  Strum strum = MakeStrum(*tuning, 7, 0, false, 3.0, {20.0, -20.3, 1.6, NAN, -7.4, -25.9});
  double strayHz = 2.0 * MidiHz(64);
  for (size_t i = static_cast<size_t>(strum.strumS * RATE); i < strum.samples.size(); ++i) {
    double t = i / RATE - strum.strumS;
    strum.samples[i] += static_cast<float>(0.02 * std::exp(-t / 1.5) *
                                           std::sin(2.0 * std::numbers::pi * strayHz * t));
  }
  int strumReadings = 0, e4 = 0;
  for (const PitchReading& r : Listen(strum.samples, {strum.stringsHz, StrumMode::kAuto})) {
    strumReadings += r.strumStrings > 0;
    if (r.strumStrings == 0 || r.strumHz[5] == 0.0) continue;
    ++e4;
    EXPECT_LT(std::fabs(Cents(r.strumHz[5], strum.trueHz[5])), 5.0)
        << "E4 at " << r.seconds << " s: " << r.strumHz[5] << " Hz";
  }
  EXPECT_GT(strumReadings, 20);
  std::printf("%d readings of E4\n", e4);
}

// A string whose fundamental is not heard still sounds where its upper partials stand alone, and
// they are its own: an E2 without a fundamental, 22 cents sharp, its 3rd partial 24 cents over
// B3 and the B3 muted. B3 is never read there.
TEST(Strums, AStringWithoutItsFundamentalKeepsItsPartials) {
  std::optional<Tuning> tuning = ParseTuning("standard");
  ASSERT_TRUE(tuning);
  Strum strum = MakeStrum(*tuning, 11, 0, false, 3.0, {NAN, -12.0, 8.0, 15.0, NAN, -18.0});
  PluckRecipe e2;
  e2.f0Hz = MidiHz(40) * std::exp2(22.0 / 1200.0);
  e2.timbre = Timbre::Controlled;
  e2.fundamentalDb = -INFINITY;
  e2.sampleRate = RATE;
  e2.leadS = strum.strumS - 0.005;
  e2.noteS = 3.0;
  e2.peakAmplitude = 0.15;
  Pluck pluck = MakePluck(e2);
  for (size_t i = 0; i < strum.samples.size() && i < pluck.samples.size(); ++i) {
    strum.samples[i] += pluck.samples[i];
  }
  int strumReadings = 0;
  for (const PitchReading& r : Listen(strum.samples, {strum.stringsHz, StrumMode::kAuto})) {
    if (r.strumStrings == 0) continue;
    ++strumReadings;
    EXPECT_EQ(r.strumHz[4], 0.0) << "muted B3 read at " << r.seconds << " s: " << r.strumHz[4]
                                 << " Hz, the E2's 3rd partial";
  }
  EXPECT_GT(strumReadings, 20);
}

// A string whose fundamental lies under another's partial is not shown from its upper partials:
// a real string's lie a few cents off its fundamental's series (a recorded acoustic's B3 its 2nd
// 2.4 cents sharp), however well they agree with each other. Here B3, 19 cents sharp, lies 2.5 Hz
// from E2's 3rd partial and E4, 9 cents flat, 3.5 Hz from A2's 3rd, and every string's upper
// partials are 2.5 cents sharp of its series: a reading shown is within 1.5 cents of its
// fundamental, and B3 and E4 are unclear, not silent.
TEST(Strums, AStringIsReadFromItsFundamental) {
  std::optional<Tuning> tuning = ParseTuning("standard");
  ASSERT_TRUE(tuning);
  Strum strum = MakeStrum(*tuning, 3, 0, false, 3.0, {0.0, -29.8, 6.0, -12.0, 19.0, -9.0}, 2.5);
  int strumReadings = 0;
  std::vector<int> read(strum.stringsHz.size(), 0);
  for (const PitchReading& r : Listen(strum.samples, {strum.stringsHz, StrumMode::kAuto})) {
    if (r.strumStrings == 0 || r.seconds < strum.strumS + JUDGED_FROM_S) continue;
    ++strumReadings;
    for (size_t s = 0; s < strum.stringsHz.size(); ++s) {
      if (r.strumHz[s] == 0.0) {
        if (r.seconds < strum.strumS + 1.5) {
          EXPECT_TRUE(r.strumUnclear[s])
              << NoteName(tuning->strings[s]) << " said not to ring at " << r.seconds << " s";
        }
        continue;
      }
      ++read[s];
      EXPECT_LT(std::fabs(Cents(r.strumHz[s], strum.trueHz[s])), 1.5)
          << NoteName(tuning->strings[s]) << " at " << r.seconds << " s";
    }
  }
  EXPECT_GT(strumReadings, 20);
  for (size_t s : {0, 1, 2, 3}) {
    EXPECT_GT(read[s], 10) << NoteName(tuning->strings[s]) << ", its fundamental clear";
  }
}

// A single string, open or fretted, whose partials fall on other strings of the tuning, is no
// strum.
TEST(Strums, SinglePlucksGiveNoStrumReading) {
  std::optional<Tuning> tuning = ParseTuning("standard");
  std::vector<double> stringsHz;
  for (int midi : tuning->strings) stringsHz.push_back(MidiHz(midi));
  for (int midi : {40, 45, 48, 52, 55, 57, 64}) {
    for (bool noisy : {false, true}) {
      PluckRecipe recipe;
      recipe.f0Hz = MidiHz(midi);
      recipe.sampleRate = RATE;
      if (noisy) {
        recipe.inharmonicity = 1e-4;
        recipe.noiseDb = -40;
        recipe.humDb = -30;
      }
      std::vector<PitchReading> readings =
          Listen(MakePluck(recipe).samples, {stringsHz, StrumMode::kAuto});
      int strum = 0, single = 0;
      for (const PitchReading& r : readings) (r.strumStrings > 0 ? strum : single)++;
      EXPECT_EQ(strum, 0) << NoteName(midi) << (noisy ? " noisy" : "") << ": strum readings";
      EXPECT_GT(single, 10) << NoteName(midi) << (noisy ? " noisy" : "") << ": single readings";
    }
  }

  // A bass's G1 35 cents sharp lies on 50 Hz and is taken for hum; its partials on D3, G3 and B3
  // are no strum either.
  PluckRecipe onMains;
  onMains.f0Hz = 50.0;
  onMains.sampleRate = RATE;
  onMains.timbre = Timbre::Listed;
  onMains.partialDb = {0, -4.6, -7.6, -11.7, -23, -23, -17.5, -15};
  for (const PitchReading& r : Listen(MakePluck(onMains).samples, {stringsHz, StrumMode::kAuto})) {
    EXPECT_EQ(r.strumStrings, 0) << "a strum reading at " << r.seconds << " s from a note on 50 Hz";
  }

  // A bright G1 without its fundamental (a bass through a laptop's microphone): its 3rd to 5th
  // partials lie on D3, G3 and B3, but its 2nd and 7th on no string, and its partials go on far
  // past those a series is matched to. It is a note.
  PluckRecipe rootless;
  rootless.f0Hz = MidiHz(31);
  rootless.sampleRate = RATE;
  rootless.timbre = Timbre::Controlled;
  rootless.fundamentalDb = -INFINITY;
  int strum = 0, single = 0;
  for (const PitchReading& r : Listen(MakePluck(rootless).samples, {stringsHz, StrumMode::kAuto})) {
    if (r.strumStrings > 0) {
      ++strum;
    } else {
      ++single;
      EXPECT_EQ(NoteName(NearestNoteOf(r.frequencyHz, 440.0).midi), "G1") << r.seconds << " s";
    }
  }
  EXPECT_EQ(strum, 0) << "G1 without its fundamental: strum readings";
  EXPECT_GT(single, 10) << "G1 without its fundamental: single readings";
}

// A power chord fretted low on a guitar, G2 with D3, partials as a sampled steel guitar's (G2's
// fundamental 25 dB under its 2nd), the open B string ringing along some 50 dB under: the lower
// note is no string of the tuning, and the strings found on the two notes' root are their
// partials (D3; G3 on G2's 2nd; B3 on G2's 5th, a faint peak at its own note). No strum, and
// every reading names one of the two.
TEST(Strums, TwoNotesOffTheStringsAreNoStrum) {
  std::optional<Tuning> tuning = ParseTuning("standard");
  std::vector<double> stringsHz;
  for (int midi : tuning->strings) stringsHz.push_back(MidiHz(midi));
  PluckRecipe recipe;
  recipe.sampleRate = RATE;
  recipe.timbre = Timbre::Listed;
  recipe.f0Hz = MidiHz(43);
  recipe.partialDb = {-25, 0, -8, -15, -17, -31, -33, -20};
  std::vector<float> x = MakePluck(recipe).samples;
  recipe.f0Hz = MidiHz(50);
  recipe.partialDb = {-2, 0, -2, -2, -5, -12, -20};
  recipe.seed = 2;
  std::vector<float> y = MakePluck(recipe).samples;
  recipe.timbre = Timbre::Bright;
  recipe.f0Hz = MidiHz(59) * std::exp2(-11.0 / 1200.0);
  recipe.seed = 3;
  std::vector<float> along = MakePluck(recipe).samples;
  for (size_t n = 0; n < x.size(); ++n) x[n] = 0.5f * (x[n] + y[n]) + 0.002f * along[n];
  int strum = 0, single = 0;
  for (const PitchReading& r : Listen(x, {stringsHz, StrumMode::kAuto})) {
    if (r.strumStrings > 0) {
      ++strum;
      continue;
    }
    ++single;
    std::string note = NoteName(NearestNoteOf(r.frequencyHz, 440.0).midi);
    EXPECT_TRUE(note == "G2" || note == "D3") << note << " at " << r.seconds << " s";
  }
  EXPECT_EQ(strum, 0) << "strum readings";
  EXPECT_GT(single, 10);
}

// In an open tuning nearly in tune, most strings lie on the lowest one's series, closer than any
// frame parts: D3, A3 and D4 on D2's in dadgad, the A string muted. They count as strings where
// they rise after it, as a strum's strings do. D2 and G3 plucked together are no strum, though
// D2's own partials sound where D3, A3 and D4 would.
TEST(Strums, StringsOnOneSeriesCountWhenTheyRiseOneAfterAnother) {
  std::optional<Tuning> tuning = ParseTuning("dadgad");
  std::vector<double> stringsHz;
  for (int midi : tuning->strings) stringsHz.push_back(MidiHz(midi));
  const double cents[] = {-0.4, 0.0, 4.1, 1.5, -3.8, 1.3};  // the A string muted
  for (double gapS : {0.0, 0.006, 0.015}) {
    std::vector<float> samples(static_cast<size_t>(3.5 * RATE), 0.0f);
    for (size_t s = 0; s < stringsHz.size(); ++s) {
      bool apart = s == 0 || s == 3;  // D2 and G3: the spectrum tells them apart
      if (s == 1 || (gapS == 0.0 && !apart)) continue;
      PluckRecipe recipe;
      recipe.f0Hz = stringsHz[s] * std::exp2(cents[s] / 1200.0);
      recipe.sampleRate = RATE;
      recipe.leadS = 0.5 + (apart ? 0.0 : gapS * static_cast<double>(s));
      recipe.noteS = 3.0 - (recipe.leadS - 0.5);
      recipe.peakAmplitude = 0.15;
      recipe.seed = 40 + static_cast<uint32_t>(s);
      recipe.pluckPosition = 0.1 + 0.03 * static_cast<double>(s);
      std::vector<float> pluck = MakePluck(recipe).samples;
      for (size_t i = 0; i < samples.size() && i < pluck.size(); ++i) samples[i] += pluck[i];
    }
    double firstS = INFINITY;
    int strum = 0;
    for (const PitchReading& r : Listen(samples, {stringsHz, StrumMode::kAuto})) {
      if (r.strumStrings == 0) continue;
      ++strum;
      firstS = std::min(firstS, r.seconds);
      EXPECT_EQ(r.strumHz[1], 0.0) << "the muted A string read at " << r.seconds << " s";
    }
    if (gapS == 0.0) {
      EXPECT_EQ(strum, 0) << "D2 and G3 alone: strum readings";
    } else {
      EXPECT_GT(strum, 10) << gapS << " s apart: strum readings";
      EXPECT_LE(firstS - 0.5, 0.30) << gapS << " s apart: first strum reading";
    }
  }
}

// A recording may begin on the strum itself. With nothing heard before it, a peak on a harmonic of
// the mains may be hum, and no string is read there; but a string a hertz beside one is (G3 26.5
// cents sharp, 199 Hz), and a muted string never is, though hum sounds near it (the muted D3's
// place holds the hum's 150 Hz).
TEST(Strums, AStrumThatBeginsTheInputIsReadBesideTheMains) {
  std::optional<Tuning> tuning = ParseTuning("standard");
  const std::vector<double> cents = {-12.0, 8.0, NAN, 26.5, -17.0, 5.0};  // D3 muted
  for (bool noisy : {false, true}) {
    Strum strum = MakeStrum(*tuning, 5, 0, noisy, 3.0, cents);
    strum.samples.erase(strum.samples.begin(),
                        strum.samples.begin() + static_cast<std::ptrdiff_t>(strum.strumS * RATE));
    std::vector<double> errors;
    for (const PitchReading& r : Listen(strum.samples, {strum.stringsHz, StrumMode::kAuto})) {
      if (r.strumStrings == 0) continue;
      EXPECT_EQ(r.strumHz[2], 0.0)
          << (noisy ? "noisy: " : "") << "muted D3 read at " << r.seconds << " s";
      if (r.seconds >= JUDGED_FROM_S && r.strumHz[3] > 0.0) {
        errors.push_back(std::fabs(Cents(r.strumHz[3], strum.trueHz[3])));
      }
    }
    if (noisy) continue;  // the hum's 200 Hz lies a hertz from G3: it may be unclear
    ASSERT_GT(errors.size(), 20u) << "G3 at 199 Hz read";
    std::sort(errors.begin(), errors.end());
    EXPECT_LE(errors[errors.size() / 2], 1.0) << "G3's median error";
  }
}

// After a strum has rung, one string plucked alone is read as a single note again.
TEST(Strums, ASingleStringAfterAStrumIsASingleNote) {
  std::optional<Tuning> tuning = ParseTuning("standard");
  Strum strum = MakeStrum(*tuning, 1, 0, false, 1.5);
  PluckRecipe recipe;
  recipe.f0Hz = MidiHz(50) * std::exp2(12.0 / 1200.0);  // D3, 12 cents sharp
  recipe.sampleRate = RATE;
  recipe.leadS = 0.0;
  recipe.noteS = 2.0;
  recipe.peakAmplitude = 0.5;
  std::vector<float> samples = strum.samples;
  std::vector<float> pluck = MakePluck(recipe).samples;
  samples.insert(samples.end(), pluck.begin(), pluck.end());
  double pluckS = strum.samples.size() / RATE;
  std::vector<PitchReading> readings = Listen(samples, {strum.stringsHz, StrumMode::kAuto});
  int strumBefore = 0, strumAfter = 0, singleAfter = 0;
  for (const PitchReading& r : readings) {
    if (r.seconds < pluckS) {
      strumBefore += r.strumStrings > 0;
    } else if (r.strumStrings > 0) {
      ++strumAfter;
    } else if (r.seconds > pluckS + 0.5) {
      ++singleAfter;
      EXPECT_NEAR(Cents(r.frequencyHz, recipe.f0Hz), 0.0, 0.5) << "at " << r.seconds << " s";
    }
  }
  EXPECT_GT(strumBefore, 10);
  EXPECT_LE(strumAfter, 8) << "strum readings after the single pluck";
  EXPECT_GT(singleAfter, 10) << "single readings of the string plucked alone";
}

// One string plucked again while the strum still rings, no louder than in the strum, hardly
// raises the level of the whole sound; it is a single note all the same: a string read in the
// strum (G3), and one that lies under another's partial (E4, 2 cents from E2's 4th) and is read
// only once plucked alone.
TEST(Strums, AStringPluckedAgainOverTheStrumIsASingleNote) {
  std::optional<Tuning> tuning = ParseTuning("standard");
  std::vector<double> stringsHz;
  for (int midi : tuning->strings) stringsHz.push_back(MidiHz(midi));
  const double cents[] = {-30.0, 12.0, -7.0, 9.0, 21.0, -28.0};
  constexpr double STRUM_S = 0.5, AGAIN_S = 2.0;
  for (size_t again : {3u, 5u}) {
    std::vector<float> samples(static_cast<size_t>(4.0 * RATE), 0.0f);
    auto add = [&](size_t s, double leadS, uint32_t seed) {
      PluckRecipe recipe;
      recipe.f0Hz = stringsHz[s] * std::exp2(cents[s] / 1200.0);
      recipe.sampleRate = RATE;
      recipe.leadS = leadS;
      recipe.noteS = 4.0 - leadS;
      recipe.peakAmplitude = 0.15;
      recipe.seed = seed;
      std::vector<float> pluck = MakePluck(recipe).samples;
      for (size_t i = 0; i < samples.size() && i < pluck.size(); ++i) samples[i] += pluck[i];
    };
    for (size_t s = 0; s < stringsHz.size(); ++s) {
      if (s != again) {
        add(s, STRUM_S + 0.01 * static_cast<double>(s), 60 + static_cast<uint32_t>(s));
      }
    }
    // The string's first ringing is cut short where it is plucked again.
    std::vector<float> strummed = samples;
    add(again, STRUM_S + 0.01 * static_cast<double>(again), 70);
    for (size_t i = static_cast<size_t>(AGAIN_S * RATE); i < samples.size(); ++i) {
      samples[i] = strummed[i];
    }
    add(again, AGAIN_S, 71);
    double hz = stringsHz[again] * std::exp2(cents[again] / 1200.0);
    int strumBefore = 0, strumAfter = 0, singleAfter = 0;
    for (const PitchReading& r : Listen(samples, {stringsHz, StrumMode::kAuto})) {
      if (r.seconds < AGAIN_S) {
        strumBefore += r.strumStrings > 0;
      } else if (r.seconds > AGAIN_S + 0.3 && r.strumStrings > 0) {
        ++strumAfter;
      } else if (r.seconds > AGAIN_S + 0.3) {
        ++singleAfter;
        EXPECT_NEAR(Cents(r.frequencyHz, hz), 0.0, 1.0)
            << NoteName(tuning->strings[again]) << " at " << r.seconds << " s";
      }
    }
    EXPECT_GT(strumBefore, 10) << NoteName(tuning->strings[again]);
    EXPECT_EQ(strumAfter, 0) << NoteName(tuning->strings[again]) << ": strum readings";
    EXPECT_GT(singleAfter, 20) << NoteName(tuning->strings[again]) << ": single readings";
  }
}

// Strings stopped at once, by a hand laid on them or a recording cut off, end the strum there:
// frames that still reach back over the stop hold its click, whose phases keep to a line at
// every frequency, and a muted string was read on it (G3 50 cents flat after a drop-d strum).
// Over silence, and over the noise and hum that go on.
TEST(Strums, StringsStoppedAtOnceEndTheStrum) {
  constexpr double STOP_S = 2.0;
  int cases = 0;
  for (const char* name : {"standard", "drop-d", "dadgad", "open-g", "seven-string", "bass"}) {
    for (uint32_t seed : {3u, 4u}) {
      for (bool noisy : {false, true}) {
        std::optional<Tuning> tuning = ParseTuning(name);
        ASSERT_TRUE(tuning);
        int muted = tuning->strings.size() > 4 ? 2 : 1;
        Strum strum = MakeStrum(*tuning, seed, muted, false, 2.5);
        std::fill(strum.samples.begin() + static_cast<ptrdiff_t>(STOP_S * RATE),
                  strum.samples.end(), 0.0f);
        if (noisy) AddNoiseAndHum(strum.samples);
        int before = 0, after = 0;
        for (const PitchReading& r : Listen(strum.samples, {strum.stringsHz, StrumMode::kAuto})) {
          if (r.strumStrings == 0) continue;
          // The level that tells the stop is taken over two periods of the lowest string.
          before += r.seconds < STOP_S;
          after += r.seconds > STOP_S + 0.1;
          for (int s = 0; s < r.strumStrings; ++s) {
            if (strum.trueHz[s] == 0.0 && r.strumHz[s] > 0.0) {
              ADD_FAILURE() << name << " seed " << seed << (noisy ? " noisy" : "") << ": muted "
                            << NoteName(tuning->strings[s]) << " read at " << r.seconds << " s";
            }
          }
        }
        EXPECT_GT(before, 10) << name << " seed " << seed;
        EXPECT_EQ(after, 0) << name << " seed " << seed << (noisy ? " noisy" : "")
                            << ": strum readings after the stop";
        ++cases;
      }
    }
  }
  EXPECT_EQ(cases, 24);
}

}  // namespace
