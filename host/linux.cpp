// Linux host: tones through ALSA's "default" device (which reaches PipeWire or PulseAudio through
// their ALSA plugins, or the sound card itself), and screen clearing through terminfo.
#include <alsa/asoundlib.h>
#include <curses.h>
#include <fcntl.h>
#include <signal.h>
#include <term.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host.h"
#include "tone_samples.h"

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// Small enough that a key is heard at once, large enough for a busy sound server.
constexpr unsigned kBufferUs = 40'000;
constexpr snd_pcm_uframes_t kChunkFrames = ToneFrames(5);
// PlayTone returns with this much of its tone still queued, so the next tone joins without a gap.
constexpr snd_pcm_sframes_t kQueuedAtReturn = ToneFrames(15);
// Every stream starts on a little silence, so that a device or server that is slow to start loses
// silence rather than the start of a tone's fade-in (a click). More would delay every key.
constexpr snd_pcm_uframes_t kLeadInFrames = ToneFrames(5);
constexpr int64_t kReopenIntervalNs = kNsPerSecond;

struct SoundOutput {
  snd_pcm_t* pcm = nullptr;
  bool attempted = false;
  int64_t lastAttemptNs = 0;
  bool noticeShown = false;
};
SoundOutput Sound;

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

void SleepUntil(int64_t deadlineNs) {
  timespec deadline{static_cast<time_t>(deadlineNs / kNsPerSecond),
                    static_cast<long>(deadlineNs % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

int64_t FramesToNs(snd_pcm_sframes_t frames) {
  return int64_t{frames} * kNsPerSecond / TONE_SAMPLE_RATE;
}

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

void CloseStream(bool drain) {
  if (Sound.pcm == nullptr) return;
  if (drain) snd_pcm_drain(Sound.pcm);
  snd_pcm_close(Sound.pcm);
  Sound.pcm = nullptr;
}

// The last tone plays to its end before the program exits.
void DrainAtExit() { CloseStream(true); }

bool OpenStream(int64_t now) {
  if (Sound.attempted && now - Sound.lastAttemptNs < kReopenIntervalNs) return false;
  Sound.attempted = true;
  Sound.lastAttemptNs = now;
  static const bool initialized = [] {
    snd_lib_error_set_handler(IgnoreAlsaError);
    std::atexit(DrainAtExit);
    return true;
  }();
  (void)initialized;

  snd_pcm_t* pcm = nullptr;
  // Opened non-blocking so that a busy device cannot hang us; writes then block as usual.
  int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err >= 0) err = snd_pcm_nonblock(pcm, 0);
  if (err >= 0) {
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                             TONE_SAMPLE_RATE, 1, kBufferUs);
  }
  if (err < 0) {
    if (pcm != nullptr) snd_pcm_close(pcm);
    if (!Sound.noticeShown) {
      Sound.noticeShown = true;
      // ALSA's own reason ("Host is down", "Invalid argument") tells a user nothing; say what to
      // check instead.
      std::fputs(
          "guitar-tuner: no sound device: check that a sound server (PipeWire or PulseAudio) is "
          "running, or that ALSA's \"default\" device exists (aplay -L); tones stay silent\n",
          stderr);
    }
    return false;
  }
  Sound.pcm = pcm;
  return true;
}

// Writes all frames, getting over an underrun; false when the stream is lost.
bool WriteFrames(const int16_t* frames, snd_pcm_uframes_t count) {
  while (count > 0) {
    snd_pcm_sframes_t written = snd_pcm_writei(Sound.pcm, frames, count);
    if (written < 0) {
      if (snd_pcm_recover(Sound.pcm, static_cast<int>(written), 1) < 0) return false;
      continue;
    }
    frames += written;
    count -= static_cast<snd_pcm_uframes_t>(written);
  }
  return true;
}

bool WriteSilence(snd_pcm_uframes_t count) {
  static const std::array<int16_t, kChunkFrames> silence{};
  while (count > 0) {
    snd_pcm_uframes_t part = std::min<snd_pcm_uframes_t>(count, silence.size());
    if (!WriteFrames(silence.data(), part)) return false;
    count -= part;
  }
  return true;
}

// Sleeps until no more than `frames` are queued; never longer than what is queued now takes.
void WaitUntilQueued(snd_pcm_sframes_t frames) {
  int64_t limit = -1;
  for (;;) {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_state(Sound.pcm) != SND_PCM_STATE_RUNNING) return;
    if (snd_pcm_delay(Sound.pcm, &delay) < 0 || delay <= frames) return;
    int64_t now = NowNs();
    if (limit < 0) limit = now + FramesToNs(delay);
    if (now >= limit) return;
    SleepUntil(std::min(limit, now + FramesToNs(delay - frames)));
  }
}

// Ignore SIGPIPE so that a closed output pipe fails writes instead of ending the program, and give
// closed standard streams /dev/null so that a sound server's socket cannot take their numbers.
const bool ProcessPrepared = [] {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR);
  }
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

void PlayTone(uint32_t frequencyHz, uint32_t durationMs) {
  if (durationMs == 0) return;
  int64_t start = NowNs();
  int64_t end = start + int64_t{durationMs} * 1'000'000;
  if (Sound.pcm == nullptr && !OpenStream(start)) {
    SleepUntil(end);
    return;
  }

  bool ok = true;
  if (snd_pcm_state(Sound.pcm) != SND_PCM_STATE_RUNNING) {
    // A new stream, or one the device stopped when it ran dry between keys.
    ok = snd_pcm_prepare(Sound.pcm) >= 0 && WriteSilence(kLeadInFrames);
  }
  uint64_t total = ToneFrames(durationMs);
  std::array<int16_t, kChunkFrames> chunk;
  for (uint64_t first = 0; ok && first < total; first += chunk.size()) {
    auto count = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - first));
    FillToneChunk(frequencyHz, total, first, std::span(chunk.data(), count));
    ok = WriteFrames(chunk.data(), count);
  }
  if (!ok) {
    // The server went away: finish the tone's time in silence and open again on a later tone.
    CloseStream(false);
    Sound.lastAttemptNs = NowNs();
    SleepUntil(end);
    return;
  }
  // A short tone may not fill the buffer up to where the stream starts by itself.
  if (snd_pcm_state(Sound.pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(Sound.pcm);
  WaitUntilQueued(kQueuedAtReturn);
}

void ClearScreen() {
  if (!isatty(STDOUT_FILENO)) return;
  // The terminal's own sequence from terminfo; no shell and no "clear" program is started. Empty
  // where terminfo says the terminal cannot clear (dumb, a printing terminal): escape bytes would
  // show there as text. Null where terminfo does not know the terminal at all.
  static const char* const sequence = []() -> const char* {
    int status = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &status) != OK) return status == 1 ? "" : nullptr;
    char* clear = tigetstr("clear");
    if (clear == nullptr || clear == reinterpret_cast<char*>(-1)) return "";
    return clear;
  }();
  if (sequence != nullptr && *sequence == '\0') return;
  std::cout.flush();
  if (sequence != nullptr) {
    putp(sequence);
  } else {
    // An unknown terminal is most likely one of the many that take the ANSI sequence.
    std::fputs("\x1b[H\x1b[2J", stdout);
  }
  std::fflush(stdout);
}
