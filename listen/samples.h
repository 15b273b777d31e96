// Samples that are not numbers (NaN or infinite), as a faulty export or a faulty driver leaves
// them: bad input that would stop the pitch engine's readings for good. Both modes read them as
// silence.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

// Replaces every sample that is not a finite number by silence; how many there were.
inline size_t SilenceNonFinite(std::span<float> samples) {
  size_t count = 0;
  for (float& sample : samples) {
    if (!std::isfinite(sample)) {
      sample = 0.0f;
      ++count;
    }
  }
  return count;
}
