// Measures the tuner against its targets on real sound servers (the tests' private servers), on
// each route from ALSA's "default" to a server: pacing of back-to-back tones beside aplay playing
// the same sound, start-up, the first key's and later keys' latency, peak memory and CPU while
// waiting.
// Usage: tuner_benchmark program PULSEAUDIO_DIR PIPEWIRE_DIR   (bench/run sets the servers up)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "recorder.h"
#include "sound_analysis.h"
#include "tone_samples.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Converts any tick length of the steady clock to seconds as a double, so fractions survive;
// callers multiply by 1000 where they print milliseconds.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its own copy, so sorting leaves the caller's order alone. With an even count it picks the
// upper of the two middle values: ten later keys give index 5, the sixth smallest.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Largest(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

// Wall time from just before the program is started until RunProgram returns, so the cost of
// creating the process is included. That is why the start-up figure is set beside a run of `true`.
double TimeRun(const std::vector<std::string>& command, const std::string& input) {
  auto start = Clock::now();
  RunProgram(command, input);
  return Seconds(Clock::now() - start);
}

std::string Format(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// The six open strings four times, 100 ms each, as the tuner plays them for "t 100" and "ssss".
std::string WriteStrums(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const uint32_t strings[] = {82, 110, 147, 196, 247, 330};
  // One buffer serves all the tones: each is filled and written out before the next overwrites it.
  std::vector<int16_t> samples(ToneFrames(100));
  for (int round = 0; round < 4; ++round) {
    for (uint32_t f : strings) {
      FillToneChunk(f, samples.size(), 0, samples);
      // The length is in bytes, two for each 16-bit sample. The file is bare samples without a
      // header, so the aplay command has to state the format itself.
      out.write(reinterpret_cast<const char*>(samples.data()),
                static_cast<std::streamsize>(samples.size() * 2));
    }
  }
  return path;
}

// From a key written to the program to the first sounding sample that the sink plays.
double KeyToSoundMs(Recorder& recorder, Child& tuner, const std::string& key) {
  // Counted before the key is written, so sound from earlier keys lies in front of this mark and
  // can't be taken for the answer to this one.
  size_t before = recorder.SamplesSoFar();
  auto written = Clock::now();
  if (write(tuner.input, key.data(), key.size()) != static_cast<ssize_t>(key.size())) return -1;
  // Gives the tone time to reach the recording, and also makes the pause before the next key when
  // the caller loops.
  std::this_thread::sleep_for(600ms);
  std::vector<int16_t> heard = recorder.Samples();
  // FirstSound counts from the start of the subspan, so `before` is added to get an index into the
  // whole recording, which is what TimeOfSample is given below.
  size_t first = before + FirstSound(std::span(heard).subspan(before));
  // An index at the end or past it means that nothing sounded in the wait. It gives -1, as a
  // failed or short write does, since a real latency can't be negative.
  if (first >= heard.size()) return -1;
  return Seconds(recorder.TimeOfSample(first) - written) * 1000;
}

struct RouteFigures {
  double pacing = 0, aplayPacing = 0, startup = 0, baseline = 0;
  std::vector<double> firstKeys, laterKeys;
  double peakMiB = 0, mainCpuWaiting = 0, cpuWaiting = 0;
};

RouteFigures Measure(const std::string& program, const std::string& dir, const std::string& route,
                     const std::string& strums) {
  // The route is chosen before anything is started, as every run in this function is meant for
  // that one server.
  UseSoundServer(dir, route);
  RouteFigures f;
  std::vector<double> tunerRuns, aplayRuns;
  // The tuner and aplay take turns, so a slow spell of the machine falls on both instead of on one
  // of the two medians being compared.
  for (int i = 0; i < 5; ++i) {
    tunerRuns.push_back(TimeRun({program}, "t 100\nssss\n"));
    // The raw type, sample format, rate and channel count describe the headerless strums file. The
    // buffer time is in microseconds: 40000 is the 40 ms named in the table.
    aplayRuns.push_back(TimeRun({"aplay", "-q", "-t", "raw", "-f", "S16_LE", "-r", "48000", "-c",
                                 "1", "--buffer-time=40000", strums},
                                ""));
  }
  f.pacing = Median(tunerRuns);
  f.aplayPacing = Median(aplayRuns);

  std::vector<double> startups, baselines;
  // These runs last only milliseconds, so many are needed for a steady median. `true` does no work
  // of its own, so its time is the price of starting and reaping a process.
  for (int i = 0; i < 200; ++i) {
    startups.push_back(TimeRun({program}, ""));
    baselines.push_back(TimeRun({"true"}, ""));
  }
  f.startup = Median(startups) * 1000;
  f.baseline = Median(baselines) * 1000;

  // Started only now, so the pacing and start-up runs above were timed without a recorder beside
  // them.
  Recorder recorder(dir);
  if (!recorder.Start()) {
    std::fprintf(stderr, "nothing recorded from %s\n", dir.c_str());
    return f;
  }
  // The first key after start, typed as soon as a person could after the help screen appears.
  for (int i = 0; i < 5; ++i) {
    // A new process for each measurement, because only a program's first key shows the cost of
    // starting the sound from nothing.
    Child tuner = Spawn({program});
    std::this_thread::sleep_for(300ms);
    f.firstKeys.push_back(KeyToSoundMs(recorder, tuner, "a"));
    Communicate(tuner, "", 10s);
  }
  // Later keys, each after a pause in which the stream has stopped; then the wait at the prompt.
  Child tuner = Spawn({program});
  // Short tones of 100 ms end well inside the 600 ms that KeyToSoundMs waits, which leaves the
  // stream idle before the next key.
  std::string interval = "t 100\n";
  if (write(tuner.input, interval.data(), interval.size()) < 0) return f;
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 10; ++i) f.laterKeys.push_back(KeyToSoundMs(recorder, tuner, "a"));
  // Lets the last tone die away, so that the window measured below holds waiting alone.
  std::this_thread::sleep_for(1s);
  // The CPU times are totals since the program started, so the cost of the wait is the difference
  // of two readings taken around the 5 s sleep. The flag selects the main thread alone (true) or
  // all threads (false).
  double cpuBefore = CpuSeconds(tuner.pid, false);
  double mainCpuBefore = CpuSeconds(tuner.pid, true);
  std::this_thread::sleep_for(5s);
  f.cpuWaiting = CpuSeconds(tuner.pid, false) - cpuBefore;
  f.mainCpuWaiting = CpuSeconds(tuner.pid, true) - mainCpuBefore;
  // Closing the pipe gives the program end of input, so it can leave its prompt. This must come
  // before WaitExit, which fills in the usage when the process has ended.
  close(tuner.input);
  rusage usage{};
  WaitExit(tuner, 10s, &usage);
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB: 6144 becomes 6.00.
  f.peakMiB = usage.ru_maxrss / 1024.0;
  recorder.Stop();
  return f;
}

// Prints one Markdown table row. The widths only pad, so a longer label pushes its cells to the
// right without being cut.
void Row(const std::string& what, const std::vector<std::string>& figures,
         const std::string& target) {
  std::printf("| %-52s |", what.c_str());
  for (const std::string& figure : figures) std::printf(" %-16s |", figure.c_str());
  std::printf(" %-22s |\n", target.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s program PULSEAUDIO_DIR PIPEWIRE_DIR\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  // Both PipeWire routes use the same server directory and differ in the way to it. The order here
  // is the order of the columns, so the header row must follow it.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"pulseaudio", argv[2]}, {"pipewire-alsa", argv[3]}, {"pipewire-pulse", argv[3]}};
  // The process id in the name keeps two benchmarks running at once from writing the same file.
  std::string strums = WriteStrums(std::filesystem::temp_directory_path() /
                                   ("guitar-tuner-strums-" + std::to_string(getpid()) + ".raw"));
  std::vector<RouteFigures> figures;
  for (const auto& [route, dir] : routes) {
    // Progress goes to stderr, so stdout holds only the table and can be redirected into a
    // document.
    std::fprintf(stderr, "measuring %s...\n", route.c_str());
    figures.push_back(Measure(program, dir, route, strums));
  }
  std::filesystem::remove(strums);

  // Builds a row by applying `show` to the figures of each route in turn, so a new measure needs
  // only one more call.
  auto row = [&](const std::string& what,
                 const std::function<std::string(const RouteFigures&)>& show,
                 const std::string& target) {
    std::vector<std::string> shown;
    for (const RouteFigures& f : figures) shown.push_back(show(f));
    Row(what, shown, target);
  };
  Row("measure", {"PulseAudio", "PipeWire (ALSA)", "PipeWire (pulse)"}, "target");
  // Each run of dashes is the cell's width in Row plus its two spaces: 52 + 2 = 54, 16 + 2 = 18,
  // 22 + 2 = 24. Another route needs another group here and another heading above.
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(18, '-').c_str(),
              std::string(18, '-').c_str(), std::string(18, '-').c_str(),
              std::string(24, '-').c_str());
  row(
      "pacing: 24 tones of 100 ms (\"t 100\", \"ssss\"), median of 5",
      [](const RouteFigures& f) { return Format("%.3f s", f.pacing); }, "<= aplay; PA <= 2.420 s");
  row(
      "pacing: aplay, the same 2.4 s, 40 ms buffer, median of 5",
      [](const RouteFigures& f) { return Format("%.3f s", f.aplayPacing); }, "-");
  row(
      "start-up: help screen and exit on empty input, median of 200",
      [](const RouteFigures& f) { return Format("%.2f ms", f.startup); }, "<= true + 5 ms");
  row(
      "start-up of `true` in the same way",
      [](const RouteFigures& f) { return Format("%.2f ms", f.baseline); }, "-");
  row(
      "first key 300 ms after start to sound: median of 5",
      [](const RouteFigures& f) { return Format("%.1f ms", Median(f.firstKeys)); }, "<= 30 ms");
  row(
      "first key: largest of 5",
      [](const RouteFigures& f) { return Format("%.1f ms", Largest(f.firstKeys)); }, "<= 30 ms");
  row(
      "later keys, each after 600 ms idle: median of 10",
      [](const RouteFigures& f) { return Format("%.1f ms", Median(f.laterKeys)); }, "<= 30 ms");
  row(
      "later keys: largest of 10",
      [](const RouteFigures& f) { return Format("%.1f ms", Largest(f.laterKeys)); }, "<= 30 ms");
  row(
      "peak resident memory with the sound open (maxrss)",
      [](const RouteFigures& f) { return Format("%.2f MiB", f.peakMiB); }, "<= 8 MiB");
  row(
      "CPU over 5 s waiting after a tone: the program's thread",
      [](const RouteFigures& f) { return Format("%.6f s", f.mainCpuWaiting); }, "0");
  row(
      "CPU over 5 s waiting after a tone: all threads",
      [](const RouteFigures& f) { return Format("%.6f s", f.cpuWaiting); }, "-");
  return 0;
}
