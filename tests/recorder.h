// Records what the test sound server's sink plays ("tap.monitor", PULSE_SERVER), with parec.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

class Recorder {
 public:
  // Starts recording and waits until data flows: parec can take a second before its first data.
  // False when nothing arrives.
  bool Start();
  // Samples delivered so far: the recording's clock.
  size_t SamplesSoFar();
  std::vector<int16_t> Samples();
  std::vector<int16_t> Stop();
  ~Recorder();

 private:
  Child parec_;
  std::thread reader_;
  std::mutex mutex_;
  std::string bytes_;
};
