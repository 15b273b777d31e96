// What the Linux playback and capture share: the monotonic clock, a sound stream's clock in
// nanoseconds, and ALSA's own messages kept off standard error.
#pragma once

#include <cstdint>

inline constexpr int64_t kNsPerSecond = 1'000'000'000;

// CLOCK_MONOTONIC, the steady clock's own on Linux, in nanoseconds.
int64_t NowNs();

// How long `frames` last at `sampleRate`. Whole seconds and the rest apart, so that no count a
// stream can reach overflows: frames times 10^9 would after 9.2e9 frames (53 hours at 48 kHz).
constexpr int64_t FramesToNs(uint64_t frames, unsigned sampleRate) {
  return static_cast<int64_t>(frames / sampleRate) * kNsPerSecond +
         static_cast<int64_t>(frames % sampleRate * kNsPerSecond / sampleRate);
}

// How many frames at `sampleRate` pass in `ns` (0 or more), without overflow.
constexpr uint64_t NsToFrames(int64_t ns, unsigned sampleRate) {
  if (ns <= 0) return 0;
  return static_cast<uint64_t>(ns / kNsPerSecond) * sampleRate +
         static_cast<uint64_t>(ns % kNsPerSecond) * sampleRate / kNsPerSecond;
}

// How far the program is behind a stream that started at `startedNs` and has given `frames`.
constexpr int64_t StreamBehindNs(int64_t nowNs, int64_t startedNs, uint64_t frames,
                                 unsigned sampleRate) {
  return nowNs - startedNs - FramesToNs(frames, sampleRate);
}

// ALSA writes its own reasons to standard error (in words that tell a user nothing); the programs
// say what went wrong in theirs. Safe to call from any thread, and again.
void KeepAlsaQuiet();
