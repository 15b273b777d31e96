// Live mode: hears the sound input, feeds the pitch engine and shows its readings, on a terminal
// as a display redrawn in place, elsewhere as reading lines written as they come.
#include "live.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "capture.h"
#include "display.h"
#include "pitch.h"
#include "samples.h"
#include "silence_gate.h"
#include "terminal.h"

namespace {

constexpr unsigned LIVE_SAMPLE_RATE_HZ = 48'000;
// Blocks small enough that a reading follows the string at once (a reading is due every 50 ms),
// large enough that waking for them costs little: 1024 samples (21.3 ms). That is also PipeWire's
// default quantum, which its ALSA plugin asks of the graph for this period; a shorter one would
// make the whole graph run its cycles more often.
constexpr unsigned kPeriodUs = (1024 * 1'000'000 + LIVE_SAMPLE_RATE_HZ - 1) / LIVE_SAMPLE_RATE_HZ;
constexpr double kDisplayIntervalS = 0.04;
// The last reading stays this long after the note fades.
constexpr double kReadingHoldS = 0.3;
constexpr double kReopenIntervalS = 1.0;
// A stream that gives nothing for this long is taken as gone (a stalled or dead server).
constexpr double kSilentStreamS = 1.0;
// How long a wait may be when nothing is due: the bound on noticing a signal or a key.
constexpr int kLongestWaitMs = 200;
// A sound server that has not answered the first open by then is taken as not there.
constexpr double kStartTimeoutS = 5.0;
// At the end, how long closing the stream may take before the program goes without it.
constexpr auto kCloseAtExit = std::chrono::milliseconds(500);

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

// Opening and closing the stream can wait for a sound server that has stopped answering, without
// a limit: they run on threads of their own, so that the display, the keys and the signals are
// never held up. A thread tells the main one it is done through this pipe.
int WakeFds[2] = {-1, -1};
// Threads still at work: at the end the program leaves without them, but without exit(), which
// would tear down what they may still be inside (the ALSA plugin, a sound server's library).
std::atomic<int> ThreadsApart{0};

struct Opening {
  std::atomic<bool> done{false};
  CaptureOpen result;
};

// Starts a thread with every signal blocked: signals are for the main thread.
template <typename Work>
void RunApart(Work work) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  ++ThreadsApart;
  std::thread([work = std::move(work)] {
    work();
    --ThreadsApart;
  }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::shared_ptr<Opening> StartOpening(const std::string& device) {
  auto opening = std::make_shared<Opening>();
  RunApart([opening, device] {
    opening->result = OpenCapture(device, LIVE_SAMPLE_RATE_HZ, kPeriodUs);
    opening->done = true;
    char wake = 1;
    (void)!write(WakeFds[1], &wake, 1);
  });
  return opening;
}

std::shared_ptr<std::atomic<bool>> CloseApart(CaptureStream* stream) {
  auto closed = std::make_shared<std::atomic<bool>>(stream == nullptr);
  if (stream != nullptr) {
    RunApart([stream, closed] {
      CloseCapture(stream);
      *closed = true;
    });
  }
  return closed;
}

// Waits for a key (when `keys`), a signal or a thread that is done, at most `seconds`.
void WaitForWake(double seconds, bool keys) {
  pollfd ready[2] = {{WakeFds[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  int ms = static_cast<int>(std::ceil(seconds * 1000));
  if (poll(ready, keys ? 2 : 1, std::clamp(ms, 0, kLongestWaitMs)) > 0 && ready[0].revents) {
    char drained[64];
    (void)!read(WakeFds[0], drained, sizeof drained);
  }
}

struct Live {
  const ListenOptions& options;
  bool display;  // on a terminal; else reading lines
  bool keys;     // read from standard input: with the display, or from a terminal
  TerminalInfo terminal{};
  DisplayState state{};
  PitchEnginePtr engine{};
  SilenceGate gate{};
  CaptureStream* stream = nullptr;
  std::shared_ptr<Opening> opening{};  // while a stream is being opened
  // The stream is new: the time between the last samples and its first is skipped.
  bool gapPending = false;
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
  int status = 0;
  bool badSamplesTold = false;
  std::string lastFrame{};
  Heard drawnHeard = Heard::kListening;  // what the last frame drawn showed
};

// Whether the display would change if drawn now: only a reading moves (its strobe); anything else
// stays as drawn until the state changes, a resize or a continue clears the frame.
bool DisplayMoves(const Live& live) {
  return live.state.heard == Heard::kReading || live.lastFrame.empty() ||
         live.state.heard != live.drawnHeard;
}

std::string DeviceName(const ListenOptions& options) {
  return options.device.empty() ? "default" : options.device;
}

void WriteReadings(Live& live) {
  for (const PitchReading& reading : live.readings) {
    std::string line = ReadingLine(reading, live.options.a4Hz, live.options.tuning) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
      // A reader that went away (as "| head -3") ends the program quietly; any other failure (a
      // full disk) is an error.
      if (errno != EPIPE) {
        std::fprintf(stderr, "guitar-listen: cannot write the readings: %s\n",
                     std::strerror(errno));
        live.status = 1;
      }
      live.quit = true;
      return;
    }
  }
}

void Draw(Live& live, double now) {
  if (!live.display) return;
  if (!DisplayMoves(live)) {
    live.lastDrawS = now;
    return;
  }
  live.drawnHeard = live.state.heard;
  // A strum has no strobe, nor a frequency of its own to drift by.
  if (live.state.heard == Heard::kReading && live.state.strumStrings == 0) {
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
  CloseApart(live.stream);
  live.stream = nullptr;
  live.gapPending = true;
  live.lastAttemptS = now;
  if (live.state.heard == Heard::kNoSound) return;
  live.state.heard = Heard::kNoSound;
  if (!live.display) {
    std::fprintf(stderr, "guitar-listen: no sound comes in from \"%s\"; trying again\n",
                 DeviceName(live.options).c_str());
  }
}

// Time spent waiting for samples in vain, counted by the waits and not the clock: after a stop
// of the program (Ctrl+Z) the stream gets its chance before it is taken as gone.
void CountWaitInVain(Live& live, double seconds, double now) {
  live.quietS += seconds;
  if (live.quietS > kSilentStreamS &&
      (live.stream != nullptr || live.state.heard != Heard::kNoSound)) {
    LoseStream(live, now);
  }
}

void FirstSamples(Live& live, double now, uint64_t frames) {
  live.gapPending = false;
  double gapS = now - double(frames) / LIVE_SAMPLE_RATE_HZ - live.inputUntilS;
  // Nothing is read across the time without input.
  SkipPitchEngine(*live.engine, static_cast<uint64_t>(std::max(gapS, 0.0) * LIVE_SAMPLE_RATE_HZ));
  if (live.state.heard != Heard::kNoSound) return;
  live.state.heard = Heard::kListening;
  if (!live.display) std::fprintf(stderr, "guitar-listen: listening again\n");
}

// Opens the stream again about once a second, on a thread of its own.
void TryReopen(Live& live, double now) {
  if (live.opening) {
    if (!live.opening->done) return;
    CaptureOpen opened = std::move(live.opening->result);
    live.opening.reset();
    if (opened.stream == nullptr) return;
    live.stream = opened.stream;
    live.quietS = 0;
    return;
  }
  if (now - live.lastAttemptS < kReopenIntervalS) return;
  live.lastAttemptS = now;
  live.opening = StartOpening(live.options.device);
}

// Reads one block of the input, or waits for it (at most until the next redraw is due), and
// feeds the engine.
void ReadBlock(Live& live) {
  std::array<float, 1024> samples;
  double now = NowS();
  // Nothing to draw: the wait is the longest, samples or an event end it sooner.
  double untilDraw = live.display && DisplayMoves(live) ? live.lastDrawS + kDisplayIntervalS - now
                                                        : kLongestWaitMs / 1000.0;
  int waitMs = std::clamp(static_cast<int>(std::ceil(untilDraw * 1000)), 1, kLongestWaitMs);
  CaptureRead read = ReadCapture(*live.stream, samples, waitMs);
  double waited = NowS() - now;
  now += waited;
  switch (read.status) {
    case CaptureStatus::kSamples:
      live.quietS = 0;
      if (live.gapPending) FirstSamples(live, now, read.frames);
      live.inputUntilS = now;
      if (SilenceNonFinite(std::span(samples.data(), read.frames)) > 0 && !live.badSamplesTold) {
        live.badSamplesTold = true;
        std::fprintf(stderr,
                     "guitar-listen: samples from \"%s\" that are not numbers (NaN or infinite), "
                     "read as silence\n",
                     DeviceName(live.options).c_str());
      }
      live.readings.clear();
      FeedThroughGate(live.gate, *live.engine, std::span(samples.data(), read.frames),
                      live.readings);
      if (!live.readings.empty()) {
        ShowReading(live.state, live.readings.back());
        live.lastReadingS = now;
        if (!live.display) WriteReadings(live);
      }
      break;
    case CaptureStatus::kOverrun:
      // Started afresh at once; what was lost and the time until the new stream gives its first
      // samples are skipped.
      SkipPitchEngine(*live.engine, read.frames);
      live.inputUntilS = now;
      CloseApart(live.stream);
      live.stream = nullptr;
      live.gapPending = true;
      live.lastAttemptS = now - kReopenIntervalS;
      break;
    case CaptureStatus::kNothing:
      CountWaitInVain(live, std::min(waited, waitMs / 1000.0 + kDisplayIntervalS), now);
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
  bool display = isatty(STDOUT_FILENO) == 1;
  // Keys work whenever they come from a terminal, also with the reading lines going to a pipe
  // ("guitar-listen | tee readings.log").
  Live live{options, display, display || KeysFromTerminal()};
  live.state.a4Hz = options.a4Hz;
  live.state.tuning = options.tuning;
  live.state.device = options.device;
  live.state.strumHeld = options.strum;

  if (pipe2(WakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("guitar-listen");
    return 1;
  }
  std::shared_ptr<Opening> first = StartOpening(options.device);
  for (double start = NowS(); !first->done && NowS() - start < kStartTimeoutS;) {
    WaitForWake(kStartTimeoutS, false);
  }
  if (!first->done || first->result.stream == nullptr) {
    std::string why = first->done ? first->result.error : "the sound server does not answer";
    std::fprintf(stderr,
                 "guitar-listen: cannot open the sound input \"%s\" (%s); check that an input "
                 "device is there and chosen (arecord -L, pactl list short sources)\n",
                 DeviceName(options).c_str(), why.c_str());
    return 1;
  }
  live.stream = first->result.stream;
  live.engine = MakePitchEngine(LIVE_SAMPLE_RATE_HZ, StrumSetupFor(options));
  live.inputUntilS = NowS();

  Handle(SIGINT, OnQuit);
  Handle(SIGTERM, OnQuit);
  Handle(SIGHUP, OnQuit);
  // Ctrl+\: a quit too, so that the terminal is put back as on every other way out.
  Handle(SIGQUIT, OnQuit);
  if (live.keys) {
    Handle(SIGTSTP, OnStop);
    Handle(SIGCONT, OnContinue);
  }
  if (live.display) {
    Handle(SIGWINCH, OnResize);
    live.terminal = SetUpTerminal();
  }
  if (live.keys) EnterKeyMode();
  if (live.display) Redraw(live, false);

  while (!live.quit && !QuitRequested) {
    double now = NowS();
    if (live.stream != nullptr) {
      ReadBlock(live);
    } else {
      TryReopen(live, now);
      if (live.stream == nullptr) {
        double untilDraw =
            live.display && DisplayMoves(live) ? live.lastDrawS + kDisplayIntervalS - now : 1;
        // While a stream is being opened, its thread wakes this wait when it is done.
        double untilAttempt =
            live.opening ? kLongestWaitMs / 1000.0 : live.lastAttemptS + kReopenIntervalS - now;
        double waitS = std::min(untilDraw, untilAttempt);
        WaitForWake(waitS, live.keys);
        CountWaitInVain(live, std::min(NowS() - now, std::max(waitS, 0.0) + kDisplayIntervalS),
                        now);
      }
    }
    if (!live.keys) continue;
    if (ReadKeys() == Key::kQuit) break;
    if (StopRequested) StopHere();
    if (Continued) {
      Continued = 0;
      EnterKeyMode();
      if (live.display) Redraw(live, false);
    }
    if (!live.display) continue;
    if (ResizeRequested) {
      ResizeRequested = 0;
      Redraw(live, true);
    }
    now = NowS();
    if (now - live.lastDrawS >= kDisplayIntervalS) Draw(live, now);
  }

  if (live.keys) {
    LeaveKeyMode();
    EndDisplay();
  }
  // A server that does not answer may keep the stream from closing (or from opening): the program
  // goes anyway, flushing its own streams and leaving the threads where they are.
  CloseApart(live.stream);
  live.stream = nullptr;
  for (auto end = std::chrono::steady_clock::now() + kCloseAtExit;
       ThreadsApart > 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (ThreadsApart > 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(live.status);
  }
  return live.status;
}
