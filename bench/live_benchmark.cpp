// Measures guitar-listen listening live on a real sound server (the tests' private server): the
// latency from a pluck entering the server's source to the first reading written, CPU while
// listening (display drawn on a pseudo-terminal, or reading lines) and in silence, peak memory.
// Usage: live_benchmark guitar-listen   (SOUND_SERVER_DIR naming the server; bench/run sets it up)
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pluck.h"
#include "process.h"
#include "recorder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRateHz = 48'000;
// A sample this loud (of full scale 32768) is the pluck's first.
constexpr int kOnsetLevel = 300;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? NAN : values[values.size() / 2];
}

// CPU time of the process's threads, or of its main thread alone, in seconds: the scheduler's
// own nanosecond counts.
double PeakMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return NAN;
}

// Plays samples into the server's sink "tap", whose monitor is the only source and so the
// default one; returns when they have been handed over.
void Play(const std::vector<float>& samples) {
  std::vector<int16_t> pcm;
  for (float s : samples) pcm.push_back(static_cast<int16_t>(std::lround(s * 32767)));
  Child player = Spawn({"pacat", "--raw", "--rate=48000", "--channels=1", "--format=s16le",
                        "--latency-msec=20", "-d", "tap"});
  WriteAll(player.input, {reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2});
  close(player.input);
  player.input = -1;
  WaitExit(player, 60s);
}

// A steady string: harmonics that do not decay, for measuring while a reading is shown.
std::vector<float> Steady(double frequencyHz, double seconds) {
  std::vector<float> samples;
  const double kTwoPi = 2 * std::acos(-1.0);
  for (int n = 0; n < static_cast<int>(seconds * kRateHz); ++n) {
    double t = double(n) / kRateHz, value = 0;
    for (int k = 1; k <= 5; ++k) value += std::sin(kTwoPi * k * frequencyHz * t) / k;
    samples.push_back(static_cast<float>(0.2 * value));
  }
  return samples;
}

// The program's reading lines, each with the moment it was read.
struct Lines {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::string>> lines;
  std::thread reader;
  void Start(int fd) {
    reader = std::thread([this, fd] {
      std::string partial;
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        auto now = Clock::now();
        partial.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = partial.find('\n')) != std::string::npos) {
          std::lock_guard lock(mutex);
          lines.emplace_back(now, partial.substr(0, end));
          partial.erase(0, end + 1);
        }
      }
    });
  }
};

void Row(const std::string& what, const std::string& figure, const char* target, const char* met) {
  std::printf("| %-62s | %-22s | %-10s | %-4s |\n", what.c_str(), figure.c_str(), target, met);
}

std::string Format(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// The program on a pseudo-terminal of 80 columns, as in a terminal window; what it draws is
// read and thrown away.
struct OnTerminal {
  pid_t pid = -1;
  int master = -1;
  std::atomic<bool> done{false};
  std::thread drain;
};

void StartOnTerminal(OnTerminal& t, const std::string& program) {
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  t.pid = forkpty(&t.master, nullptr, nullptr, &size);
  if (t.pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  t.drain = std::thread([&t] {
    char buffer[4096];
    while (read(t.master, buffer, sizeof buffer) > 0) {
    }
  });
}

void StopOnTerminal(OnTerminal& t) {
  if (write(t.master, "q", 1) != 1) kill(t.pid, SIGTERM);
  int status = 0;
  waitpid(t.pid, &status, 0);
  close(t.master);
  t.drain.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s guitar-listen\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const std::string serverDir = UseTestSoundServer();
  Recorder recorder(serverDir);
  if (!recorder.Start()) {
    std::fprintf(stderr, "nothing recorded: is SOUND_SERVER_DIR the test sound server?\n");
    return 1;
  }

  // Latency: plucks one after another, each after a second of silence.
  struct Note {
    const char* name;
    int midi;
  };
  const Note notes[] = {{"D2", 38}, {"E2", 40}, {"A2", 45}, {"D3", 50},
                        {"G3", 55}, {"B3", 59}, {"E4", 64}};
  constexpr int kRounds = 3;
  Child listener = Spawn({program}, Output::kCapture);
  Lines lines;
  lines.Start(listener.output);
  std::this_thread::sleep_for(1s);
  struct Heard {
    double frequencyHz;
    size_t onsetSample;  // in the recording, before which the pluck was not yet played
  };
  std::vector<Heard> plucks;
  for (int round = 0; round < kRounds; ++round) {
    for (const Note& note : notes) {
      PluckRecipe recipe;
      recipe.f0Hz = MidiHz(note.midi);
      recipe.leadS = 0.2;
      recipe.noteS = 1.5;
      Pluck pluck = MakePluck(recipe);
      pluck.samples.resize(pluck.samples.size() + kRateHz, 0.0f);
      plucks.push_back({recipe.f0Hz, recorder.SamplesSoFar()});
      Play(pluck.samples);
    }
  }
  std::this_thread::sleep_for(500ms);
  double linesPeakMiB = PeakMiB(listener.pid);
  kill(listener.pid, SIGINT);
  WaitExit(listener, 10s);
  lines.reader.join();
  close(listener.output);
  close(listener.errors);
  std::vector<int16_t> heard = recorder.Samples();

  std::vector<double> highLatencies, lowLatencies;
  int wrong = 0;
  for (const Heard& pluck : plucks) {
    size_t onset = pluck.onsetSample;
    while (onset < heard.size() && std::abs(int{heard[onset]}) < kOnsetLevel) ++onset;
    if (onset >= heard.size()) continue;
    Clock::time_point entered = recorder.TimeOfSample(onset);
    std::lock_guard lock(lines.mutex);
    for (const auto& [when, line] : lines.lines) {
      if (when < entered) continue;
      double seconds = 0, hz = 0;
      char name[16];
      if (std::sscanf(line.c_str(), "%lf %15s %lf", &seconds, name, &hz) != 3) continue;
      if (std::abs(1200 * std::log2(hz / pluck.frequencyHz)) > 50) ++wrong;
      double ms = Seconds(when - entered) * 1000;
      (pluck.frequencyHz > 100 ? highLatencies : lowLatencies).push_back(ms);
      break;
    }
  }

  // CPU and memory on a terminal: in silence (the source gives zeros), then while a steady A2
  // sounds and the display is drawn with its strobe moving.
  OnTerminal terminal;
  StartOnTerminal(terminal, program);
  std::this_thread::sleep_for(2s);
  double before = CpuSeconds(terminal.pid);
  double mainBefore = CpuSeconds(terminal.pid, true);
  std::this_thread::sleep_for(10s);
  double silentCpu = (CpuSeconds(terminal.pid) - before) / 10;
  double silentMainCpu = (CpuSeconds(terminal.pid, true) - mainBefore) / 10;
  std::thread tone([] { Play(Steady(110.3, 14)); });
  std::this_thread::sleep_for(2s);
  before = CpuSeconds(terminal.pid);
  mainBefore = CpuSeconds(terminal.pid, true);
  std::this_thread::sleep_for(10s);
  double drawingCpu = (CpuSeconds(terminal.pid) - before) / 10;
  double drawingMainCpu = (CpuSeconds(terminal.pid, true) - mainBefore) / 10;
  tone.join();
  double terminalPeakMiB = PeakMiB(terminal.pid);
  StopOnTerminal(terminal);

  // The same steady A2 with reading lines to a pipe.
  Child piped = Spawn({program});
  std::this_thread::sleep_for(1s);
  std::thread tone2([] { Play(Steady(110.3, 12)); });
  std::this_thread::sleep_for(1s);
  before = CpuSeconds(piped.pid);
  std::this_thread::sleep_for(10s);
  double linesCpu = (CpuSeconds(piped.pid) - before) / 10;
  tone2.join();
  kill(piped.pid, SIGTERM);
  WaitExit(piped, 10s);
  recorder.Stop();

  double highMedian = Median(highLatencies), lowMedian = Median(lowLatencies);
  double highMax =
      highLatencies.empty() ? NAN : *std::max_element(highLatencies.begin(), highLatencies.end());
  double lowMax =
      lowLatencies.empty() ? NAN : *std::max_element(lowLatencies.begin(), lowLatencies.end());
  double peak = std::max(linesPeakMiB, terminalPeakMiB);
  auto met = [](bool ok) { return ok ? "yes" : "NO"; };
  Row("measure", "this run", "target", "met");
  std::printf("|%s|%s|%s|%s|\n", std::string(64, '-').c_str(), std::string(24, '-').c_str(),
              std::string(12, '-').c_str(), std::string(6, '-').c_str());
  Row("latency, pluck in the source to first reading, >100 Hz: median",
      Format("%.1f ms", highMedian) + " of " + std::to_string(highLatencies.size()), "-", "-");
  Row("latency above 100 Hz: largest", Format("%.1f ms", highMax), "<= 100 ms",
      met(highMax <= 100));
  Row("latency below 100 Hz (D2, E2): median",
      Format("%.1f ms", lowMedian) + " of " + std::to_string(lowLatencies.size()), "-", "-");
  Row("latency below 100 Hz: largest", Format("%.1f ms", lowMax), "<= 200 ms", met(lowMax <= 200));
  Row("first readings more than 50 cents from the pluck", std::to_string(wrong), "0",
      met(wrong == 0));
  Row("CPU listening, display drawn on a terminal: all threads",
      Format("%.2f %%", drawingCpu * 100), "<= 3 %", met(drawingCpu <= 0.03));
  Row("CPU listening, display drawn: the program's own thread",
      Format("%.2f %%", drawingMainCpu * 100), "-", "-");
  Row("CPU listening, reading lines to a pipe: all threads", Format("%.2f %%", linesCpu * 100), "-",
      "-");
  Row("CPU in silence, display on a terminal: all threads", Format("%.2f %%", silentCpu * 100),
      "<= 1 %", met(silentCpu <= 0.01));
  Row("CPU in silence: the program's own thread", Format("%.2f %%", silentMainCpu * 100), "-", "-");
  Row("peak resident memory (VmHWM)", Format("%.2f MiB", peak), "<= 10 MiB", met(peak <= 10));
  return 0;
}
