// The live mode's gate for digital silence: plucks with silence between them read exactly as
// when every zero is fed to the engine, and the silence is skipped.
#include "silence_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pitch.h"
#include "pluck.h"

namespace {

constexpr double kRateHz = 48000;

struct GateCase {
  const char* name;
  double leadSilenceS;  // digital silence before the first pluck
  int firstMidi;
  double noiseDb;  // the first pluck's noise and hum, from its own start
  double gapS;     // digital silence between the plucks
  int secondMidi;
  size_t blockFrames;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class SilenceGateTest : public testing::TestWithParam<GateCase> {};

std::vector<float> Input(const GateCase& c) {
  std::vector<float> input(static_cast<size_t>(c.leadSilenceS * kRateHz), 0.0f);
  PluckRecipe first;
  first.f0Hz = MidiHz(c.firstMidi);
  first.leadS = 0.3;
  first.noteS = 1.5;
  first.noiseDb = c.noiseDb;
  first.humDb = c.noiseDb;
  std::vector<float> note = MakePluck(first).samples;
  input.insert(input.end(), note.begin(), note.end());
  input.resize(input.size() + static_cast<size_t>(c.gapS * kRateHz), 0.0f);
  PluckRecipe second;
  second.f0Hz = MidiHz(c.secondMidi) * 1.004;
  second.leadS = 0;
  second.noteS = 1.5;
  note = MakePluck(second).samples;
  input.insert(input.end(), note.begin(), note.end());
  input.resize(input.size() + static_cast<size_t>(kRateHz), 0.0f);
  return input;
}

TEST_P(SilenceGateTest, ReadsAsIfEveryZeroWereFed) {
  const GateCase& c = GetParam();
  std::vector<float> input = Input(c);
  PitchEnginePtr fed = MakePitchEngine(kRateHz);
  PitchEnginePtr gated = MakePitchEngine(kRateHz);
  SilenceGate gate;
  std::vector<PitchReading> fedReadings, gatedReadings;
  for (size_t at = 0; at < input.size(); at += c.blockFrames) {
    std::span<const float> block(input.data() + at, std::min(c.blockFrames, input.size() - at));
    FeedPitchEngine(*fed, block, fedReadings);
    FeedThroughGate(gate, *gated, block, gatedReadings);
  }
  ASSERT_GT(fedReadings.size(), 40u) << c.name << ": the plucks were not read";
  ASSERT_EQ(gatedReadings.size(), fedReadings.size()) << c.name;
  for (size_t i = 0; i < fedReadings.size(); ++i) {
    EXPECT_EQ(gatedReadings[i].seconds, fedReadings[i].seconds) << c.name << ": reading " << i;
    EXPECT_EQ(gatedReadings[i].frequencyHz, fedReadings[i].frequencyHz)
        << c.name << ": reading " << i << " at " << fedReadings[i].seconds << " s";
  }
  // All the silence but the first second of each stretch, less a block at its edges.
  double silenceS = std::max(c.leadSilenceS - 1, 0.0) + std::max(c.gapS - 1, 0.0);
  EXPECT_GE(gate.skipped / kRateHz, silenceS - 0.05) << c.name << ": silence fed, not skipped";
}

INSTANTIATE_TEST_SUITE_P(
    Live, SilenceGateTest,
    testing::Values(GateCase{"E2_after_silence", 2.5, 40, -INFINITY, 0.0, 45, 480},
                    GateCase{"A2_silence_A2", 0.0, 45, -INFINITY, 3.0, 45, 480},
                    GateCase{"noisy_G3_silence_E4", 0.5, 55, -40, 2.0, 64, 480},
                    GateCase{"D2_silence_B3_odd_blocks", 1.5, 38, -INFINITY, 2.5, 59, 441},
                    GateCase{"B0_a_gap_too_short_to_skip", 0.0, 23, -INFINITY, 0.8, 28, 960}),
    [](const testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

}  // namespace
