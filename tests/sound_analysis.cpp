// Finds the tones in a recording: where each starts and ends, its pitch, its peak and its steps.
#include "sound_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace {

// Even a 37 Hz sine at -6 dBFS has at most two silent samples at a zero crossing; a join of two
// tones has about twenty.
constexpr size_t kJoinRun = 6;
constexpr size_t kGapRun = 96;  // 2 ms
// A low tone can cross zero inside its fade-out, where the silence around the crossing looks like a
// join; what follows it up to the real join is shorter than this and belongs to the same tone.
constexpr size_t kShortestTone = 96;
constexpr size_t kFadeSamples = 240;

bool IsQuiet(int16_t s) { return std::abs(int{s}) <= kQuiet; }

double MeasurePitch(std::span<const int16_t> s, size_t from, size_t to) {
  // Rising zero crossings, placed between samples by linear interpolation.
  std::vector<double> crossings;
  for (size_t i = from + 1; i < to; ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      crossings.push_back(static_cast<double>(i - 1) + double(-s[i - 1]) / (s[i] - s[i - 1]));
    }
  }
  if (crossings.size() < 2) return 0;
  return (crossings.size() - 1) * kRecordingRate / (crossings.back() - crossings.front());
}

}  // namespace

double HeardTone::StepRatio() const {
  double clean = 2.0 * peak * std::sin(std::numbers::pi * frequencyHz / kRecordingRate);
  return clean > 0 ? steepestStep / clean : 0;
}

size_t FirstSound(std::span<const int16_t> samples) {
  auto it = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return !IsQuiet(s); });
  return static_cast<size_t>(it - samples.begin());
}

Recording Analyze(std::span<const int16_t> s) {
  // Spans of sound, first to last sounding sample, split at joins.
  struct Span {
    size_t first, last;
  };
  std::vector<Span> spans;
  for (size_t i = FirstSound(s); i < s.size();) {
    size_t last = i;
    size_t quiet = 0;
    size_t j = i;
    for (; j < s.size() && quiet < kJoinRun; ++j) {
      if (IsQuiet(s[j])) {
        ++quiet;
      } else {
        quiet = 0;
        last = j;
      }
    }
    bool fadeRest =
        !spans.empty() && last - i + 1 < kShortestTone && i - spans.back().last <= kGapRun;
    if (fadeRest) {
      spans.back().last = last;
    } else {
      spans.push_back({i, last});
    }
    i = j + FirstSound(s.subspan(j));
  }

  Recording result;
  for (const Span& span : spans) {
    HeardTone tone{};
    tone.start = span.first;
    tone.length = span.last - span.first + 1;
    size_t margin = std::min(kFadeSamples, tone.length / 4);
    tone.frequencyHz = MeasurePitch(s, span.first + margin, span.last + 1 - margin);
    // Steps into and out of the tone count too: a click at its very start or end.
    size_t from = span.first > 0 ? span.first - 1 : 0;
    size_t to = std::min(s.size() - 1, span.last + 1);
    for (size_t k = from; k <= to; ++k) {
      tone.peak = std::max(tone.peak, std::abs(int{s[k]}));
      if (k > from) tone.steepestStep = std::max(tone.steepestStep, std::abs(s[k] - s[k - 1]));
    }
    if (!result.tones.empty()) {
      const HeardTone& previous = result.tones.back();
      size_t gap = tone.start - (previous.start + previous.length);
      if (gap >= kGapRun) result.gapLengths.push_back(gap);
    }
    result.tones.push_back(tone);
  }
  return result;
}
