// Measures the tuner against its targets on a real sound server (the tests' private server):
// pacing of back-to-back tones, start-up, peak memory, CPU while waiting and key-to-sound latency.
// Usage: tuner_benchmark program   (SOUND_SERVER_DIR naming the server; bench/run sets it up)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "recorder.h"
#include "sound_analysis.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double TimeRun(const std::vector<std::string>& command, const std::string& input) {
  auto start = Clock::now();
  RunProgram(command, input);
  return Seconds(Clock::now() - start);
}

// CPU time used by the process's threads, or by its main thread alone, in seconds: the
// scheduler's own nanosecond counts.
double CpuSeconds(pid_t pid, bool mainThreadOnly) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    if (mainThreadOnly && task.path().filename() != std::to_string(pid)) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double taskNs = 0;
    schedstat >> taskNs;
    ns += taskNs;
  }
  return ns / 1e9;
}

void Row(const char* what, const std::string& figure, const char* target, const char* met) {
  std::printf("| %-62s | %-22s | %-10s | %-4s |\n", what, figure.c_str(), target, met);
}

void Row(const char* what, const std::string& figure, const char* target, bool met) {
  Row(what, figure, target, met ? "yes" : "NO");
}

// A figure with no target of its own, shown beside one that has a target.
void Row(const char* what, const std::string& figure) { Row(what, figure, "-", "-"); }

std::string Format(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s program\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const std::string serverDir = UseTestSoundServer();

  // Pacing: 24 tones of 100 ms, whole process, start-up and drain included.
  std::vector<double> tunerRuns;
  for (int i = 0; i < 5; ++i) tunerRuns.push_back(TimeRun({program}, "t 100\nssss\n"));
  const unsigned strings[] = {82, 110, 147, 196, 247, 330};
  std::vector<double> soxRuns;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    for (int round = 0; round < 4; ++round) {
      for (unsigned f : strings) {
        RunProgram({"play", "-q", "-n", "synth", "0.1", "sine", std::to_string(f)}, "");
      }
    }
    soxRuns.push_back(Seconds(Clock::now() - start));
  }

  // Start-up: the help screen written and the program gone, on empty input.
  std::vector<double> startups, baselines;
  for (int i = 0; i < 200; ++i) {
    startups.push_back(TimeRun({program}, ""));
    baselines.push_back(TimeRun({"true"}, ""));
  }

  // Latency, CPU while waiting and peak memory, in one run with the sound open.
  Recorder recorder(serverDir);
  if (!recorder.Start()) {
    std::fprintf(stderr, "nothing recorded: is SOUND_SERVER_DIR the test sound server?\n");
    return 1;
  }
  Child tuner = Spawn({program});
  auto type = [&](const std::string& keys) {
    return write(tuner.input, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  };
  type("t 100\n");
  std::this_thread::sleep_for(1s);
  std::vector<size_t> keyAt;
  std::vector<Clock::time_point> keyTime;
  for (int i = 0; i < 10; ++i) {
    keyAt.push_back(recorder.SamplesSoFar());
    keyTime.push_back(Clock::now());
    type("a");
    std::this_thread::sleep_for(600ms);
  }
  std::this_thread::sleep_for(1s);
  double cpuBefore = CpuSeconds(tuner.pid, false);
  double mainCpuBefore = CpuSeconds(tuner.pid, true);
  std::this_thread::sleep_for(5s);
  double cpuWaiting = CpuSeconds(tuner.pid, false) - cpuBefore;
  double mainCpuWaiting = CpuSeconds(tuner.pid, true) - mainCpuBefore;
  close(tuner.input);
  rusage usage{};
  WaitExit(tuner, 10s, &usage);
  std::vector<int16_t> heard = recorder.Stop();
  std::vector<double> latencies;
  for (size_t i = 0; i < keyAt.size(); ++i) {
    size_t first = keyAt[i] + FirstSound(std::span(heard).subspan(keyAt[i]));
    latencies.push_back(Seconds(recorder.TimeOfSample(first) - keyTime[i]) * 1000);
  }

  double pacing = Median(tunerRuns);
  double startup = Median(startups) * 1000;
  double baseline = Median(baselines) * 1000;
  double peakMiB = usage.ru_maxrss / 1024.0;
  double largestLatency = *std::max_element(latencies.begin(), latencies.end());
  Row("measure", "this run", "target", "met");
  std::printf("|%s|%s|%s|%s|\n", std::string(64, '-').c_str(), std::string(24, '-').c_str(),
              std::string(12, '-').c_str(), std::string(6, '-').c_str());
  Row("pacing: 24 tones of 100 ms (\"t 100\", \"ssss\"), median of 5", Format("%.3f s", pacing),
      "<= 2.420 s", pacing <= 2.420);
  Row("pacing: 24 x `play -n synth 0.1 sine F` (sox), median of 3",
      Format("%.3f s", Median(soxRuns)));
  Row("start-up: help screen and exit on empty input, median of 200", Format("%.2f ms", startup),
      "<= 5 ms", startup <= 5);
  Row("start-up of `true` in the same way, for the spawn's own cost", Format("%.2f ms", baseline));
  Row("peak resident memory with the sound open (maxrss)", Format("%.2f MiB", peakMiB), "<= 8 MiB",
      peakMiB <= 8);
  Row("CPU time over 5 s waiting after a tone: the program's thread",
      Format("%.6f s", mainCpuWaiting), "0", mainCpuWaiting == 0);
  Row("CPU time over 5 s waiting after a tone: all threads", Format("%.6f s", cpuWaiting));
  Row("latency: key written to first sounding sample, median of 10",
      Format("%.1f ms", Median(latencies)), "<= 30 ms", Median(latencies) <= 30);
  Row("latency: the same, largest of 10", Format("%.1f ms", largestLatency), "<= 30 ms",
      largestLatency <= 30);
  return 0;
}
