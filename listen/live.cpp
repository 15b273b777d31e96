// Live mode: hears the sound input, feeds the pitch engine and shows its readings, on a terminal
// as a display redrawn in place, elsewhere as reading lines written as they come.
#include "live.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "capture.h"
#include "display.h"
#include "pitch.h"
#include "terminal.h"

namespace {

constexpr unsigned LIVE_SAMPLE_RATE_HZ = 48'000;
// Small blocks, so that a reading follows the string at once.
constexpr unsigned kPeriodUs = 10'000;
constexpr double kDisplayIntervalS = 0.04;
// The last reading stays this long after the note fades.
constexpr double kReadingHoldS = 0.3;
constexpr double kReopenIntervalS = 1.0;
// A stream that gives nothing for this long is taken as gone (a stalled or dead server).
constexpr double kSilentStreamS = 1.0;
// How long a wait may be when nothing is due: the bound on noticing a signal or a key.
constexpr int kLongestWaitMs = 200;

volatile sig_atomic_t QuitRequested = 0;
volatile sig_atomic_t ResizeRequested = 0;
volatile sig_atomic_t StopRequested = 0;
volatile sig_atomic_t Continued = 0;

void OnQuit(int) { QuitRequested = 1; }
void OnResize(int) { ResizeRequested = 1; }
void OnStop(int) { StopRequested = 1; }
void OnContinue(int) { Continued = 1; }

void Handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a signal ends the wait in poll, so it is seen at once.
  sigaction(signal, &action, nullptr);
}

double NowS() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + now.tv_nsec / 1e9;
}

// Waits for a key or a signal, at most `seconds`.
void WaitForKeys(double seconds, bool keys) {
  pollfd ready{STDIN_FILENO, POLLIN, 0};
  int ms = static_cast<int>(std::ceil(seconds * 1000));
  poll(&ready, keys ? 1 : 0, std::clamp(ms, 0, kLongestWaitMs));
}

struct Live {
  const ListenOptions& options;
  bool display;  // on a terminal; else reading lines
  TerminalInfo terminal{};
  DisplayState state{};
  PitchEnginePtr engine{};
  CaptureStream* stream = nullptr;
  std::vector<PitchReading> readings{};
  double quietS = 0;  // waited in vain since the last samples
  double lastReadingS = -1;
  double lastAttemptS = 0;
  double lastDrawS = -1;
  double lastStrobeS = 0;
  // Up to when the input clock has been fed or skipped: after a time without input it moves on
  // by the time lost, so that readings keep the time of day's pace.
  double inputUntilS = 0;
  bool quit = false;
  std::string lastFrame{};
};

std::string DeviceName(const ListenOptions& options) {
  return options.device.empty() ? "default" : options.device;
}

void WriteReadings(Live& live) {
  for (const PitchReading& reading : live.readings) {
    std::string line = ReadingLine(reading, live.options.a4Hz, live.options.tuning) + "\n";
    // A reader that went away (as "| head -3") ends the program quietly.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
      live.quit = true;
      return;
    }
  }
}

void Draw(Live& live, double now) {
  if (!live.display) return;
  if (live.state.heard == Heard::kReading) {
    double cents = NearestNoteOf(live.state.frequencyHz, live.state.a4Hz).cents;
    live.state.strobeCells = AdvanceStrobe(live.state.strobeCells, cents, now - live.lastStrobeS);
  }
  live.lastStrobeS = now;
  live.lastDrawS = now;
  int width = TerminalWidth();
  if (live.terminal.inPlace) {
    std::vector<DisplayLine> lines = RenderDisplay(live.state, width, live.terminal.colour);
    // Unchanged (in silence): nothing to write.
    std::string frame = std::to_string(width);
    for (const DisplayLine& line : lines) frame += PlainText(line) + "\n";
    if (frame == live.lastFrame) return;
    live.lastFrame = frame;
    DrawLines(lines);
  } else {
    std::string line = RenderStatusLine(live.state, width);
    if (line == live.lastFrame) return;
    live.lastFrame = line;
    DrawStatus(HeaderText(live.state, width), line);
  }
}

void Redraw(Live& live, bool clearScreen) {
  StartOver(clearScreen);
  live.lastFrame.clear();
  Draw(live, NowS());
}

// Told once when the input goes, and once when sound comes in again, however many tries between.
void LoseStream(Live& live, double now) {
  CloseCapture(live.stream);
  live.stream = nullptr;
  live.lastAttemptS = now;
  if (live.state.heard == Heard::kNoSound) return;
  live.state.heard = Heard::kNoSound;
  if (!live.display) {
    std::fprintf(stderr, "guitar-listen: no sound comes in from \"%s\"; trying again\n",
                 DeviceName(live.options).c_str());
  }
}

void SoundIsBack(Live& live, double now, uint64_t frames) {
  double gapS = now - double(frames) / LIVE_SAMPLE_RATE_HZ - live.inputUntilS;
  // Nothing is read across the time without input.
  SkipPitchEngine(*live.engine, static_cast<uint64_t>(std::max(gapS, 0.0) * LIVE_SAMPLE_RATE_HZ));
  live.state.heard = Heard::kListening;
  if (!live.display) std::fprintf(stderr, "guitar-listen: listening again\n");
}

void TryReopen(Live& live, double now) {
  if (now - live.lastAttemptS < kReopenIntervalS) return;
  live.lastAttemptS = now;
  CaptureOpen opened = OpenCapture(live.options.device, LIVE_SAMPLE_RATE_HZ, kPeriodUs);
  if (opened.stream == nullptr) return;
  live.stream = opened.stream;
  live.quietS = 0;
}

void Listen(Live& live) {
  std::array<float, 1024> samples;
  double now = NowS();
  double untilDraw = live.display ? live.lastDrawS + kDisplayIntervalS - now : 0.2;
  int waitMs = std::clamp(static_cast<int>(std::ceil(untilDraw * 1000)), 1, kLongestWaitMs);
  CaptureRead read = ReadCapture(*live.stream, samples, waitMs);
  double waited = NowS() - now;
  now += waited;
  switch (read.status) {
    case CaptureStatus::kSamples:
      live.quietS = 0;
      if (live.state.heard == Heard::kNoSound) SoundIsBack(live, now, read.frames);
      live.inputUntilS = now;
      live.readings.clear();
      FeedPitchEngine(*live.engine, std::span(samples.data(), read.frames), live.readings);
      if (!live.readings.empty()) {
        live.state.heard = Heard::kReading;
        live.state.frequencyHz = live.readings.back().frequencyHz;
        live.lastReadingS = now;
        if (!live.display) WriteReadings(live);
      }
      break;
    case CaptureStatus::kOverrun:
      SkipPitchEngine(*live.engine, read.frames);
      live.inputUntilS = now;
      break;
    case CaptureStatus::kNothing:
      // Counted by the waits, not the clock: after a stop of the program (Ctrl+Z) the stream
      // gets its chance before it is taken as gone.
      live.quietS += std::min(waited, waitMs / 1000.0 + kDisplayIntervalS);
      if (live.quietS > kSilentStreamS) LoseStream(live, now);
      break;
    case CaptureStatus::kLost:
      LoseStream(live, now);
      break;
  }
  if (live.state.heard == Heard::kReading && now - live.lastReadingS > kReadingHoldS) {
    live.state.heard = Heard::kListening;
  }
}

// Ctrl+Z: the terminal as it was while stopped, the display again when continued.
void StopHere() {
  StopRequested = 0;
  LeaveKeyMode();
  EndDisplay();
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  // Continued.
  Handle(SIGTSTP, OnStop);
  Continued = 1;
}

}  // namespace

int RunLive(const ListenOptions& options) {
  signal(SIGPIPE, SIG_IGN);
  Live live{options, isatty(STDOUT_FILENO) == 1};
  live.state.a4Hz = options.a4Hz;
  live.state.tuning = options.tuning;
  live.state.device = options.device;

  CaptureOpen opened = OpenCapture(options.device, LIVE_SAMPLE_RATE_HZ, kPeriodUs);
  if (opened.stream == nullptr) {
    std::fprintf(stderr,
                 "guitar-listen: cannot open the sound input \"%s\" (%s); check that an input "
                 "device is there and chosen (arecord -l, pactl list short sources)\n",
                 DeviceName(options).c_str(), opened.error.c_str());
    return 1;
  }
  live.stream = opened.stream;
  live.engine = MakePitchEngine(LIVE_SAMPLE_RATE_HZ);
  live.inputUntilS = NowS();

  Handle(SIGINT, OnQuit);
  Handle(SIGTERM, OnQuit);
  Handle(SIGHUP, OnQuit);
  if (live.display) {
    Handle(SIGWINCH, OnResize);
    Handle(SIGTSTP, OnStop);
    Handle(SIGCONT, OnContinue);
    live.terminal = SetUpTerminal();
    EnterKeyMode();
    Redraw(live, false);
  }

  while (!live.quit && !QuitRequested) {
    double now = NowS();
    if (live.stream != nullptr) {
      Listen(live);
    } else {
      TryReopen(live, now);
      if (live.stream == nullptr) {
        double untilDraw = live.display ? live.lastDrawS + kDisplayIntervalS - now : 1;
        double untilAttempt = live.lastAttemptS + kReopenIntervalS - now;
        WaitForKeys(std::min(untilDraw, untilAttempt), live.display);
      }
    }
    if (!live.display) continue;
    if (ReadKeys() == Key::kQuit) break;
    if (StopRequested) StopHere();
    if (Continued) {
      Continued = 0;
      EnterKeyMode();
      Redraw(live, false);
    }
    if (ResizeRequested) {
      ResizeRequested = 0;
      Redraw(live, true);
    }
    now = NowS();
    if (now - live.lastDrawS >= kDisplayIntervalS) Draw(live, now);
  }

  if (live.display) {
    LeaveKeyMode();
    EndDisplay();
  }
  CloseCapture(live.stream);
  return 0;
}
