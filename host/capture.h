// What the listener takes from the platform to hear the sound input: a capture stream opened,
// read in small blocks with a bounded wait, and closed. One implementation per platform.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct CaptureStream;

struct CaptureOpen {
  CaptureStream* stream = nullptr;  // null when the device could not be opened
  std::string error;                // what went wrong, in the sound system's words
};

// Opens `device` ("default" when empty) for mono input at `sampleRate`, in blocks of about
// `periodUs`. Opening and closing can wait for a sound server that does not answer (PulseAudio's
// plugin waits for its replies without a limit); reading never waits longer than asked.
CaptureOpen OpenCapture(const std::string& device, unsigned sampleRate, unsigned periodUs);

enum class CaptureStatus {
  kSamples,  // `frames` samples were read
  kNothing,  // nothing came within the wait
  kOverrun,  // the program fell behind and samples were lost, `frames` about how many: close
             // the stream and open it afresh
  kLost,     // the stream is gone (the server or the device went away): close it
};

struct CaptureRead {
  CaptureStatus status;
  uint64_t frames = 0;
};

// Reads what has come in, up to `samples.size()` (full scale -1 to 1), waiting at most
// `timeoutMs` for something to come.
CaptureRead ReadCapture(CaptureStream& stream, std::span<float> samples, int timeoutMs);

void CloseCapture(CaptureStream* stream);
