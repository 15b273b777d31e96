// The live mode's gate for digital silence: see silence_gate.h.
#include "silence_gate.h"

#include <algorithm>

namespace {

// Longer than all the engine keeps of what it heard (its window of a quarter second, a note's
// attempt of 0.4 s) and than its background takes to settle on silence.
constexpr uint64_t kForgottenAfterFrames = 48'000;

}  // namespace

void FeedThroughGate(SilenceGate& gate, PitchEngine& engine, std::span<const float> samples,
                     std::vector<PitchReading>& readings) {
  bool silent = std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; });
  if (silent && gate.silentFed >= kForgottenAfterFrames) {
    SkipPitchEngine(engine, samples.size());
    gate.skipped += samples.size();
    return;
  }
  FeedPitchEngine(engine, samples, readings);
  gate.silentFed = silent ? gate.silentFed + samples.size() : 0;
}
