// Linux capture: the sound input through ALSA ("default" reaches PipeWire or PulseAudio through
// their ALSA plugins, or the sound card itself), read without blocking and waited for with poll.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "capture.h"

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// Room for a stall of the program this long before samples are lost.
constexpr unsigned kBufferUs = 250'000;
constexpr size_t kChunkFrames = 1024;

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

int Configure(snd_pcm_t* pcm, unsigned sampleRate, unsigned periodUs) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16);
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, 1);
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, sampleRate, 0);
  unsigned period = periodUs;
  unsigned buffer = kBufferUs;
  if (err >= 0) err = snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, nullptr);
  if (err >= 0) err = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, nullptr);
  if (err >= 0) err = snd_pcm_hw_params(pcm, hw);
  if (err < 0) return err;

  snd_pcm_uframes_t periodFrames = 0;
  snd_pcm_hw_params_get_period_size(hw, &periodFrames, nullptr);
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  err = snd_pcm_sw_params_current(pcm, sw);
  if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm, sw, periodFrames);
  if (err >= 0) err = snd_pcm_sw_params(pcm, sw);
  return err;
}

}  // namespace

struct CaptureStream {
  snd_pcm_t* pcm = nullptr;
  unsigned sampleRate = 0;
  std::vector<pollfd> pollFds;
  // Since when the stream has run and how much it gave: what an overrun lost is the difference.
  int64_t runningSinceNs = 0;
  uint64_t framesSince = 0;
  std::array<int16_t, kChunkFrames> chunk;
};

CaptureOpen OpenCapture(const std::string& device, unsigned sampleRate, unsigned periodUs) {
  static const bool quiet = [] {
    snd_lib_error_set_handler(IgnoreAlsaError);
    return true;
  }();
  (void)quiet;
  const std::string name = device.empty() ? "default" : device;
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err >= 0) err = Configure(pcm, sampleRate, periodUs);
  if (err >= 0) err = snd_pcm_start(pcm);
  int count = err >= 0 ? snd_pcm_poll_descriptors_count(pcm) : 0;
  if (err >= 0 && count <= 0) err = -EINVAL;
  if (err < 0) {
    if (pcm != nullptr) snd_pcm_close(pcm);
    return {nullptr, snd_strerror(err)};
  }
  auto* stream = new CaptureStream;
  stream->pcm = pcm;
  stream->sampleRate = sampleRate;
  stream->pollFds.resize(static_cast<size_t>(count));
  snd_pcm_poll_descriptors(pcm, stream->pollFds.data(), static_cast<unsigned>(count));
  stream->runningSinceNs = NowNs();
  return {stream, ""};
}

namespace {

// Starts the stream again after an overrun; how many frames were lost, about.
CaptureRead Overrun(CaptureStream& stream) {
  int64_t now = NowNs();
  double expected = double(now - stream.runningSinceNs) * stream.sampleRate / kNsPerSecond;
  uint64_t lost = expected > double(stream.framesSince)
                      ? static_cast<uint64_t>(expected - double(stream.framesSince))
                      : 0;
  if (snd_pcm_prepare(stream.pcm) < 0 || snd_pcm_start(stream.pcm) < 0) {
    return {CaptureStatus::kLost};
  }
  stream.runningSinceNs = now;
  stream.framesSince = 0;
  return {CaptureStatus::kOverrun, lost};
}

CaptureRead Failed(CaptureStream& stream, long err) {
  if (err == -EPIPE) return Overrun(stream);
  if (err == -ESTRPIPE) {
    // Suspended with the machine: what it slept through is lost.
    if (snd_pcm_resume(stream.pcm) < 0) return Overrun(stream);
    return {CaptureStatus::kNothing};
  }
  return {CaptureStatus::kLost};
}

}  // namespace

CaptureRead ReadCapture(CaptureStream& stream, std::span<float> samples, int timeoutMs) {
  size_t wanted = std::min(samples.size(), stream.chunk.size());
  snd_pcm_sframes_t got = snd_pcm_readi(stream.pcm, stream.chunk.data(), wanted);
  if (got == -EAGAIN) {
    // Nothing yet: sleep until the device has a block or the wait is over.
    int ready = poll(stream.pollFds.data(), stream.pollFds.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) return {CaptureStatus::kLost};
    if (ready <= 0) return {CaptureStatus::kNothing};
    unsigned short revents = 0;
    int err = snd_pcm_poll_descriptors_revents(
        stream.pcm, stream.pollFds.data(), static_cast<unsigned>(stream.pollFds.size()), &revents);
    if (err < 0) return Failed(stream, err);
    if (revents & (POLLERR | POLLNVAL | POLLHUP)) {
      snd_pcm_state_t state = snd_pcm_state(stream.pcm);
      if (state == SND_PCM_STATE_XRUN) return Overrun(stream);
      if (state == SND_PCM_STATE_SUSPENDED) return Failed(stream, -ESTRPIPE);
      // Anything else would wake every poll at once: take the stream as lost.
      return {CaptureStatus::kLost};
    }
    got = snd_pcm_readi(stream.pcm, stream.chunk.data(), wanted);
    if (got == -EAGAIN) return {CaptureStatus::kNothing};
  }
  if (got < 0) return Failed(stream, got);
  for (snd_pcm_sframes_t i = 0; i < got; ++i) samples[i] = stream.chunk[i] / 32768.0f;
  stream.framesSince += static_cast<uint64_t>(got);
  return {CaptureStatus::kSamples, static_cast<uint64_t>(got)};
}

void CloseCapture(CaptureStream* stream) {
  if (stream == nullptr) return;
  snd_pcm_close(stream->pcm);
  delete stream;
}
