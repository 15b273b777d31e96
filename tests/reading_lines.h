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

// A strum reading line: "2.350 strum 6:E2:-3.2 5:A2:+0.4 4:D3:- ...", each string of the tuning
// from the lowest (numbered as players do, 1 the highest) with its offset in cents from its note,
// or "-" where it is not ringing.
struct StrumStringReading {
  int number = 0;
  std::string note;  // the string's note: "E2"
  bool ringing = false;
  double cents = 0;  // where ringing
};
struct StrumReading {
  double seconds = 0;
  std::vector<StrumStringReading> strings;  // as the line gives them, lowest first
};

// The strum readings in `out`. Lines that begin as a strum reading but stray from its format are
// appended (with their line end) to `bad` when it is given; other lines are left out.
std::vector<StrumReading> ParseStrumReadings(const std::string& out, std::string* bad = nullptr);
