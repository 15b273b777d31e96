// guitar-listen's reading lines (SECONDS NOTE HZ CENTS string=N:NOTE) read back, for the tests and
// the benchmarks.
#pragma once

#include <string>
#include <vector>

struct Reading {
  double seconds = 0;
  std::string note;  // "E2", "C#4"
  double hz = 0;
  double cents = 0;
  std::string string;  // "6:E2", empty when the line names no string
};

// The readings in `out`, one a line. Lines that are not readings are left out, and appended
// (with their line end) to `bad` when it is given.
std::vector<Reading> ParseReadings(const std::string& out, std::string* bad = nullptr);
