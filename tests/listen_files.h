// Small helpers for the listener's corpus: reading lines parsed back, sound files written and read.
// Kept apart so that they fold easily into the tests' shared helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One line of `guitar-listen --input`: "1.250 E2 82.389 -0.38 string=6:E2".
struct ListenReading {
  double seconds;
  std::string note;
  double hz;
  double cents;
};
// Lines not in the format are appended to `bad` (when given), each with its line end.
std::vector<ListenReading> ParseReadingLines(const std::string& out, std::string* bad = nullptr);

// 16-bit PCM WAV, mono. Samples are rounded as they are; dither is the caller's.
bool WriteWav16(const std::string& path, const std::vector<float>& samples, int rate);
// Mono samples of any file libsndfile reads, channels averaged; empty when it cannot be read.
std::vector<float> ReadMono(const std::string& path, int* rate = nullptr);
