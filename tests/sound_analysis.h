// Measures what a recording of the tuner holds: its tones, the gaps between them, and clicks.
// The recording is 16-bit mono at 48 kHz.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

inline constexpr double kRecordingRate = 48000.0;

struct HeardTone {
  size_t start;        // first sounding sample
  size_t length;       // sounding samples, the near-silent ends of its fades left out
  double frequencyHz;  // from the zero crossings between its fades
  int peak;            // largest sample value, by magnitude
  int steepestStep;    // largest sample-to-sample step, its joins to its neighbours included

  double StartMs() const { return start / kRecordingRate * 1000; }
  double LengthMs() const { return length / kRecordingRate * 1000; }
  // The steepest step relative to that of a clean sine of the same pitch and peak: above 1, a
  // click.
  double StepRatio() const;
};

struct Recording {
  std::vector<HeardTone> tones;
  // Silent stretches of 2 ms or more between the first tone's start and the last tone's end.
  std::vector<size_t> gapLengths;
};

// Samples of at most this magnitude count as silence.
inline constexpr int kQuiet = 64;

// Splits the recording into tones at every run of silence that is longer than a sine's own zero
// crossing can be (tones join through their fades, which pass through silence).
Recording Analyze(std::span<const int16_t> samples);

// Index of the first sample that is not silence, or samples.size().
size_t FirstSound(std::span<const int16_t> samples);
