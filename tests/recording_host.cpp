// A host that plays and clears nothing and records every call, for the logic's tests.
#include "recording_host.h"

#include <iostream>
#include <iterator>
#include <sstream>

#include "host.h"
#include "tuner.h"

// Logs tone and clear calls in HostCalls, each with the output position reached, while RunTunerOn
// swaps string buffers into std::cin and std::cout around one run.
std::vector<HostCall> HostCalls;

void StartSound() {}

int StopSound(int status) { return status; }

void PlayTone(uint32_t frequencyHz, uint32_t durationMs) {
  HostCalls.push_back({HostCall::kTone, frequencyHz, durationMs, std::cout.tellp()});
}

void ClearScreen() { HostCalls.push_back({HostCall::kClear, 0, 0, std::cout.tellp()}); }

std::string RunTunerOn(const std::string& input, std::string* unread) {
  std::istringstream in(input);
  std::ostringstream out;
  std::streambuf* savedIn = std::cin.rdbuf(in.rdbuf());
  std::streambuf* savedOut = std::cout.rdbuf(out.rdbuf());
  std::cin.clear();
  std::cout.clear();
  HostCalls.clear();

  // Reset because an interval set by an earlier run's input would otherwise carry over.
  ToneInterval = DEFAULT_TONE_INTERVAL_MS;
  ShowHelpScreen();
  RunCommandLoop();

  // `in` and `out` die with this function, so the global streams must get their own buffers back
  // first.
  std::cin.rdbuf(savedIn);
  std::cout.rdbuf(savedOut);
  std::cin.clear();
  if (unread != nullptr) {
    in.clear();
    unread->assign(std::istreambuf_iterator<char>(in), {});
  }
  return out.str();
}
