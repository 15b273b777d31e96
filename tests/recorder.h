// Records what the test sound server's sink plays, from the FIFO it writes (sound_server.sh).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How ALSA's "default" reaches the test server (SOUND_ROUTE): "pulseaudio" (PulseAudio's ALSA
// plugin and PulseAudio), "pipewire-alsa" (PipeWire's own ALSA plugin) or "pipewire-pulse"
// (PulseAudio's ALSA plugin and PipeWire's PulseAudio service). "pulseaudio" when not set.
std::string TestSoundRoute();

// Makes the sound server in `dir` (sound_server.sh) the one that the programs the test starts
// reach, through `route`.
void UseSoundServer(const std::string& dir, const std::string& route);

// The test sound server's folder, from SOUND_SERVER_DIR, made the server of the programs that the
// test starts, through TestSoundRoute(). Empty when SOUND_SERVER_DIR is not set.
std::string UseTestSoundServer();

class Recorder {
 public:
  // Records the sink of the server in `serverDir`.
  explicit Recorder(const std::string& serverDir);
  // Starts recording from now on and waits until data flows. False when nothing arrives.
  bool Start();
  // Samples recorded so far: the recording's clock.
  size_t SamplesSoFar();
  // When the sample came out of the sink: the sink writes each block as it plays it, so that is
  // the block's arrival plus the sample's place in it.
  std::chrono::steady_clock::time_point TimeOfSample(size_t index);
  std::vector<int16_t> Samples();
  std::vector<int16_t> Stop();
  // Whether the PipeWire test server's graph fell behind a cycle since Start(), as it logs it
  // ("client too slow", mostly for the test sink itself): the recording may then hold a gap of
  // the server's own.
  bool SinkFellBehind();
  ~Recorder();

 private:
  std::string fifo_;
  std::string serverLog_;
  size_t sinkStallsAtStart_ = 0;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::string bytes_;
  // Each read: when it arrived and the sample it began with.
  std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> arrivals_;
};
