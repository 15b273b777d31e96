// Decimation by a whole factor behind a windowed-sinc low-pass: passes up to 0.4 of the decimated
// rate and stops from 0.6 of it on, so that nothing the analysis uses folds back.
#include "decimator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {
constexpr double ANALYSIS_RATE_MIN_HZ = 8000.0;
constexpr int TAPS_PER_FACTOR = 40;
}  // namespace

double BlackmanHarris(int k, int length) {
  double x = length > 1 ? 2.0 * std::numbers::pi * k / (length - 1) : 0.0;
  return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

Decimator MakeDecimator(double inputRate) {
  Decimator d;
  d.inputRate = inputRate;
  d.decimationFactor = std::max(1, static_cast<int>(inputRate / ANALYSIS_RATE_MIN_HZ));
  d.outputRate = inputRate / d.decimationFactor;
  if (d.decimationFactor > 1) {
    int length = TAPS_PER_FACTOR * d.decimationFactor + 1;
    double cutoff = 0.5 / d.decimationFactor;  // cycles per input sample
    double sum = 0.0;
    d.taps.resize(length);
    for (int i = 0; i < length; ++i) {
      double x = i - 0.5 * (length - 1);
      double sinc = x == 0.0
                        ? 2.0 * cutoff
                        : std::sin(2.0 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
      d.taps[i] = static_cast<float>(sinc * BlackmanHarris(i, length));
      sum += d.taps[i];
    }
    for (float& tap : d.taps) tap = static_cast<float>(tap / sum);
    d.history.assign(2 * length, 0.0f);
  }
  return d;
}

void Decimate(Decimator& d, std::span<const float> input, std::vector<float>& output) {
  if (d.decimationFactor == 1) {
    d.inputCount += input.size();
    output.insert(output.end(), input.begin(), input.end());
    return;
  }
  int length = static_cast<int>(d.taps.size());
  for (float sample : input) {
    d.history[d.historyAt] = sample;
    d.history[d.historyAt + length] = sample;
    if (++d.historyAt == length) d.historyAt = 0;
    ++d.inputCount;
    if (++d.sinceOutput < d.decimationFactor) continue;
    d.sinceOutput = 0;
    // The oldest sample is at historyAt; the taps are symmetric, so their order does not matter.
    const float* x = &d.history[d.historyAt];
    float sums[8] = {};
    int i = 0;
    for (; i + 8 <= length; i += 8) {
      for (int j = 0; j < 8; ++j) sums[j] += d.taps[i + j] * x[i + j];
    }
    float out = 0.0f;
    for (; i < length; ++i) out += d.taps[i] * x[i];
    for (float s : sums) out += s;
    output.push_back(out);
  }
}

void SkipDecimator(Decimator& d, uint64_t count) {
  d.inputCount += count;
  d.sinceOutput = static_cast<int>(d.inputCount % d.decimationFactor);
  std::fill(d.history.begin(), d.history.end(), 0.0f);
}
