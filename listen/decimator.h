// The first stage of the pitch engine: the input low-passed and decimated to 8 to 16 kHz, enough
// for the partials that tell the pitch of notes up to 1500 Hz, and cheap to analyse.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct Decimator {
  double inputRate = 0.0;
  int decimationFactor = 1;
  double outputRate = 0.0;
  // A windowed sinc, its history kept twice in a row so that the newest taps are contiguous.
  std::vector<float> taps;
  std::vector<float> history;
  int historyAt = 0;
  uint64_t inputCount = 0;
  int sinceOutput = 0;  // input samples since the last output: inputCount % decimationFactor
};

// A decimator for input at `inputRate` (8 kHz to 192 kHz).
Decimator MakeDecimator(double inputRate);

// Filters `input` and appends every decimationFactor-th filtered sample to `output`.
void Decimate(Decimator& d, std::span<const float> input, std::vector<float>& output);

// `count` input samples were lost: the filter forgets what it held and its clock moves on.
void SkipDecimator(Decimator& d, uint64_t count);

// Blackman-Harris (4 terms), point k of a window `length` long.
double BlackmanHarris(int k, int length);
