// A host that records what the logic asks of it, linked into the logic's tests in place of a
// platform's host.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

struct HostCall {
  enum Kind { kTone, kClear } kind;
  uint32_t frequencyHz;
  uint32_t durationMs;
  // How much text had been written to std::cout when the call was made.
  std::streamoff outputAt;
};

extern std::vector<HostCall> HostCalls;

// Runs the program's start-up and command loop on `input` with this host, as the entry point does,
// and returns what it wrote. HostCalls then holds its calls; `unread`, when given, receives the
// input it never consumed.
std::string RunTunerOn(const std::string& input, std::string* unread = nullptr);
