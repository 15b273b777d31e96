// Linux capture: the sound input through ALSA ("default" reaches PipeWire or PulseAudio through
// their ALSA plugins, or the sound card itself), read without blocking and waited for with poll, or
// by the clock where the device's descriptor says it is ready when it is not.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "alsa_common.h"
#include "capture.h"

namespace {

// Room for a stall of the program this long before the device loses samples.
constexpr unsigned kBufferUs = 250'000;
constexpr size_t kChunkFrames = 1024;
// Further behind the clock than this, the program has fallen behind: a sound server buffered
// while it stood still (and gives it all now, or, through the PulseAudio plugin, at times
// nothing more at all). The stream is to start afresh so that the readings follow the sound as it
// is.
constexpr int64_t kBehindNs = 200'000'000;

// The frames of a block of `periodUs` (the stream's avail_min), or an error. The device's period
// is half a block: PulseAudio's plugin has the server send fragments of a period, and shorter
// fragments bring a pluck in sooner (some 10 ms of latency on the PulseAudio test sink); the
// program still wakes once a block.
snd_pcm_sframes_t Configure(snd_pcm_t* pcm, unsigned sampleRate, unsigned periodUs) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16);
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, 1);
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, sampleRate, 0);
  unsigned period = periodUs / 2;
  unsigned buffer = kBufferUs;
  if (err >= 0) err = snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, nullptr);
  if (err >= 0) err = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, nullptr);
  if (err >= 0) err = snd_pcm_hw_params(pcm, hw);
  if (err < 0) return err;

  snd_pcm_uframes_t periodFrames = 0;
  snd_pcm_hw_params_get_period_size(hw, &periodFrames, nullptr);
  snd_pcm_uframes_t blockFrames =
      std::max<snd_pcm_uframes_t>(periodFrames, NsToFrames(periodUs * 1000LL, sampleRate));
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  err = snd_pcm_sw_params_current(pcm, sw);
  if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm, sw, blockFrames);
  if (err >= 0) err = snd_pcm_sw_params(pcm, sw);
  return err < 0 ? err : static_cast<snd_pcm_sframes_t>(blockFrames);
}

}  // namespace

struct CaptureStream {
  std::string device;
  unsigned sampleRate = 0;
  unsigned periodUs = 0;
  snd_pcm_t* pcm = nullptr;
  std::vector<pollfd> pollFds;
  snd_pcm_uframes_t blockFrames = 0;
  // False once the descriptors woke the program with nothing to read, until samples come in.
  // PipeWire's ALSA plugin (0.3.65) keeps its descriptor ready from the moment a block is there
  // until its own thread's next cycle ends short of a block, which never happens while every cycle
  // brings a block or more: after a read the descriptor stays ready, and waiting on it would spin.
  bool pollWakes = true;
  // The clock of what came in: when the stream would have started had it given every sample in
  // time, and how many it gave. How far behind the program is, is the difference from now.
  int64_t startedNs = 0;
  uint64_t frames = 0;
  std::array<int16_t, kChunkFrames> chunk;
};

namespace {

int Open(CaptureStream& stream) {
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, stream.device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  snd_pcm_sframes_t block = err >= 0 ? Configure(pcm, stream.sampleRate, stream.periodUs) : err;
  if (block < 0) err = static_cast<int>(block);
  if (err >= 0) err = snd_pcm_start(pcm);
  int count = err >= 0 ? snd_pcm_poll_descriptors_count(pcm) : 0;
  if (err >= 0 && count <= 0) err = -EINVAL;
  if (err < 0) {
    if (pcm != nullptr) snd_pcm_close(pcm);
    return err;
  }
  stream.pcm = pcm;
  stream.blockFrames = static_cast<snd_pcm_uframes_t>(std::max<snd_pcm_sframes_t>(block, 1));
  stream.pollWakes = true;
  stream.pollFds.resize(static_cast<size_t>(count));
  snd_pcm_poll_descriptors(pcm, stream.pollFds.data(), static_cast<unsigned>(count));
  stream.startedNs = NowNs();
  stream.frames = 0;
  return 0;
}

int64_t BehindNs(const CaptureStream& stream, int64_t now) {
  return StreamBehindNs(now, stream.startedNs, stream.frames, stream.sampleRate);
}

// The stream is to be opened afresh (not prepared again: that waits on the sound server, and the
// PulseAudio plugin's stream can stay silent after a stall of the program however it is
// restarted); about how many samples were lost.
CaptureRead Overrun(const CaptureStream& stream, uint64_t alsoLost) {
  uint64_t lost = NsToFrames(BehindNs(stream, NowNs()), stream.sampleRate);
  return {CaptureStatus::kOverrun, lost + alsoLost};
}

CaptureRead Failed(CaptureStream& stream, long err) {
  if (err == -EPIPE) return Overrun(stream, 0);
  if (err == -ESTRPIPE) {
    // Suspended with the machine: what it slept through is lost.
    if (snd_pcm_resume(stream.pcm) < 0) return Overrun(stream, 0);
    return {CaptureStatus::kNothing};
  }
  return {CaptureStatus::kLost};
}

// Sleeps until a block may have come in, at most `timeoutMs`: nothing when it is time to read,
// else kNothing (the wait is over, or a signal came) or what became of the stream. A wake-up
// brings samples or an event: on descriptors that cannot say when a block is there (pollWakes
// false), the program sleeps for as long as the samples missing to a block take to come.
std::optional<CaptureRead> WaitForBlock(CaptureStream& stream, int timeoutMs) {
  if (stream.pollWakes) {
    int ready = poll(stream.pollFds.data(), stream.pollFds.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) return CaptureRead{CaptureStatus::kLost};
    if (ready <= 0) return CaptureRead{CaptureStatus::kNothing};
    unsigned short revents = 0;
    int err = snd_pcm_poll_descriptors_revents(
        stream.pcm, stream.pollFds.data(), static_cast<unsigned>(stream.pollFds.size()), &revents);
    if (err < 0) return Failed(stream, err);
    if (revents & (POLLERR | POLLNVAL | POLLHUP)) {
      snd_pcm_state_t state = snd_pcm_state(stream.pcm);
      if (state == SND_PCM_STATE_XRUN) return Failed(stream, -EPIPE);
      if (state == SND_PCM_STATE_SUSPENDED) return Failed(stream, -ESTRPIPE);
      // Anything else would wake every poll at once: take the stream as lost.
      return CaptureRead{CaptureStatus::kLost};
    }
    if (revents & POLLIN) return std::nullopt;
    // Ready, yet nothing to read: this descriptor cannot be waited on until samples come.
    stream.pollWakes = false;
  }
  snd_pcm_sframes_t avail = snd_pcm_avail_update(stream.pcm);
  if (avail < 0) return Failed(stream, avail);
  snd_pcm_uframes_t missing =
      stream.blockFrames > snd_pcm_uframes_t(avail) ? stream.blockFrames - avail : 1;
  int64_t ns =
      std::min<int64_t>(FramesToNs(missing, stream.sampleRate), int64_t{timeoutMs} * 1'000'000);
  timespec sleep{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
  // Ended early by a signal: the caller sees it at once.
  if (ppoll(nullptr, 0, &sleep, nullptr) < 0) return CaptureRead{CaptureStatus::kNothing};
  return std::nullopt;
}

}  // namespace

CaptureOpen OpenCapture(const std::string& device, unsigned sampleRate, unsigned periodUs) {
  KeepAlsaQuiet();
  auto* stream = new CaptureStream;
  stream->device = device.empty() ? "default" : device;
  stream->sampleRate = sampleRate;
  stream->periodUs = periodUs;
  int err = Open(*stream);
  if (err < 0) {
    delete stream;
    return {nullptr, snd_strerror(err)};
  }
  return {stream, ""};
}

CaptureRead ReadCapture(CaptureStream& stream, std::span<float> samples, int timeoutMs) {
  size_t wanted = std::min(samples.size(), stream.chunk.size());
  snd_pcm_sframes_t got = snd_pcm_readi(stream.pcm, stream.chunk.data(), wanted);
  if (got == -EAGAIN) {
    int64_t now = NowNs();
    if (stream.frames > 0 && BehindNs(stream, now) > kBehindNs) return Overrun(stream, 0);
    // Caught up: the clock of what came in starts from here again, so that the clocks of the
    // device and of this machine cannot drift apart.
    if (stream.frames > 0) {
      stream.startedNs = now - FramesToNs(stream.frames, stream.sampleRate);
    }
    if (std::optional<CaptureRead> waited = WaitForBlock(stream, timeoutMs)) return *waited;
    got = snd_pcm_readi(stream.pcm, stream.chunk.data(), wanted);
    if (got == -EAGAIN) {
      // Woken with nothing to read: the clock says when to look again.
      stream.pollWakes = false;
      return {CaptureStatus::kNothing};
    }
  }
  if (got < 0) return Failed(stream, got);
  stream.frames += static_cast<uint64_t>(got);
  stream.pollWakes = true;
  // A backlog given all at once after a stall: old, so dropped with what else is waiting.
  if (BehindNs(stream, NowNs()) > kBehindNs) return Overrun(stream, static_cast<uint64_t>(got));
  for (snd_pcm_sframes_t i = 0; i < got; ++i) samples[i] = stream.chunk[i] / 32768.0f;
  return {CaptureStatus::kSamples, static_cast<uint64_t>(got)};
}

void CloseCapture(CaptureStream* stream) {
  if (stream == nullptr) return;
  if (stream->pcm != nullptr) snd_pcm_close(stream->pcm);
  delete stream;
}
