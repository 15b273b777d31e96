// Linux host: tones through ALSA's "default" device (which reaches PipeWire or PulseAudio through
// their ALSA plugins, or the sound card itself), and screen clearing through terminfo.
// A thread of its own owns the sound device. A sound server that stalls, dies or refuses can hold
// up only that thread: every tone still takes its own time, and the tuner still reads its keys.
#include <alsa/asoundlib.h>
#include <curses.h>
#include <fcntl.h>
#include <signal.h>
#include <term.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "alsa_common.h"
#include "host.h"
#include "terminfo.h"
#include "tone_samples.h"

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
// Small enough that a key is heard at once, large enough for a busy sound server.
constexpr unsigned kBufferUs = 40'000;
constexpr snd_pcm_uframes_t kChunkFrames = ToneFrames(5);
// A tone is done with this much of it still queued, so that the next tone joins without a gap.
constexpr snd_pcm_sframes_t kQueuedAtReturn = ToneFrames(15);
// When no tone follows, silence is added once the queue is down to this.
constexpr snd_pcm_sframes_t kQueuedBeforeSilence = ToneFrames(7);
// Every stream starts on a little silence, so that a device or server that is slow to start loses
// silence rather than the start of a tone's fade-in (a click). More would delay every key.
constexpr snd_pcm_uframes_t kLeadInFrames = ToneFrames(5);
// Silence played after the last tone before the stream is stopped. A server may hold back the end
// of a stream that runs dry (pipewire-pulse keeps what does not fill its last quantum): what it
// holds back is then this silence, never a tone's fade-out.
constexpr uint64_t kTailFrames = ToneFrames(100);
constexpr int64_t kReopenIntervalNs = kNsPerSecond;
// The sound standing still this long, once the tone's own time is over, means the server is
// stalled or gone: the tuner goes on and the stream is given up. Within the tone's time a slow
// server (or a busy machine) may still catch up.
constexpr int64_t kStallNs = 100 * kNsPerMs;
// The sound thread's own limit, for silence it writes when no tone waits on it.
constexpr int kFruitlessWaitsToGiveUp = 5;
constexpr int64_t kStallCheckNs = 10 * kNsPerMs;
// At exit the queued sound is played out, or given up after the buffer's length and this margin.
constexpr int64_t kExitMarginNs = 100 * kNsPerMs;

void SleepUntil(int64_t deadlineNs) {
  timespec deadline{static_cast<time_t>(deadlineNs / kNsPerSecond),
                    static_cast<long>(deadlineNs % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

int64_t FramesToNs(snd_pcm_sframes_t frames) {
  return ::FramesToNs(static_cast<uint64_t>(std::max<snd_pcm_sframes_t>(frames, 0)),
                      TONE_SAMPLE_RATE);
}

std::chrono::steady_clock::time_point AsTimePoint(int64_t ns) {
  // CLOCK_MONOTONIC is the steady clock's own on Linux.
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// What PlayTone and the sound thread share, under `mutex`. Never destroyed: the sound thread may
// still be inside a stalled server's call when the program exits.
struct SoundShared {
  std::mutex mutex;
  std::condition_variable toThread;
  std::condition_variable fromThread;
  // The tone asked for, numbered; the thread takes it, plays it and reports it finished.
  bool toneWaiting = false;
  uint32_t frequencyHz = 0;
  uint64_t frames = 0;
  uint64_t tonesAsked = 0;
  uint64_t tonesFinished = 0;
  bool lastToneSounded = false;
  bool deviceMissing = false;
  bool exiting = false;
  bool exited = false;
  bool everSounded = false;
  // Bumped by the thread whenever a call into the device returns, so a stall shows as stillness.
  std::atomic<uint64_t> progress{0};
  // The last tone whose waiting PlayTone gave up: the thread drops the stream when it sees it.
  std::atomic<uint64_t> abandonedTone{0};
};
SoundShared& Sound = *new SoundShared;

// The sound thread's own: the device and what it has done with it.
struct Stream {
  snd_pcm_t* pcm = nullptr;
  bool attempted = false;
  int64_t lastAttemptNs = 0;
  bool playing = false;  // started by a tone, not yet stopped
  bool canPause = false;
  bool paused = false;      // stopped after the last tone, still connected
  uint64_t tailFrames = 0;  // silence written since the last tone
};

void Progressed() { Sound.progress.fetch_add(1, std::memory_order_relaxed); }

bool OpenStream(Stream& s) {
  int64_t now = NowNs();
  if (s.attempted && now - s.lastAttemptNs < kReopenIntervalNs) return false;
  s.attempted = true;
  s.lastAttemptNs = now;
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so that every wait for the device is one of ours, with a time limit.
  int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err >= 0) {
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                             TONE_SAMPLE_RATE, 1, kBufferUs);
  }
  Progressed();
  if (err < 0) {
    if (pcm != nullptr) snd_pcm_close(pcm);
    return false;
  }
  snd_pcm_hw_params_t* params;
  snd_pcm_hw_params_alloca(&params);
  s.canPause = snd_pcm_hw_params_current(pcm, params) >= 0 && snd_pcm_hw_params_can_pause(params);
  s.pcm = pcm;
  s.playing = false;
  s.paused = false;
  return true;
}

// Gives the stream up: what it still holds is thrown away, and opening again waits its turn.
void CloseStream(Stream& s) {
  if (s.pcm == nullptr) return;
  snd_pcm_drop(s.pcm);
  snd_pcm_close(s.pcm);
  s.pcm = nullptr;
  s.playing = false;
  s.lastAttemptNs = NowNs();
}

bool Abandoned(uint64_t toneNumber) {
  return toneNumber != 0 && Sound.abandonedTone.load() >= toneNumber;
}

// Writes all frames of tone `toneNumber` (0: silence of the thread's own), getting over an
// underrun; false when the stream is lost: an error that recovering does not mend, the tone given
// up on, or no room in the buffer for several waits in a row (one wait that runs out proves
// nothing: the whole program may have been stopped meanwhile).
bool WriteFrames(Stream& s, const int16_t* frames, snd_pcm_uframes_t count, uint64_t toneNumber) {
  bool recovered = false;
  int fruitlessWaits = 0;
  while (count > 0) {
    snd_pcm_sframes_t written = snd_pcm_writei(s.pcm, frames, count);
    if (written == -EAGAIN) {
      int ready = snd_pcm_wait(s.pcm, static_cast<int>(kStallNs / kNsPerMs));
      if (ready == 0 && (Abandoned(toneNumber) || ++fruitlessWaits >= kFruitlessWaitsToGiveUp))
        return false;
      if (ready >= 0) continue;
      written = ready;
    }
    if (written < 0) {
      // A second failure without a frame written in between: the recovery only seemed to work
      // (a PipeWire stream whose server is gone answers every write with -EPIPE).
      if (recovered || snd_pcm_recover(s.pcm, static_cast<int>(written), 1) < 0) return false;
      recovered = true;
      continue;
    }
    recovered = false;
    fruitlessWaits = 0;
    Progressed();
    frames += written;
    count -= static_cast<snd_pcm_uframes_t>(written);
  }
  return true;
}

bool WriteSilence(Stream& s, snd_pcm_uframes_t count, uint64_t toneNumber) {
  static const std::array<int16_t, kChunkFrames> silence{};
  while (count > 0) {
    snd_pcm_uframes_t part = std::min<snd_pcm_uframes_t>(count, silence.size());
    if (!WriteFrames(s, silence.data(), part, toneNumber)) return false;
    count -= part;
  }
  return true;
}

// Frames still queued, or -1 when the stream is not playing them out.
snd_pcm_sframes_t Queued(Stream& s) {
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_state(s.pcm) != SND_PCM_STATE_RUNNING || snd_pcm_delay(s.pcm, &delay) < 0) return -1;
  Progressed();
  return delay;
}

// Sleeps until no more than `frames` are queued; never longer than what is queued now takes.
void WaitUntilQueued(Stream& s, snd_pcm_sframes_t frames) {
  int64_t limit = -1;
  for (;;) {
    snd_pcm_sframes_t delay = Queued(s);
    if (delay <= frames) return;
    int64_t now = NowNs();
    if (limit < 0) limit = now + FramesToNs(delay);
    if (now >= limit) return;
    SleepUntil(std::min(limit, now + FramesToNs(delay - frames)));
  }
}

// Plays one tone on the device and returns once only its last milliseconds are queued; false when
// it did not reach the device.
bool PlayOnDevice(Stream& s, uint32_t frequencyHz, uint64_t total, uint64_t toneNumber) {
  if (s.pcm == nullptr && !OpenStream(s)) return false;
  bool ok = true;
  if (!s.playing) {
    // A new stream, or one stopped after the last tone: it starts on its lead-in.
    if (s.paused) {
      s.paused = false;
      ok = snd_pcm_pause(s.pcm, 0) >= 0 || snd_pcm_prepare(s.pcm) >= 0;
    } else if (snd_pcm_state(s.pcm) != SND_PCM_STATE_PREPARED) {
      ok = snd_pcm_prepare(s.pcm) >= 0;
    }
    ok = ok && WriteSilence(s, kLeadInFrames, toneNumber);
    s.playing = true;
  }
  s.tailFrames = 0;
  std::array<int16_t, kChunkFrames> chunk;
  for (uint64_t first = 0; ok && first < total; first += chunk.size()) {
    auto count = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - first));
    FillToneChunk(frequencyHz, total, first, std::span(chunk.data(), count));
    ok = WriteFrames(s, chunk.data(), count, toneNumber) && !Abandoned(toneNumber);
  }
  // A short tone may not fill the buffer up to where the stream starts by itself.
  if (ok && snd_pcm_state(s.pcm) == SND_PCM_STATE_PREPARED) ok = snd_pcm_start(s.pcm) >= 0;
  if (ok) WaitUntilQueued(s, kQueuedAtReturn);
  if (!ok || Abandoned(toneNumber)) {
    CloseStream(s);
    return false;
  }
  return true;
}

// After a tone, while no other follows: silence after it, then the stream paused or stopped.
void ContinueTail(Stream& s) {
  snd_pcm_sframes_t queued = Queued(s);
  if (s.tailFrames < kTailFrames && queued >= 0) {
    if (queued <= kQueuedBeforeSilence) {
      if (!WriteSilence(s, kChunkFrames, 0)) {
        CloseStream(s);
        return;
      }
      s.tailFrames += kChunkFrames;
    }
    return;
  }
  // Played out, but for what a server may hold back (silence by now); stopped, so that an idle
  // stream costs nothing and the next tone starts on its lead-in. Paused where the device can:
  // starting a stopped stream again reconnects it to a sound server (tens of milliseconds on
  // pipewire-pulse), resuming a paused one does not.
  WaitUntilQueued(s, 0);
  s.paused = s.canPause && snd_pcm_pause(s.pcm, 1) >= 0;
  if (!s.paused) snd_pcm_drop(s.pcm);
  Progressed();
  s.playing = false;
}

// The last tone plays to its end before the program exits.
void DrainAtExit(Stream& s) {
  if (s.pcm == nullptr) return;
  if (s.playing) {
    snd_pcm_nonblock(s.pcm, 0);
    snd_pcm_drain(s.pcm);
  }
  snd_pcm_close(s.pcm);
  s.pcm = nullptr;
}

void SoundThread() {
  KeepAlsaQuiet();
  Stream s;
  // Opened before the first key, so that the key does not wait for it. Where that fails the first
  // tone tries again at once: this try was made for no tone.
  bool opened = OpenStream(s);
  s.attempted = opened;
  std::unique_lock lock(Sound.mutex);
  Sound.deviceMissing = !opened;
  for (;;) {
    if (Sound.exiting) {
      lock.unlock();
      DrainAtExit(s);
      lock.lock();
      Sound.exited = true;
      Sound.fromThread.notify_all();
      return;
    }
    if (Sound.toneWaiting) {
      Sound.toneWaiting = false;
      uint32_t frequencyHz = Sound.frequencyHz;
      uint64_t frames = Sound.frames;
      uint64_t toneNumber = Sound.tonesAsked;
      lock.unlock();
      bool sounded = PlayOnDevice(s, frequencyHz, frames, toneNumber);
      lock.lock();
      Sound.tonesFinished = toneNumber;
      Sound.lastToneSounded = sounded;
      Sound.everSounded = Sound.everSounded || sounded;
      Sound.deviceMissing = s.pcm == nullptr;
      Sound.fromThread.notify_all();
      continue;
    }
    if (s.pcm != nullptr && s.playing) {
      lock.unlock();
      ContinueTail(s);
      lock.lock();
      if (s.playing && !Sound.toneWaiting && !Sound.exiting) {
        Sound.toThread.wait_for(lock, std::chrono::nanoseconds(FramesToNs(kChunkFrames)));
      }
      continue;
    }
    Sound.toThread.wait(lock);
  }
}

bool NoticeShown = false;

}  // namespace

void StartSound() {
  // Closed standard streams get /dev/null, so that a sound server's socket cannot take their
  // numbers; a closed output pipe fails writes instead of ending the program.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR);
  }
  signal(SIGPIPE, SIG_IGN);
  // The device opens while the help screen is read, so that the first key does not wait for it.
  std::thread(SoundThread).detach();
}

int StopSound(int status) {
  std::unique_lock lock(Sound.mutex);
  Sound.exiting = true;
  Sound.toThread.notify_one();
  bool busy = Sound.tonesFinished < Sound.tonesAsked;
  int64_t limit = NowNs() + FramesToNs(ToneFrames(kBufferUs / 1000)) + kExitMarginNs;
  // What is queued plays out, within a time limit: a stalled server cannot keep the program alive.
  if (!busy && Sound.everSounded &&
      Sound.fromThread.wait_until(lock, AsTimePoint(limit), [] { return Sound.exited; })) {
    return status;
  }
  // Nothing to play out, or the device does not answer: leave without waiting for it, and without
  // running exit(), which would wait for or tear down what the sound thread may still be inside.
  lock.unlock();
  // Only our own streams are flushed: the sound thread may hold the lock of a file it reads.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void PlayTone(uint32_t frequencyHz, uint32_t durationMs) {
  if (durationMs == 0) return;
  int64_t end = NowNs() + int64_t{durationMs} * kNsPerMs;
  std::unique_lock lock(Sound.mutex);
  bool sounded = false;
  // The sound thread held up inside the device: a server that stalled, at start-up (while it
  // opens) or since.
  bool stalled = true;
  // Still held up by a tone it was given earlier: this one passes in silence.
  if (Sound.tonesFinished == Sound.tonesAsked) {
    uint64_t toneNumber = ++Sound.tonesAsked;
    Sound.toneWaiting = true;
    Sound.frequencyHz = frequencyHz;
    Sound.frames = ToneFrames(durationMs);
    Sound.toThread.notify_one();
    // Watch the thread get on with it. Stillness counts only from the end of the tone's time: the
    // device may still be opening when the first key comes, and on a busy machine or a sound
    // server just started that takes longer than a short tone lasts; counted from before, the
    // tone was given up at its end and the device was said to be missing. And only over several
    // checks, so that the whole program being stopped and continued (Ctrl+Z) does not look like a
    // stall.
    uint64_t seen = Sound.progress.load();
    int64_t stillSince = NowNs();
    int stillChecks = 0;
    while (Sound.tonesFinished < toneNumber) {
      Sound.fromThread.wait_for(lock, std::chrono::nanoseconds(kStallCheckNs));
      int64_t now = NowNs();
      uint64_t progress = Sound.progress.load();
      if (progress != seen) {
        seen = progress;
        stillSince = now;
        stillChecks = 0;
      } else if (now >= end && ++stillChecks * kStallCheckNs >= kStallNs &&
                 now - std::max(stillSince, end) >= kStallNs) {
        Sound.abandonedTone = toneNumber;
        break;
      }
    }
    stalled = Sound.tonesFinished < toneNumber;
    sounded = !stalled && Sound.lastToneSounded;
  }
  bool missing = Sound.deviceMissing;
  lock.unlock();
  if (sounded) return;
  if ((missing || stalled) && !NoticeShown) {
    NoticeShown = true;
    // ALSA's own reason ("Host is down", "Invalid argument") tells a user nothing, and a stalled
    // server gives none; say what to check instead.
    std::fputs(
        "guitar-tuner: no sound device: check that a sound server (PipeWire or PulseAudio) is "
        "running, or that ALSA's \"default\" device exists (aplay -L); tones stay silent\n",
        stderr);
  }
  // The rest of the tone's time passes in silence.
  SleepUntil(end);
}

void ClearScreen() {
  if (!isatty(STDOUT_FILENO)) return;
  // The terminal's own sequence from terminfo; no shell and no "clear" program is started. Empty
  // where terminfo says the terminal cannot clear (dumb, a printing terminal): escape bytes would
  // show there as text. Null where terminfo does not know the terminal at all.
  static const char* const sequence = []() -> const char* {
    switch (LookUpTerminal(STDOUT_FILENO)) {
      case TerminalKind::kUsable: {
        const char* clear = TerminfoString("clear");
        return clear != nullptr ? clear : "";
      }
      case TerminalKind::kHardCopy:
        return "";
      case TerminalKind::kUnknown:
        break;
    }
    return nullptr;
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
