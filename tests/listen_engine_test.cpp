// The pitch engine on generated plucks: accuracy, the right note, first-reading delay, silence on
// noise, hum and clicks, lost samples, and the same readings whatever the block size; and the
// selection that finds the background's level in a spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <sstream>

#include "corpus.h"
#include "note_decision.h"
#include "notes.h"
#include "pitch.h"
#include "pluck.h"

namespace {

constexpr double MEASURE_FROM_S = 0.150;  // accuracy is judged from this long after the pluck
constexpr double AUDIBLE_DB = 40.0;  // ...for as long as the note stays within this of its peak

std::vector<PitchReading> Listen(const std::vector<float>& samples, double rate,
                                 size_t block = 480) {
  PitchEnginePtr engine = MakePitchEngine(rate);
  std::vector<PitchReading> readings;
  for (size_t at = 0; at < samples.size(); at += block) {
    size_t count = std::min(block, samples.size() - at);
    FeedPitchEngine(*engine, std::span<const float>(samples.data() + at, count), readings);
  }
  return readings;
}

double Cents(double hz, double referenceHz) { return 1200.0 * std::log2(hz / referenceHz); }

struct AccuracyCase {
  const char* name;
  int midi;
  Timbre timbre;
  bool noisy;  // inharmonic partials, white noise at -40 dB and 50 Hz hum at -30 dB
  double rate;
  double medianCents;  // bounds a little looser than the engine's targets
  double worstCents;
};

void PrintTo(const AccuracyCase& c, std::ostream* out) { *out << c.name; }

class Accuracy : public testing::TestWithParam<AccuracyCase> {};

TEST_P(Accuracy, ReadsThePluckedNote) {
  const AccuracyCase& c = GetParam();
  PluckRecipe recipe;
  recipe.f0Hz = MidiHz(c.midi);
  recipe.timbre = c.timbre;
  recipe.sampleRate = c.rate;
  if (c.noisy) {
    recipe.inharmonicity = 1e-4;
    recipe.noiseDb = -40;
    recipe.humDb = -30;
  }
  Pluck pluck = MakePluck(recipe);
  std::vector<PitchReading> readings = Listen(pluck.samples, c.rate);
  ASSERT_FALSE(readings.empty()) << "no reading of " << NoteName(c.midi);

  double firstDelayS = readings.front().seconds - pluck.pluckS;
  double delayBoundS = recipe.f0Hz > 100.0 ? 0.100 : 0.200;
  EXPECT_LE(firstDelayS, delayBoundS + 1e-9)
      << "first reading of " << NoteName(c.midi) << " at " << readings.front().seconds << " s";
  EXPECT_GE(firstDelayS, 0.0) << "a reading before the pluck, at " << readings.front().seconds;
  if (!c.noisy) {
    EXPECT_LE(std::fabs(Cents(readings.front().frequencyHz, recipe.f0Hz)), 1.0)
        << "first reading of " << NoteName(c.midi) << ", at " << readings.front().seconds << " s";
  }

  double until = pluck.AudibleUntilS(AUDIBLE_DB);
  std::vector<double> errors;
  for (const PitchReading& reading : readings) {
    NearestNote note = NearestNoteOf(reading.frequencyHz, 440.0);
    EXPECT_EQ(NoteName(note.midi), NoteName(c.midi))
        << "reading at " << reading.seconds << " s: " << reading.frequencyHz << " Hz";
    if (reading.seconds >= pluck.pluckS + MEASURE_FROM_S && reading.seconds <= until) {
      errors.push_back(std::fabs(Cents(reading.frequencyHz, recipe.f0Hz)));
      EXPECT_LE(errors.back(), c.worstCents)
          << NoteName(c.midi) << " reading at " << reading.seconds << " s is " << errors.back()
          << " cents off";
    }
  }
  ASSERT_GE(errors.size(), 5u) << "too few readings while " << NoteName(c.midi) << " sounds";
  // A string stands clearly over the noise and hum in its own band long after it has sunk
  // towards them in the broadband level: it is still read 1.8 s after the pluck.
  if (c.noisy && c.midi <= 64) {
    EXPECT_GE(readings.back().seconds - pluck.pluckS, 1.8)
        << NoteName(c.midi) << ": last reading at " << readings.back().seconds << " s";
  }
  std::sort(errors.begin(), errors.end());
  EXPECT_LE(errors[errors.size() / 2], c.medianCents)
      << NoteName(c.midi) << ": median error over " << errors.size() << " readings";
}

std::vector<AccuracyCase> AccuracyCases() {
  std::vector<AccuracyCase> cases;
  static std::vector<std::string> names;
  names.reserve(200);
  for (const PluckPitch& p : PLUCK_PITCHES) {
    for (Timbre timbre : {Timbre::Bright, Timbre::WeakFundamental}) {
      for (bool noisy : {false, true}) {
        std::string name = std::string(p.name) +
                           (timbre == Timbre::Bright ? "_bright" : "_weak_fundamental") +
                           (noisy ? "_noise_hum_inharmonic" : "_clean");
        names.push_back(name);
        // With noise and hum the worst readings come late in the note, where the hum beats
        // with a low fundamental: up to 3 cents.
        cases.push_back({names.back().c_str(), p.midi, timbre, noisy, 48000.0, noisy ? 0.6 : 0.1,
                         noisy ? 4.0 : 0.3});
      }
    }
  }
  names.push_back("A2_bright_clean_at_44100_Hz");
  cases.push_back({names.back().c_str(), 45, Timbre::Bright, false, 44100.0, 0.1, 0.3});
  names.push_back("E2_bright_clean_at_8000_Hz");
  cases.push_back({names.back().c_str(), 40, Timbre::Bright, false, 8000.0, 0.1, 0.3});
  names.push_back("E4_bright_clean_at_22050_Hz");
  cases.push_back({names.back().c_str(), 64, Timbre::Bright, false, 22050.0, 0.1, 0.3});
  names.push_back("B0_weak_fundamental_clean_at_96000_Hz");
  cases.push_back({names.back().c_str(), 23, Timbre::WeakFundamental, false, 96000.0, 0.1, 0.3});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Plucks, Accuracy, testing::ValuesIn(AccuracyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct QuietCase {
  const char* name;
  std::vector<float> (*make)();
};

void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.name; }

constexpr double QUIET_RATE = 48000.0;
constexpr double QUIET_S = 3.0;
constexpr double REFERENCE_RMS = 0.15;  // a note's peak RMS, against which the background is set

std::vector<float> NoiseAndHum() {
  PluckRecipe recipe;
  recipe.noiseDb = -40;
  recipe.humDb = -30;
  return MakeBackground(recipe, REFERENCE_RMS, QUIET_S);
}
std::vector<float> Hum60() {
  PluckRecipe recipe;
  recipe.humDb = -20;
  recipe.humHz = 60.0;
  return MakeBackground(recipe, REFERENCE_RMS, QUIET_S);
}
std::vector<float> LoudNoise() {
  PluckRecipe recipe;
  recipe.noiseDb = -10;
  return MakeBackground(recipe, REFERENCE_RMS, QUIET_S);
}
// Mains buzz: the hum with a far harmonic, its 28th (1400 Hz), 36 dB under the hum, a lone peak
// over the noise.
std::vector<float> Buzz() {
  std::vector<float> samples = NoiseAndHum();
  double amplitude = std::sqrt(2.0) * REFERENCE_RMS * std::pow(10.0, -66.0 / 20.0);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] +=
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 1400.0 * i / QUIET_RATE));
  }
  return samples;
}
// Minutes of noise alone, as loud as a note, plain and through a microphone's roll-off, whose
// slope leaves a band's low percentile far under the bins at its top: of a decision's thousands
// of bins, one stands 20 dB over its band's percentile every few seconds, and a lone peak was
// read as a high note about once a minute.
std::vector<float> MinutesOfNoise() {
  PluckRecipe recipe;
  recipe.noiseDb = 0;
  return MakeBackground(recipe, REFERENCE_RMS, 180.0);
}
std::vector<float> MinutesOfNoiseRolledOff() { return MicrophoneRollOff(MinutesOfNoise()); }
std::vector<float> Silence() { return std::vector<float>(QUIET_S * QUIET_RATE, 0.0f); }
std::vector<float> Click() {
  std::vector<float> samples = Silence();
  samples[samples.size() / 3] = 0.9f;
  return samples;
}
std::vector<float> ClicksInNoise() {
  std::vector<float> samples = NoiseAndHum();
  for (size_t at = 24000; at < samples.size(); at += 24000) {
    for (int i = 0; i < 48; ++i) samples[at + i] += (i % 2 ? -0.8f : 0.8f) * (1.0f - i / 48.0f);
  }
  return samples;
}

class Quiet : public testing::TestWithParam<QuietCase> {};

TEST_P(Quiet, NoReading) {
  std::vector<PitchReading> readings = Listen(GetParam().make(), QUIET_RATE);
  std::ostringstream found;
  for (const PitchReading& r : readings) found << " " << r.seconds << " s: " << r.frequencyHz;
  EXPECT_TRUE(readings.empty()) << readings.size() << " readings:" << found.str();
}

INSTANTIATE_TEST_SUITE_P(
    Backgrounds, Quiet,
    testing::Values(QuietCase{"noise_and_50_Hz_hum", NoiseAndHum},
                    QuietCase{"strong_60_Hz_hum", Hum60}, QuietCase{"mains_buzz", Buzz},
                    QuietCase{"loud_noise", LoudNoise},
                    QuietCase{"minutes_of_noise", MinutesOfNoise},
                    QuietCase{"minutes_of_noise_rolled_off", MinutesOfNoiseRolledOff},
                    QuietCase{"silence", Silence}, QuietCase{"click", Click},
                    QuietCase{"clicks_in_noise_and_hum", ClicksInNoise}),
    [](const auto& info) { return std::string(info.param.name); });

// A string tuned onto a harmonic of the mains (G2, D3 and G3 some 35 cents sharp; B2 and F#3 half
// a semitone flat) is its own note, over the hum heard before it, from the first sample on, and
// after digital silence: never the octave or the twelfth below, nor an upper partial.
struct MainsCase {
  const char* name;
  double f0Hz;
  double humHz;  // 0: no noise and no hum
  double leadS;
};

void PrintTo(const MainsCase& c, std::ostream* out) { *out << c.name; }

class OnMains : public testing::TestWithParam<MainsCase> {};

TEST_P(OnMains, ReadAsItsOwnNote) {
  const MainsCase& c = GetParam();
  PluckRecipe recipe;
  recipe.f0Hz = c.f0Hz;
  recipe.leadS = c.leadS;
  if (c.humHz > 0.0) {
    recipe.noiseDb = -40;
    recipe.humDb = -30;
    recipe.humHz = c.humHz;
  }
  Pluck pluck = MakePluck(recipe);
  std::vector<PitchReading> readings = Listen(pluck.samples, recipe.sampleRate);
  ASSERT_GE(readings.size(), 20u);
  EXPECT_LE(readings.front().seconds - pluck.pluckS, 0.3);
  int midi = NearestNoteOf(c.f0Hz, 440.0).midi;
  for (const PitchReading& r : readings) {
    EXPECT_EQ(NoteName(NearestNoteOf(r.frequencyHz, 440.0).midi), NoteName(midi))
        << "reading at " << r.seconds << " s: " << r.frequencyHz << " Hz";
    if (r.seconds >= pluck.pluckS + MEASURE_FROM_S) {
      EXPECT_LT(std::fabs(Cents(r.frequencyHz, c.f0Hz)), 1.0) << "reading at " << r.seconds;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Strings, OnMains,
    testing::Values(MainsCase{"G2_on_100_Hz_over_50_Hz_hum", 100.0, 50.0, 0.5},
                    MainsCase{"D3_on_150_Hz_over_50_Hz_hum", 150.0, 50.0, 0.5},
                    MainsCase{"G3_on_200_Hz_over_50_Hz_hum", 200.0, 50.0, 0.5},
                    MainsCase{"B2_on_120_Hz_over_60_Hz_hum", 120.0, 60.0, 0.5},
                    MainsCase{"F_sharp_3_on_180_Hz_over_60_Hz_hum", 180.0, 60.0, 0.5},
                    MainsCase{"D3_on_150_Hz_from_the_first_sample", 150.0, 0.0, 0.0},
                    MainsCase{"D3_on_150_Hz_after_digital_silence", 150.0, 0.0, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Engine, ReadsAPluckOnTheFirstSample) {
  PluckRecipe recipe;
  recipe.f0Hz = MidiHz(45);
  recipe.leadS = 0.0;
  Pluck pluck = MakePluck(recipe);
  std::vector<PitchReading> readings = Listen(pluck.samples, recipe.sampleRate);
  ASSERT_FALSE(readings.empty());
  EXPECT_LE(readings.front().seconds, 0.100);
  EXPECT_GT(readings.size(), 40u) << "readings while the note sounds (3 s)";
  for (const PitchReading& r : readings) {
    double bound = r.seconds >= MEASURE_FROM_S ? 0.3 : 10.0;
    EXPECT_LT(std::fabs(Cents(r.frequencyHz, recipe.f0Hz)), bound) << "reading at " << r.seconds;
  }
}

// The first reading comes as soon as the note is sure, the rest on the 50 ms steps of input time.
TEST(Engine, ReadingsEvery50MillisecondsOfInputTime) {
  PluckRecipe recipe;
  recipe.f0Hz = MidiHz(52);
  recipe.sampleRate = 44100.0;
  Pluck pluck = MakePluck(recipe);
  std::vector<PitchReading> readings = Listen(pluck.samples, recipe.sampleRate);
  ASSERT_GT(readings.size(), 10u);
  EXPECT_GT(readings[1].seconds, readings[0].seconds);
  EXPECT_LE(readings[1].seconds - readings[0].seconds, READING_INTERVAL_S + 1e-9);
  for (size_t i = 2; i < readings.size(); ++i) {
    EXPECT_NEAR(readings[i].seconds - readings[i - 1].seconds, READING_INTERVAL_S, 1e-9)
        << "between readings at " << readings[i - 1].seconds << " and " << readings[i].seconds;
  }
  EXPECT_NEAR(std::fmod(readings[1].seconds + 1e-9, READING_INTERVAL_S), 0.0, 1e-6);
}

TEST(Engine, SameReadingsWhateverTheBlockSize) {
  PluckRecipe recipe;
  recipe.f0Hz = MidiHz(40);
  recipe.noiseDb = -40;
  recipe.noteS = 1.5;
  Pluck pluck = MakePluck(recipe);
  std::vector<PitchReading> byBlocks = Listen(pluck.samples, recipe.sampleRate, 480);
  for (size_t block : {1, 37, 4096}) {
    std::vector<PitchReading> other = Listen(pluck.samples, recipe.sampleRate, block);
    ASSERT_EQ(other.size(), byBlocks.size()) << "blocks of " << block;
    for (size_t i = 0; i < other.size(); ++i) {
      EXPECT_EQ(other[i].seconds, byBlocks[i].seconds) << "blocks of " << block;
      EXPECT_EQ(other[i].frequencyHz, byBlocks[i].frequencyHz) << "blocks of " << block;
    }
  }
}

// An overrun: A2 sounds, 300 ms are lost, and what comes after the hole is D3. No reading may fall
// in the hole or mix the two.
TEST(Engine, NoReadingAcrossLostSamples) {
  PluckRecipe first, second;
  first.f0Hz = MidiHz(45);
  second.f0Hz = MidiHz(50);
  second.leadS = 0.0;
  Pluck a = MakePluck(first), b = MakePluck(second);
  double rate = first.sampleRate;
  size_t before = static_cast<size_t>(1.5 * rate), lost = static_cast<size_t>(0.3 * rate);
  PitchEnginePtr engine = MakePitchEngine(rate);
  std::vector<PitchReading> readings;
  FeedPitchEngine(*engine, std::span<const float>(a.samples.data(), before), readings);
  size_t readBefore = readings.size();
  ASSERT_GT(readBefore, 10u);
  SkipPitchEngine(*engine, lost);
  // What follows the hole starts mid-note, 0.5 s into D3's pluck.
  size_t from = static_cast<size_t>(0.5 * rate);
  FeedPitchEngine(*engine, std::span<const float>(b.samples.data() + from, 2 * rate), readings);
  double holeStart = before / rate, holeEnd = (before + lost) / rate;
  size_t after = 0;
  for (size_t i = readBefore; i < readings.size(); ++i) {
    const PitchReading& r = readings[i];
    EXPECT_GT(r.seconds, holeEnd) << "a reading in the hole, at " << r.seconds;
    double bound = r.seconds >= holeEnd + MEASURE_FROM_S ? 0.3 : 10.0;
    EXPECT_LT(std::fabs(Cents(r.frequencyHz, second.f0Hz)), bound)
        << "reading at " << r.seconds << " s after the hole: " << r.frequencyHz << " Hz";
    ++after;
  }
  EXPECT_GT(after, 20u) << "the note after the hole is read again";
  for (size_t i = 0; i < readBefore; ++i) EXPECT_LE(readings[i].seconds, holeStart);
}

// A peg turned while the string sounds: the readings follow the pitch as it moves, and are exact
// again soon after it stops: every reading within 0.2 cent from 150 ms after the stop, once even
// B0's frames (130 ms) have left the move behind. While it moves, a median within 2 cents (the
// target is 1).
struct TurnCase {
  const char* name;
  int midi;
  double cents;    // how far the peg is turned...
  double seconds;  // ...over how long
};

void PrintTo(const TurnCase& c, std::ostream* out) { *out << c.name; }

class TurnedPeg : public testing::TestWithParam<TurnCase> {};

TEST_P(TurnedPeg, ReadingsFollowThePitch) {
  const TurnCase& c = GetParam();
  PluckRecipe recipe;
  recipe.f0Hz = MidiHz(c.midi);
  recipe.glideCents = c.cents;
  recipe.glideStartS = 1.0;
  recipe.glideS = c.seconds;
  recipe.noteS = 1.0 + c.seconds + 1.5;
  Pluck pluck = MakePluck(recipe);
  std::vector<PitchReading> readings = Listen(pluck.samples, recipe.sampleRate);
  std::vector<double> moving;
  int settled = 0;
  double stopS = recipe.glideStartS + recipe.glideS;
  for (const PitchReading& r : readings) {
    double noteS = r.seconds - pluck.pluckS;
    double error = Cents(r.frequencyHz, recipe.f0Hz * recipe.PitchRatioAt(noteS));
    if (noteS > recipe.glideStartS + 0.1 && noteS <= stopS) {
      moving.push_back(std::fabs(error));
      EXPECT_LT(std::fabs(error), 10.0) << "lagging behind the moving pitch at " << r.seconds;
    } else if (noteS >= stopS + 0.15 && r.seconds <= pluck.AudibleUntilS(AUDIBLE_DB)) {
      EXPECT_LT(std::fabs(error), 0.2)
          << "not settled on the new pitch at " << r.seconds << ": " << error;
      ++settled;
    }
  }
  ASSERT_GE(moving.size(), 3u) << "readings while the pitch moves";
  std::sort(moving.begin(), moving.end());
  EXPECT_LE(moving[moving.size() / 2], 2.0) << "median error while the pitch moves";
  EXPECT_GT(settled, 10);
}

INSTANTIATE_TEST_SUITE_P(Strings, TurnedPeg,
                         testing::Values(TurnCase{"B0_up_40_cents_in_2_s", 23, 40.0, 2.0},
                                         TurnCase{"E1_down_20_cents_in_1_s", 28, -20.0, 1.0},
                                         TurnCase{"A2_up_30_cents_in_half_a_second", 45, 30.0, 0.5},
                                         TurnCase{"D3_down_10_cents_in_0_3_s", 50, -10.0, 0.3},
                                         TurnCase{"G3_up_25_cents_in_1_s", 55, 25.0, 1.0},
                                         TurnCase{"E4_down_40_cents_in_0_3_s", 64, -40.0, 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A note played after a while of noise and hum, and a second, different note over the first.
TEST(Engine, FollowsANewPluckOverASoundingNote) {
  PluckRecipe first, second;
  first.f0Hz = MidiHz(40);
  first.noiseDb = -45;
  second.f0Hz = MidiHz(47);
  second.leadS = 0.0;
  second.noteS = 1.5;
  Pluck a = MakePluck(first), b = MakePluck(second);
  std::vector<float> samples = a.samples;
  size_t at = static_cast<size_t>(2.0 * first.sampleRate);
  for (size_t i = 0; i < b.samples.size() && at + i < samples.size(); ++i) {
    samples[at + i] = 0.3f * samples[at + i] + b.samples[i];
  }
  std::vector<PitchReading> readings = Listen(samples, first.sampleRate);
  int secondRead = 0;
  for (const PitchReading& r : readings) {
    NearestNote note = NearestNoteOf(r.frequencyHz, 440.0);
    if (r.seconds < 2.0) {
      EXPECT_EQ(NoteName(note.midi), "E2") << "at " << r.seconds;
    } else if (r.seconds > 2.2) {
      EXPECT_EQ(NoteName(note.midi), "B2") << "at " << r.seconds;
      ++secondRead;
    }
  }
  EXPECT_GT(secondRead, 10);
}

// The next note of a row, stopping the last, near a harmonic of the mains after a recording's
// digital silence: silence holds no hum, so it is the note. (An A#2 19 cents sharp, near 120 Hz,
// was taken for hum in the checks' short windows: the note followed wandered, and was read F2
// first; in a held-out row, the F3 before it was followed on A#2's 3rd partial, 21 cents sharp
// of its 2nd, for 0.4 s.)
TEST(Engine, TheNextNoteNearAMainsHarmonicAfterDigitalSilence) {
  constexpr double NEXT_S = 1.2;
  PluckRecipe first, next;
  first.f0Hz = MidiHz(53) * std::exp2(2.0 / 1200.0);
  next.f0Hz = MidiHz(46) * std::exp2(19.0 / 1200.0);
  next.leadS = 0.0;
  next.noteS = 1.5;
  next.peakAmplitude = 0.4;
  next.timbre = Timbre::Listed;
  next.partialDb = {0, -6, -15, -40, -22, -22, -28, -45, -30, -30, -35, -35};
  Pluck a = MakePluck(first), b = MakePluck(next);
  std::vector<float> samples = a.samples;
  size_t at = static_cast<size_t>(NEXT_S * first.sampleRate);
  for (size_t i = 0; i < b.samples.size() && at + i < samples.size(); ++i) {
    // The new note's finger stops the string as it frets it.
    double stopped = std::exp(-static_cast<double>(i) / (0.015 * first.sampleRate));
    samples[at + i] = static_cast<float>(stopped * samples[at + i] + b.samples[i]);
  }
  int nextRead = 0;
  for (const PitchReading& r : Listen(samples, first.sampleRate)) {
    std::string name = NoteName(NearestNoteOf(r.frequencyHz, 440.0).midi);
    if (r.seconds < NEXT_S) {
      EXPECT_EQ(name, "F3") << "at " << r.seconds;
    } else if (r.seconds > NEXT_S + 0.06) {
      EXPECT_EQ(name, "A#2") << "at " << r.seconds << " s: " << r.frequencyHz << " Hz";
      nextRead += name == "A#2";
    }
  }
  EXPECT_GT(nextRead, 10);
}

// A note's timbre may lean towards its octave, at the start or late, and it is the note all the
// same: a body's resonance near the octave below a high note, loud in its first 80 ms, misleads
// the start and dies away (read right from 1 s after the pluck); a string whose odd partials die
// first, its 2nd partial 30 dB and more over them late in the note, held near its loudest by a
// compressor (read right throughout); a slapped low B whose loudest partials lie far up its
// series, its fundamental lost in a microphone's roll-off (a sampled slap bass's levels): the
// octave above explains more than half of what sounds; the same through the roll-off, its string
// as stiff as a low B's (B = 1.4e-4: its 25th partial 4 % sharp, its 1st and 2nd lost, and its
// loudest partials from the 10th to the 40th, a sampled slap bass's levels).
enum class Lean { kBodyResonance, kOddPartialsDying, kHighPartials, kStiffHighPartials };

struct LeaningCase {
  const char* name;
  int midi;
  Lean lean;
  double fromS;  // after the pluck, every reading names the note
};

void PrintTo(const LeaningCase& c, std::ostream* out) { *out << c.name; }

class Leaning : public testing::TestWithParam<LeaningCase> {};

TEST_P(Leaning, ReadAsTheNote) {
  const LeaningCase& c = GetParam();
  PluckRecipe recipe;
  recipe.f0Hz = MidiHz(c.midi);
  recipe.noteS = 4.0;
  if (c.lean == Lean::kOddPartialsDying) {
    recipe.timbre = Timbre::Listed;
    recipe.partialDb = {-16, 0, -6, -19, -16, -20, -21, -23};
    recipe.oddDecayRatio = 3.0;
  } else if (c.lean == Lean::kHighPartials) {
    recipe.timbre = Timbre::Listed;
    recipe.partialDb = {-39, -12, -3,  0,   -10, -15, -23, -46, -33, -26, -37, -17, -8,  -11,
                        -24, -24, -28, -20, -16, -12, -20, -21, -32, -54, -40, -34, -22, -10,
                        -6,  -1,  -11, -21, -23, -34, -17, -20, -17, -22, -28, -42, -40, -41,
                        -38, -33, -32, -17, -18, -17, -15, -5,  -35, -24, -38, -34, -21};
  } else if (c.lean == Lean::kStiffHighPartials) {
    recipe.timbre = Timbre::Listed;
    recipe.inharmonicity = 1.4e-4;
    recipe.f0Hz /= std::sqrt(1.0 + recipe.inharmonicity);  // its 1st partial on the note
    recipe.partialDb = {-47, -33, -16, -8,  -9, -16, -9,  -9,  -17, 0,   -14, -12, -6, -11,
                        -9,  -24, -30, -11, -8, -30, -5,  -30, -30, -11, 0,   -6,  -3, -12,
                        -30, -10, -9,  -3,  -9, -30, -30, -7,  -1,  -4,  -5,  -30};
  }
  Pluck pluck = MakePluck(recipe);
  std::vector<float>& x = pluck.samples;
  size_t at = static_cast<size_t>(pluck.pluckS * recipe.sampleRate);
  if (c.lean == Lean::kOddPartialsDying) {
    // Each sample scaled by its envelope's distance under the peak, to the power 0.8: the tail
    // stands a fifth as far under the peak as it would.
    double peak = 0.0, envelope = 0.0;
    double hold = std::exp(-1.0 / (0.05 * recipe.sampleRate));
    for (float v : x) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    for (float& v : x) {
      envelope = std::max(static_cast<double>(std::fabs(v)), hold * envelope);
      v = static_cast<float>(v * std::min(std::pow(envelope / peak + 1e-9, -0.8), 100.0));
    }
  } else if (c.lean == Lean::kBodyResonance) {
    // The body's resonance: as loud as the note at first, 218 Hz, dying in 80 ms.
    for (size_t n = at; n < x.size(); ++n) {
      double t = (n - at) / recipe.sampleRate;
      x[n] += static_cast<float>(0.5 * std::exp(-t / 0.08) *
                                 std::sin(2.0 * std::numbers::pi * 218.0 * t));
    }
  }
  double loudest = 0.0;
  for (float v : x) loudest = std::max(loudest, static_cast<double>(std::fabs(v)));
  for (float& v : x) v = static_cast<float>(v * 0.5 / loudest);
  int judged = 0;
  for (const PitchReading& r : Listen(x, recipe.sampleRate)) {
    if (r.seconds < pluck.pluckS + c.fromS) continue;
    ++judged;
    EXPECT_EQ(NoteName(NearestNoteOf(r.frequencyHz, 440.0).midi), NoteName(c.midi))
        << "at " << r.seconds << " s: " << r.frequencyHz << " Hz";
  }
  EXPECT_GT(judged, 20);
}

INSTANTIATE_TEST_SUITE_P(
    Timbres, Leaning,
    testing::Values(
        LeaningCase{"A4_with_a_body_resonance_near_A3", 69, Lean::kBodyResonance, 1.0},
        LeaningCase{"E2_odd_partials_dying_first_compressed", 40, Lean::kOddPartialsDying, 0.0},
        LeaningCase{"B0_slapped_its_loudest_partials_past_the_24th", 23, Lean::kHighPartials, 0.0},
        LeaningCase{"B0_stiff_through_the_roll_off", 23, Lean::kStiffHighPartials, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Two strings plucked together: a fifth's notes lie on the 2nd and 3rd harmonics of the note an
// octave under its lower one, a fourth's on the 3rd and 4th of one a twelfth or two octaves
// under, and that root's series explains them both. Its own partials (its 5th, its 7th) are
// not heard: every reading names one of the two strings, also where the lower string's own
// fundamental is lost (in a microphone's roll-off, E2's under B2's), and where the strings'
// partials fall so fast that the root's strong ones end before its missing 5th (muted strings).
struct TwoStringsCase {
  const char* name;
  int lower, upper;  // MIDI notes
  Timbre timbre;
  bool lowerFundamentalLost = false;
  std::vector<double> partialDb = {};  // Timbre::Listed
};

// A muted string's partials: 19 dB down by the 2nd, 35 by the 3rd.
const std::vector<double> MUTED = {0.0, -19.0, -35.0};

void PrintTo(const TwoStringsCase& c, std::ostream* out) { *out << c.name; }

class TwoStrings : public testing::TestWithParam<TwoStringsCase> {};

TEST_P(TwoStrings, ReadAsOneOfThem) {
  const TwoStringsCase& c = GetParam();
  PluckRecipe recipe;
  recipe.timbre = c.timbre;
  recipe.partialDb = c.partialDb;
  recipe.f0Hz = MidiHz(c.lower);
  PluckRecipe lost = recipe;
  lost.timbre = Timbre::Controlled;
  lost.fundamentalDb = -INFINITY;
  Pluck lower = MakePluck(c.lowerFundamentalLost ? lost : recipe);
  recipe.f0Hz = MidiHz(c.upper);
  recipe.seed = 2;
  Pluck upper = MakePluck(recipe);
  std::vector<float> x = lower.samples;
  for (size_t n = 0; n < x.size(); ++n) x[n] = 0.5f * (x[n] + upper.samples[n]);
  int judged = 0;
  for (const PitchReading& r : Listen(x, recipe.sampleRate)) {
    ++judged;
    std::string note = NoteName(NearestNoteOf(r.frequencyHz, 440.0).midi);
    EXPECT_TRUE(note == NoteName(c.lower) || note == NoteName(c.upper))
        << "at " << r.seconds << " s: " << r.frequencyHz << " Hz, " << note;
  }
  EXPECT_GT(judged, 20);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, TwoStrings,
    testing::Values(
        TwoStringsCase{"fifth_E2_B2", 40, 47, Timbre::Bright},
        TwoStringsCase{"fifth_E2_without_its_fundamental_B2", 40, 47, Timbre::Bright, true},
        TwoStringsCase{"fifth_A3_E4_weak_fundamentals", 57, 64, Timbre::WeakFundamental},
        TwoStringsCase{"fourth_A2_D3", 45, 50, Timbre::Bright},
        TwoStringsCase{"fourth_B3_E4", 59, 64, Timbre::Bright},
        TwoStringsCase{"fifth_D2_A2_weak_fundamentals", 38, 45, Timbre::WeakFundamental},
        TwoStringsCase{"fifth_A2_E3_partials_falling_fast", 45, 52, Timbre::Listed, false, MUTED}),
    [](const auto& info) { return std::string(info.param.name); });

// Strings struck together, a major triad (E2, B2 and G#3; A2, E3 and C#4): their root's series
// explains them all (E1's 2nd, 3rd and 5th harmonics), but its own partials (the 7th, the 11th)
// are not heard. No reading names that root, or any note but theirs; nor, for an open C chord
// whose partials fall 10 dB each (C3, E3, G3, C4 and E4, on C1's 4th, 5th, 6th, 8th and 10th),
// the octave under its lowest note, which with its fundamental lost would make two notes of
// them with E3.
TEST(Chords, NoReadingNamesTheirRoot) {
  struct Chord {
    std::vector<int> notes;
    std::vector<double> partialDb;  // Timbre::Listed, or Bright where empty
  };
  for (const Chord& chord : {Chord{{40, 47, 56}, {}}, Chord{{45, 52, 61}, {}},
                             Chord{{48, 52, 55, 60, 64}, {0, -10, -20, -30}}}) {
    const std::vector<int>& notes = chord.notes;
    std::vector<float> x;
    uint32_t seed = 1;
    for (int midi : notes) {
      PluckRecipe recipe;
      recipe.f0Hz = MidiHz(midi);
      recipe.seed = seed++;
      if (!chord.partialDb.empty()) {
        recipe.timbre = Timbre::Listed;
        recipe.partialDb = chord.partialDb;
      }
      Pluck pluck = MakePluck(recipe);
      x.resize(pluck.samples.size());
      for (size_t n = 0; n < x.size(); ++n) x[n] += pluck.samples[n] / notes.size();
    }
    for (const PitchReading& r : Listen(x, 48000.0)) {
      int midi = NearestNoteOf(r.frequencyHz, 440.0).midi;
      EXPECT_NE(std::find(notes.begin(), notes.end(), midi), notes.end())
          << NoteName(notes[0]) << " chord: " << NoteName(midi) << " at " << r.seconds << " s";
    }
  }
}

// A low string through a microphone's roll-off, with a lone tone beside it as loud as its
// partials at first, beating and fading faster than the string (a sampled jazz guitar's F#2
// holds one near 843 Hz): the tone is no second string, which would rise; the string is read
// throughout.
TEST(Engine, ALoneToneBesideTheNoteIsNoSecondString) {
  PluckRecipe recipe;
  recipe.f0Hz = MidiHz(42);
  recipe.timbre = Timbre::Listed;
  recipe.partialDb = {0, 0, -7, -7, -7, -30, -28, -25, -31};
  Pluck pluck = MakePluck(recipe);
  std::vector<float> x = pluck.samples;
  for (size_t n = 0; n < x.size(); ++n) {
    double t = n / recipe.sampleRate - pluck.pluckS;
    if (t < 0.0) continue;
    double beat = 1.0 + 0.6 * std::cos(2.0 * std::numbers::pi * 6.0 * t);
    x[n] += static_cast<float>(0.3 * std::exp(-t / 0.4) * beat *
                               std::sin(2.0 * std::numbers::pi * 844.0 * t));
  }
  int read = 0;
  for (const PitchReading& r : Listen(x, recipe.sampleRate)) {
    EXPECT_EQ(NoteName(NearestNoteOf(r.frequencyHz, 440.0).midi), "F#2") << "at " << r.seconds;
    ++read;
  }
  EXPECT_GT(read, 20);
}

// A decision on E4 and A4 held together, their partials on A2's 3rd, 4th, 6th, 8th, 9th and 12th
// harmonics, with a faint peak near A2 that is none of theirs: the body's ring, 30 dB under and
// 3.5 % sharp of where their partials put A2 (a sampled nylon's, 114 Hz). The two are told
// apart: the note is E4, the lower of them, and A2 no note with its fundamental heard.
TEST(NoteDecision, AFaintRingNearTheRootIsNoFundamental) {
  const double rate = 8000.0;
  const int length = 2000;
  const double e4 = MidiHz(64), a4 = MidiHz(69);
  SampleRing ring;
  for (int n = 0; n < length; ++n) {
    double t = n / rate, x = 0.0;
    for (int k = 1; k <= 4; ++k) {
      x += std::pow(0.5, k - 1) * std::sin(2.0 * std::numbers::pi * k * e4 * t + k);
      x += std::pow(0.5, k - 1) * std::sin(2.0 * std::numbers::pi * k * a4 * t + 2 * k);
    }
    x += 0.0316 * std::sin(2.0 * std::numbers::pi * 1.035 * a4 / 4.0 * t);
    ring.Push(static_cast<float>(0.1 * x));
  }
  NoteDecider decider = MakeNoteDecider(rate, length);
  NoteGuess guess = DecideNote(decider, ring, 0, length, INFINITY);
  EXPECT_NEAR(Cents(guess.frequencyHz, e4), 0.0, 20.0) << guess.frequencyHz << " Hz";
  EXPECT_TRUE(TwoNotesOnSeries(decider, a4 / 4.0));
}

// The background's level is a low percentile of a spectrum's bins, picked by counting their
// quarter octaves: every rank, against a sort, for values that crowd one quarter octave, cross
// from one to the next, span the whole range of a float, or are all the same.
TEST(NoteDecision, NthSmallestIsTheSortedValue) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> sets = {{0.0f}, {3.0f, 3.0f, 3.0f, 3.0f}, {0.0f, 0.0f, 1.0f}};
  std::vector<float> crowded, crossing, wide;
  for (int i = 0; i < 300; ++i) {
    crowded.push_back(1.0f + 0.1f * unit(random));
    crossing.push_back(1.6f + 0.2f * unit(random));  // 2^(3/4) = 1.68 lies between
    wide.push_back(std::pow(10.0f, -30.0f + 60.0f * unit(random)));
  }
  wide.push_back(0.0f);
  wide.push_back(INFINITY);
  sets.insert(sets.end(), {crowded, crossing, wide});
  std::vector<float> scratch;
  for (const std::vector<float>& values : sets) {
    std::vector<float> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (size_t index = 0; index < values.size(); ++index) {
      ASSERT_EQ(NthSmallest(values, index, scratch), sorted[index])
          << "rank " << index << " of " << values.size();
    }
  }
}

}  // namespace
