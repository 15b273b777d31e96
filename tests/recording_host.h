// A host that records what the logic asks of it, linked into the logic's tests in place of a
// platform's host.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

struct HostCall {
  enum Kind { kTone, kClear } kind;
  uint32_t frequencyHz;
  uint32_t durationMs;
  // How much text had been written to std::cout when the call was made.
  std::streamoff outputAt;
};

extern std::vector<HostCall> HostCalls;
