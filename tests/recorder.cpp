// Records what the test sound server's sink plays, from its FIFO, on a thread of its own.
#include "recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace std::chrono_literals;

// Points the programs a test starts at its sound server through environment variables, then
// captures the sink's FIFO as 16-bit mono samples. Start() notes the log's stall count, drains the
// FIFO and launches a reader thread that appends bytes and arrival times under mutex_; the
// accessors take the same lock. Stop() joins that thread before closing the descriptor, and the
// destructor calls it again without effect. stopping_ is never reset, so a Recorder serves one
// recording.
std::string TestSoundRoute() {
  const char* route = std::getenv("SOUND_ROUTE");
  return route != nullptr ? route : "pulseaudio";
}

void UseSoundServer(const std::string& dir, const std::string& route) {
  if (route == "pipewire-alsa") {
    // PulseAudio's ALSA set-up takes "default" whenever a PulseAudio server answers: none does.
    setenv("PULSE_SERVER", "unix:/nonexistent/guitar-tuner/native", 1);
    setenv("ALSA_CONFIG_PATH", (dir + "/alsa.conf").c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);
  } else {
    setenv("PULSE_SERVER", ("unix:" + dir + "/pulse/native").c_str(), 1);
    // Cleared so that an earlier "pipewire-alsa" choice in this process does not leak into this
    // route.
    unsetenv("ALSA_CONFIG_PATH");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
  }
}

std::string UseTestSoundServer() {
  const char* dir = std::getenv("SOUND_SERVER_DIR");
  if (dir == nullptr) return "";
  UseSoundServer(dir, TestSoundRoute());
  return dir;
}

namespace {

size_t SinkStalls(const std::string& serverLog) {
  std::ifstream log(serverLog);
  size_t stalls = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("client too slow") != std::string::npos) ++stalls;
  }
  return stalls;
}

}  // namespace

Recorder::Recorder(const std::string& serverDir)
    : fifo_(serverDir + "/sink.fifo"), serverLog_(serverDir + "/pipewire.log") {}

bool Recorder::SinkFellBehind() { return SinkStalls(serverLog_) > sinkStallsAtStart_; }

bool Recorder::Start() {
  // The log may already hold stalls from earlier recordings, so SinkFellBehind() compares against
  // this count.
  sinkStallsAtStart_ = SinkStalls(serverLog_);
  fd_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  // What the sink wrote while nobody listened is thrown away: the recording starts now. The sink
  // writes whole samples, so an odd count means the last one is split.
  char buffer[65536];
  size_t drained = 0;
  ssize_t n;
  while ((n = read(fd_, buffer, sizeof buffer)) > 0) drained += static_cast<size_t>(n);
  // After 4097 drained bytes, for example, the next byte is the second half of a sample; reading
  // it alone realigns the recording.
  if (drained % 2 == 1) {
    pollfd ready{fd_, POLLIN, 0};
    while (poll(&ready, 1, 1000) == 1 && read(fd_, buffer, 1) != 1) {
    }
  }
  reader_ = std::thread([this] {
    char chunk[16384];
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice stopping_ while the sink is quiet, so Stop() does not
      // hang in join().
      if (poll(&ready, 1, 20) != 1) continue;
      ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got <= 0) continue;
      auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      // Taken before the append, so it is the index of this block's first sample.
      arrivals_.emplace_back(now, bytes_.size() / 2);
      bytes_.append(chunk, static_cast<size_t>(got));
    }
  });
  for (int i = 0; i < 500 && SamplesSoFar() == 0; ++i) std::this_thread::sleep_for(2ms);
  return SamplesSoFar() > 0;
}

size_t Recorder::SamplesSoFar() {
  std::lock_guard lock(mutex_);
  return bytes_.size() / 2;
}

std::chrono::steady_clock::time_point Recorder::TimeOfSample(size_t index) {
  std::lock_guard lock(mutex_);
  if (arrivals_.empty()) return std::chrono::steady_clock::now();
  auto arrival = arrivals_.begin();
  // Finds the last block starting at or before `index`. With blocks at 0 and 480, sample 720 is
  // the second arrival plus 240 / 48000 s, or 5 ms.
  for (auto it = arrivals_.begin(); it != arrivals_.end() && it->second <= index; ++it)
    arrival = it;
  auto offset = std::chrono::duration<double>((index - arrival->second) / 48000.0);
  return arrival->first + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset);
}

std::vector<int16_t> Recorder::Samples() {
  std::lock_guard lock(mutex_);
  // Halving drops a trailing odd byte, half of a sample still arriving.
  std::vector<int16_t> samples(bytes_.size() / 2);
  std::memcpy(samples.data(), bytes_.data(), samples.size() * 2);
  return samples;
}

std::vector<int16_t> Recorder::Stop() {
  if (reader_.joinable()) {
    stopping_ = true;
    reader_.join();
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  return Samples();
}

Recorder::~Recorder() { Stop(); }
