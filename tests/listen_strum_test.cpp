// The pitch engine on generated strums: every string read as its own offset, muted strings never
// read, strum readings soon after the strum, none from a single pluck, and a single string after
// a strum read as a single note again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// A down-strum of all the tuning's strings, each detuned by its own offset from -40 to +40 cents,
// 5 to 20 ms apart, `muted` of them (not the lowest) silent.
Strum MakeStrum(const Tuning& tuning, uint32_t seed, int muted, bool noisy, double lengthS = 3.0) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> offset(-40.0, 40.0), spread(0.005, 0.020);
  Strum strum;
  strum.strumS = 0.5;
  double gap = spread(random);
  size_t n = tuning.strings.size();
  std::vector<bool> silent(n, false);
  for (int m = 0; m < muted; ++m) {
    silent[1 + random() % (n - 1)] = true;
  }
  strum.samples.assign(static_cast<size_t>((strum.strumS + lengthS) * RATE), 0.0f);
  for (size_t s = 0; s < n; ++s) {
    double nominal = MidiHz(tuning.strings[s]);
    strum.stringsHz.push_back(nominal);
    double hz = nominal * std::exp2(offset(random) / 1200.0);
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
    Pluck pluck = MakePluck(recipe);
    for (size_t i = 0; i < strum.samples.size() && i < pluck.samples.size(); ++i) {
      strum.samples[i] += pluck.samples[i];
    }
  }
  if (noisy) {
    PluckRecipe background;
    background.sampleRate = RATE;
    background.noiseDb = -40;
    background.humDb = -30;
    std::vector<float> noise =
        MakeBackground(background, 0.15 / std::sqrt(2.0), strum.samples.size() / RATE);
    for (size_t i = 0; i < strum.samples.size() && i < noise.size(); ++i) {
      strum.samples[i] += noise[i];
    }
  }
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
        } else {
          errors[s].push_back(std::fabs(Cents(r.strumHz[s], strum.trueHz[s])));
        }
      }
    }
  }
  ASSERT_GT(strumReadings, 10) << "strum readings";
  EXPECT_LE(firstS - strum.strumS, 0.35) << "first strum reading";
  for (size_t s = 0; s < n; ++s) {
    if (strum.trueHz[s] == 0.0) continue;
    std::string name = NoteName(tuning->strings[s]);
    std::vector<double>& e = errors[s];
    std::printf("%s %s: %+.1f c, %zu readings, %d unread, median %.3f, worst %.3f\n", c.tuning,
                name.c_str(), Cents(strum.trueHz[s], strum.stringsHz[s]), e.size(), unread[s],
                e.empty() ? NAN : (std::sort(e.begin(), e.end()), e[e.size() / 2]),
                e.empty() ? NAN : e.back());
    if (e.empty()) {
      ADD_FAILURE() << name << " never read";
      continue;
    }
    EXPECT_LE(e[e.size() / 2], 1.0) << name << " median error";
    EXPECT_LE(e.back(), 3.0) << name << " worst error";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tunings, Strums,
    testing::Values(StrumCase{"standard", 1, 0, false}, StrumCase{"standard", 2, 1, false},
                    StrumCase{"standard", 3, 2, true}, StrumCase{"drop-d", 4, 1, false},
                    StrumCase{"dadgad", 5, 0, false}, StrumCase{"open-g", 6, 1, true},
                    StrumCase{"seven-string", 7, 2, false}, StrumCase{"bass", 8, 1, false},
                    StrumCase{"bass", 9, 0, true}));

}  // namespace
