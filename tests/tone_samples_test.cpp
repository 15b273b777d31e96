// The samples of a tone, made without a sound device.
#include "tone_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace {

std::vector<int16_t> WholeTone(uint32_t frequencyHz, uint32_t durationMs) {
  std::vector<int16_t> samples(ToneFrames(durationMs));
  FillToneChunk(frequencyHz, samples.size(), 0, samples);
  return samples;
}

int MaxStep(const std::vector<int16_t>& samples, size_t from, size_t to) {
  int steepest = 0;
  for (size_t i = from + 1; i < to; ++i)
    steepest = std::max(steepest, std::abs(samples[i] - samples[i - 1]));
  return steepest;
}

TEST(ToneSamples, LengthInFrames) {
  EXPECT_EQ(ToneFrames(0), 0u);
  EXPECT_EQ(ToneFrames(1), 48u);
  EXPECT_EQ(ToneFrames(400), 19200u);
  EXPECT_EQ(ToneFrames(4294967295u), 4294967295ull * 48);
}

class EveryPitch : public testing::TestWithParam<uint32_t> {};

TEST_P(EveryPitch, SineAtMinusSixDecibelsBetweenTheFades) {
  uint32_t f = GetParam();
  std::vector<int16_t> tone = WholeTone(f, 1000);
  int peak = 0;
  for (size_t i = TONE_FADE_FRAMES; i < tone.size() - TONE_FADE_FRAMES; ++i) {
    double ideal = TONE_PEAK * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / 48000);
    ASSERT_NEAR(tone[i], ideal, 1.0) << "sample " << i;
    peak = std::max(peak, std::abs(int{tone[i]}));
  }
  // Lower tones may not reach a crest between the fades.
  if (f >= 100) {
    EXPECT_GE(peak, 16300);
  }
  EXPECT_LE(peak, 16384);
}

TEST_P(EveryPitch, FadesStartAndEndAtZeroWithoutASteeperStep) {
  uint32_t f = GetParam();
  std::vector<int16_t> tone = WholeTone(f, 100);
  EXPECT_EQ(tone.front(), 0);
  EXPECT_EQ(tone.back(), 0);
  // No click: no step steeper than a clean sine's, or than the fade's own ramp where that is
  // steeper (the lowest tones, whose period is far longer than the fade).
  int clean = MaxStep(tone, TONE_FADE_FRAMES, tone.size() - TONE_FADE_FRAMES);
  double ramp = std::numbers::pi * TONE_PEAK / (2 * TONE_FADE_FRAMES);
  double allowed = std::max(1.3 * clean, ramp + 1);
  EXPECT_LE(MaxStep(tone, 0, TONE_FADE_FRAMES + 1), allowed);
  EXPECT_LE(MaxStep(tone, tone.size() - TONE_FADE_FRAMES - 1, tone.size()), allowed);
  // The fade-out's envelope stays under the sine's peak and falls to nothing.
  for (size_t i = tone.size() - 24; i < tone.size(); ++i) EXPECT_LE(std::abs(tone[i]), 1700) << i;
}

TEST_P(EveryPitch, PitchDoesNotDriftInTheLongestTone) {
  // Whole seconds later the sine is at the same phase: a drift of 0.001 Hz would show here.
  uint32_t f = GetParam();
  uint64_t total = ToneFrames(4294967295u);
  uint64_t late = (total / 2 / TONE_SAMPLE_RATE) * TONE_SAMPLE_RATE;
  for (uint64_t i = 1000; i < 1100; ++i) {
    ASSERT_EQ(ToneSample(f, total, late + i), ToneSample(f, total, TONE_SAMPLE_RATE + i));
  }
}

INSTANTIATE_TEST_SUITE_P(Notes, EveryPitch,
                         testing::Values(37u, 82u, 110u, 330u, 440u, 1000u, 2037u));

TEST(ToneSamples, ChunksJoinIntoTheWholeTone) {
  std::vector<int16_t> whole = WholeTone(440, 50);
  for (size_t chunkSize : {1u, 7u, 240u, 1000u}) {
    std::vector<int16_t> joined;
    std::vector<int16_t> chunk(chunkSize);
    for (uint64_t first = 0; first < whole.size(); first += chunkSize) {
      FillToneChunk(440, whole.size(), first, chunk);
      joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    joined.resize(whole.size() + chunkSize, 1);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), joined.begin())) << chunkSize;
    // Past the end of the tone a chunk holds silence.
    size_t tail = (chunkSize - whole.size() % chunkSize) % chunkSize;
    EXPECT_TRUE(std::all_of(joined.begin() + whole.size(), joined.begin() + whole.size() + tail,
                            [](int16_t s) { return s == 0; }))
        << chunkSize;
  }
}

TEST(ToneSamples, TonesShorterThanTwoFadesStillStartAndEndAtZero) {
  for (uint32_t ms : {1u, 3u, 9u}) {
    std::vector<int16_t> tone = WholeTone(1000, ms);
    EXPECT_EQ(tone.front(), 0) << ms;
    EXPECT_EQ(tone.back(), 0) << ms;
    EXPECT_GT(*std::max_element(tone.begin(), tone.end()), 0) << ms;
  }
  EXPECT_EQ(ToneSample(440, 1, 0), 0);
  EXPECT_EQ(ToneSample(440, 0, 0), 0);
}

}  // namespace
