// Measures guitar-listen listening live on real sound servers (the tests' private servers), on each
// route from ALSA's "default" to a server: the latency from a pluck entering the server's source to
// the first reading written, CPU per thread while listening (display drawn on a pseudo-terminal,
// or reading lines) and in silence, peak memory.
// Usage: live_benchmark guitar-listen PULSEAUDIO_DIR PIPEWIRE_DIR   (bench/run sets them up)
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
#include <functional>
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

// Plays samples into the sink "tap" of the server whose PulseAudio socket is `server` (the
// program's own PULSE_SERVER leads nowhere on the pipewire-alsa route); returns when they have
// been handed over. A latency of 100 ms: on PipeWire a shorter one would lower the graph's
// quantum below its default while a pluck plays.
void Play(const std::string& server, const std::vector<float>& samples) {
  std::vector<int16_t> pcm;
  for (float s : samples) pcm.push_back(static_cast<int16_t>(std::lround(s * 32767)));
  Child player = Spawn({"pacat", "-s", server, "--raw", "--rate=48000", "--channels=1",
                        "--format=s16le", "--latency-msec=100", "-d", "tap"});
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

// The six open strings of standard tuning held together, each a few cents off its note, as a
// strum that does not die: the program stays in strum mode while it sounds.
std::vector<float> SteadyStrum(double seconds) {
  const double strings[] = {82.41, 110.0, 146.83, 196.0, 246.94, 329.63};
  const double cents[] = {-3.0, 2.0, -6.0, 4.0, -2.0, 7.0};
  std::vector<float> samples(static_cast<size_t>(seconds * kRateHz), 0.0f);
  for (int s = 0; s < 6; ++s) {
    std::vector<float> tone = Steady(strings[s] * std::exp2(cents[s] / 1200.0), seconds);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] += tone[i] / 3.0f;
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

void Row(const std::string& what, const std::vector<std::string>& figures,
         const std::string& target) {
  std::printf("| %-58s |", what.c_str());
  for (const std::string& figure : figures) std::printf(" %-17s |", figure.c_str());
  std::printf(" %-10s |\n", target.c_str());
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
  // The child takes this process's environment, the route's among it.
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

// CPU of the program's threads over an interval, as shares of a core: all of them, its main
// thread, and the others (the sound library's: libpulse's, or PipeWire's).
struct Cpu {
  double all = NAN;
  double main = NAN;
  double library() const { return all - main; }
};

Cpu MeasureCpu(pid_t pid, std::chrono::seconds interval) {
  double allBefore = CpuSeconds(pid), mainBefore = CpuSeconds(pid, true);
  std::this_thread::sleep_for(interval);
  double seconds = std::chrono::duration<double>(interval).count();
  return {(CpuSeconds(pid) - allBefore) / seconds, (CpuSeconds(pid, true) - mainBefore) / seconds};
}

struct RouteFigures {
  std::vector<double> highLatencies, lowLatencies;
  int wrong = 0;
  Cpu silent, drawing, strumming, lines;
  double peakMiB = NAN;
};

RouteFigures Measure(const std::string& program, const std::string& dir, const std::string& route) {
  RouteFigures f;
  UseSoundServer(dir, route);
  const std::string server = "unix:" + dir + "/pulse/native";
  // The sink's monitor is the source: named the default, as PipeWire does not take a monitor
  // for one by itself.
  std::system(("pactl -s " + server + " set-default-source tap.monitor").c_str());
  Recorder recorder(dir);
  if (!recorder.Start()) {
    std::fprintf(stderr, "nothing recorded from %s: is it a test sound server?\n", dir.c_str());
    std::exit(1);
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
      Play(server, pluck.samples);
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
      if (std::abs(1200 * std::log2(hz / pluck.frequencyHz)) > 50) ++f.wrong;
      double ms = Seconds(when - entered) * 1000;
      (pluck.frequencyHz > 100 ? f.highLatencies : f.lowLatencies).push_back(ms);
      break;
    }
  }

  // CPU and memory on a terminal: in silence (the source gives zeros), then while a steady A2
  // sounds and the display is drawn with its strobe moving.
  OnTerminal terminal;
  StartOnTerminal(terminal, program);
  std::this_thread::sleep_for(2s);
  f.silent = MeasureCpu(terminal.pid, 10s);
  std::thread tone([&] { Play(server, Steady(110.3, 14)); });
  std::this_thread::sleep_for(2s);
  f.drawing = MeasureCpu(terminal.pid, 10s);
  tone.join();
  std::this_thread::sleep_for(2s);
  std::thread strum([&] { Play(server, SteadyStrum(14)); });
  std::this_thread::sleep_for(2s);
  f.strumming = MeasureCpu(terminal.pid, 10s);
  strum.join();
  double terminalPeakMiB = PeakMiB(terminal.pid);
  StopOnTerminal(terminal);

  // The same steady A2 with reading lines to a pipe.
  Child piped = Spawn({program});
  std::this_thread::sleep_for(1s);
  std::thread tone2([&] { Play(server, Steady(110.3, 12)); });
  std::this_thread::sleep_for(1s);
  f.lines = MeasureCpu(piped.pid, 10s);
  tone2.join();
  kill(piped.pid, SIGTERM);
  WaitExit(piped, 10s);
  recorder.Stop();
  f.peakMiB = std::max(linesPeakMiB, terminalPeakMiB);
  return f;
}

double Largest(const std::vector<double>& values) {
  return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s guitar-listen PULSEAUDIO_DIR PIPEWIRE_DIR\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"pulseaudio", argv[2]}, {"pipewire-alsa", argv[3]}, {"pipewire-pulse", argv[3]}};
  std::vector<RouteFigures> figures;
  for (const auto& [route, dir] : routes) {
    std::fprintf(stderr, "measuring guitar-listen on %s...\n", route.c_str());
    figures.push_back(Measure(program, dir, route));
  }

  // A figure that misses its target is marked.
  auto row = [&](const std::string& what, const std::function<double(const RouteFigures&)>& value,
                 const char* format, const std::string& target,
                 const std::function<bool(double)>& met = nullptr) {
    std::vector<std::string> shown;
    for (const RouteFigures& f : figures) {
      double v = value(f);
      shown.push_back(Format(format, v) + (met && !met(v) ? " (NO)" : ""));
    }
    Row(what, shown, target);
  };
  auto percent = [](double share) { return share * 100; };
  Row("measure", {"PulseAudio", "PipeWire (ALSA)", "PipeWire (pulse)"}, "target");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(60, '-').c_str(), std::string(19, '-').c_str(),
              std::string(19, '-').c_str(), std::string(19, '-').c_str(),
              std::string(12, '-').c_str());
  row(
      "latency, pluck to first reading, above 100 Hz: median",
      [](const RouteFigures& f) { return Median(f.highLatencies); }, "%.1f ms", "-");
  row(
      "latency above 100 Hz: largest (15 plucks)",
      [](const RouteFigures& f) { return Largest(f.highLatencies); }, "%.1f ms", "<= 100 ms",
      [](double v) { return v <= 100; });
  row(
      "latency below 100 Hz (D2, E2): median",
      [](const RouteFigures& f) { return Median(f.lowLatencies); }, "%.1f ms", "-");
  row(
      "latency below 100 Hz: largest (6 plucks)",
      [](const RouteFigures& f) { return Largest(f.lowLatencies); }, "%.1f ms", "<= 200 ms",
      [](double v) { return v <= 200; });
  row(
      "plucks without a first reading, or one 50 cents off",
      [](const RouteFigures& f) {
        return double(f.wrong + 21 - f.highLatencies.size() - f.lowLatencies.size());
      },
      "%.0f", "0", [](double v) { return v == 0; });
  row(
      "CPU in silence, display on a terminal: all threads",
      [&](const RouteFigures& f) { return percent(f.silent.all); }, "%.2f %%", "<= 1 %",
      [](double v) { return v <= 1; });
  row(
      "CPU in silence: the program's own thread",
      [&](const RouteFigures& f) { return percent(f.silent.main); }, "%.2f %%", "-");
  row(
      "CPU in silence: the sound library's threads",
      [&](const RouteFigures& f) { return percent(f.silent.library()); }, "%.2f %%", "-");
  row(
      "CPU, a held A2, display drawn on a terminal: all threads",
      [&](const RouteFigures& f) { return percent(f.drawing.all); }, "%.2f %%", "<= 3 %",
      [](double v) { return v <= 3; });
  row(
      "CPU, a held A2, display drawn: the program's own thread",
      [&](const RouteFigures& f) { return percent(f.drawing.main); }, "%.2f %%", "-");
  row(
      "CPU, a held A2, display drawn: the sound library's threads",
      [&](const RouteFigures& f) { return percent(f.drawing.library()); }, "%.2f %%", "-");
  row(
      "CPU, a held strum of six strings, display drawn: all threads",
      [&](const RouteFigures& f) { return percent(f.strumming.all); }, "%.2f %%", "<= 3 %",
      [](double v) { return v <= 3.0; });
  row(
      "CPU, a held strum of six strings, display drawn: the program's own thread",
      [&](const RouteFigures& f) { return percent(f.strumming.main); }, "%.2f %%", "-");
  row(
      "CPU, a held A2, reading lines to a pipe: all threads",
      [&](const RouteFigures& f) { return percent(f.lines.all); }, "%.2f %%", "-");
  row(
      "peak resident memory (VmHWM)", [](const RouteFigures& f) { return f.peakMiB; }, "%.2f MiB",
      "<= 10 MiB", [](double v) { return v <= 10; });
  return 0;
}
