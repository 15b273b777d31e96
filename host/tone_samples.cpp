// The samples of a tone: a sine with short fades, made in chunks, without a sound device.
#include "tone_samples.h"

#include <algorithm>
#include <cmath>
#include <numbers>

int16_t ToneSample(uint32_t frequencyHz, uint64_t totalFrames, uint64_t index) {
  if (index >= totalFrames) return 0;
  // The phase in whole-rate steps is exact in integers, so the pitch does not drift however long
  // the tone lasts: frequencyHz * index stays far below 2^64 for any tone of up to 2^32 ms.
  uint64_t step = (uint64_t{frequencyHz} * index) % TONE_SAMPLE_RATE;
  double value = std::sin(2.0 * std::numbers::pi * static_cast<double>(step) / TONE_SAMPLE_RATE);

  uint64_t fade = std::min(TONE_FADE_FRAMES, totalFrames / 2);
  uint64_t fromEdge = std::min(index, totalFrames - 1 - index);
  if (fromEdge < fade) {
    value *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(fromEdge) / fade);
  }
  return static_cast<int16_t>(std::lround(value * TONE_PEAK));
}

void FillToneChunk(uint32_t frequencyHz, uint64_t totalFrames, uint64_t firstIndex,
                   std::span<int16_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = ToneSample(frequencyHz, totalFrames, firstIndex + i);
  }
}
