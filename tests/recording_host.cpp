#include "recording_host.h"

#include <iostream>

#include "host.h"

std::vector<HostCall> HostCalls;

void PlayTone(uint32_t frequencyHz, uint32_t durationMs) {
  HostCalls.push_back({HostCall::kTone, frequencyHz, durationMs, std::cout.tellp()});
}

void ClearScreen() { HostCalls.push_back({HostCall::kClear, 0, 0, std::cout.tellp()}); }
