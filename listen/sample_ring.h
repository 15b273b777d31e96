// The decimated input the engine's parts read from: the newest RING_SIZE samples, counted from the
// first one fed.
#pragma once

#include <cstdint>
#include <vector>

struct SampleRing {
  static constexpr int SIZE = 8192;  // over 0.5 s at the highest analysis rate
  std::vector<float> data = std::vector<float>(SIZE, 0.0f);
  int64_t produced = 0;  // samples so far: the engine's clock

  float At(int64_t index) const { return data[index & (SIZE - 1)]; }
  void Push(float sample) { data[produced++ & (SIZE - 1)] = sample; }
};
