#include "recorder.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

using namespace std::chrono_literals;

bool Recorder::Start() {
  parec_ = Spawn({"parec", "-d", "tap.monitor", "--raw", "--rate=48000", "--channels=1",
                  "--format=s16le", "--latency-msec=5"},
                 Output::kCapture);
  reader_ = std::thread([this] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(parec_.output, buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(mutex_);
      bytes_.append(buffer, static_cast<size_t>(n));
    }
  });
  for (int i = 0; i < 1000 && SamplesSoFar() == 0; ++i) std::this_thread::sleep_for(10ms);
  return SamplesSoFar() > 0;
}

size_t Recorder::SamplesSoFar() {
  std::lock_guard lock(mutex_);
  return bytes_.size() / 2;
}

std::vector<int16_t> Recorder::Samples() {
  std::lock_guard lock(mutex_);
  std::vector<int16_t> samples(bytes_.size() / 2);
  std::memcpy(samples.data(), bytes_.data(), samples.size() * 2);
  return samples;
}

std::vector<int16_t> Recorder::Stop() {
  if (reader_.joinable()) {
    kill(parec_.pid, SIGTERM);
    reader_.join();
    for (int fd : {parec_.input, parec_.output, parec_.errors}) close(fd);
    WaitExit(parec_, 5s);
  }
  return Samples();
}

Recorder::~Recorder() { Stop(); }
