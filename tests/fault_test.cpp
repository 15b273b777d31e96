// The real program when things go wrong: no sound device, the sound server dying under it, closed
// and broken standard streams, random input, and being stopped or interrupted mid-tone.
// Needs the sound server fixture (SOUND_SERVER_DIR) for the tests that listen.
// Usage: fault_tests [gtest flags] program sound_server.sh
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "process.h"
#include "recorder.h"
#include "sound_analysis.h"
#include "tuner_text.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Program;
std::string ServerDir;
std::string Route;
std::string SoundServerScript;
const std::string kHelp = kHelpText;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

long StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Index of the first sample from `from` on that starts `length` samples of silence.
size_t SilenceFrom(const std::vector<int16_t>& s, size_t from, size_t length) {
  size_t run = 0;
  for (size_t i = from; i < s.size(); ++i) {
    run = std::abs(int{s[i]}) <= kQuiet ? run + 1 : 0;
    if (run == length) return i + 1 - length;
  }
  return s.size();
}

// A private sound server of the route's kind, for a test that harms it, reached by the programs
// the test starts until the end of the test, and stopped however the test ends.
class PrivateServer {
 public:
  PrivateServer() : dir_("/tmp/guitar-tuner-fault-" + std::to_string(getpid())) {}
  ~PrivateServer() {
    Run("stop");
    UseSoundServer(ServerDir, Route);
  }
  bool Run(const std::string& action) {
    std::string kind = Route == "pulseaudio" ? "pulseaudio" : "pipewire";
    return std::system((SoundServerScript + " " + action + " " + dir_ + " " + kind).c_str()) == 0;
  }
  bool Start() {
    if (!Run("start")) return false;
    UseSoundServer(dir_, Route);
    return true;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// Reads the program's output until it holds `lines` lines, it ends, or `timeout` passes.
std::string ReadLines(Child& child, size_t lines, std::chrono::seconds timeout) {
  std::string out;
  auto begin = Clock::now();
  while (LineCount(out) < lines && Clock::now() - begin < timeout) {
    char buffer[4096];
    ssize_t n = read(child.output, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TEST(Faults, NoSoundDeviceKeepsTextAndTiming) {
  // No server to reach on any route, and ALSA's own cards looked for where there is none.
  ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/guitar-tuner/native");
  ScopedEnv pipewire("PIPEWIRE_RUNTIME_DIR", "/nonexistent/guitar-tuner");
  ScopedEnv card("ALSA_CARD", "57");
  auto start = Clock::now();
  RunResult result = RunProgram({Program}, "t 200\neak\n");
  double elapsed = SecondsSince(start);
  EXPECT_EQ(result.out, kHelp + kPrompt + IntervalSet("200"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(LineCount(result.err), 1u) << result.err;
  EXPECT_NE(result.err.find("check that a sound server"), std::string::npos)
      << "the notice does not say what to check: " << result.err;
  EXPECT_GE(elapsed, 0.6) << "three silent tones of 200 ms";
  EXPECT_LT(elapsed, 1.6);
}

TEST(Faults, SoundServerDiesMidToneAndComesBack) {
  PrivateServer server;
  ASSERT_TRUE(server.Start());
  Child tuner = Spawn({Program}, Output::kCapture);
  auto begin = Clock::now();
  std::string keys = "t 2000\neat";  // the second "t" prompts once both tones have ended
  ASSERT_EQ(write(tuner.input, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(server.Run("kill"));

  // Back within the tones' time (a PipeWire server takes a few seconds to come up: meanwhile the
  // tones' time is measured); what the program plays from then on is recorded.
  bool restarted = false;
  std::thread restart([&] { restarted = server.Start(); });
  std::string out = ReadLines(tuner, LineCount(kHelp) + 3, 10s);
  double tonesEnded = SecondsSince(begin);
  restart.join();
  ASSERT_TRUE(restarted) << "the server did not come back";
  EXPECT_GE(tonesEnded, 3.95) << "the tones did not take their time";
  EXPECT_LT(tonesEnded, 4.6) << "the program hung on the lost server";
  Recorder recorder(server.Dir());
  ASSERT_TRUE(recorder.Start());
  // Opening again waits a second after the last try.
  std::this_thread::sleep_for(1100ms);

  rusage usage{};
  RunResult rest = Communicate(tuner, "300\nkq", 10s, &usage);
  std::this_thread::sleep_for(300ms);
  Recording heard = Analyze(recorder.Stop());
  // A PipeWire server just started falls behind a cycle now and then: a gap of its own.
  std::string serverNote =
      recorder.SinkFellBehind() ? " (the restarted test server fell behind meanwhile)" : "";

  EXPECT_EQ(rest.status, 0);
  // A spin takes seconds of the run's CPU; the sanitizer build alone comes near 0.2 s.
  EXPECT_LT(CpuSeconds(usage), 0.5) << "spun while the server was gone";
  EXPECT_LE(LineCount(rest.err), 1u) << rest.err;
  ASSERT_FALSE(heard.tones.empty()) << "nothing heard from the server that came back" << serverNote;
  const HeardTone& last = heard.tones.back();
  EXPECT_NEAR(last.frequencyHz, 1000, 0.05) << serverNote;
  EXPECT_NEAR(last.LengthMs(), 300, 3) << heard.tones.size() << " tones heard" << serverNote;
}

TEST(Faults, StalledSoundServerHoldsUpNeitherTonesNorKeys) {
  PrivateServer server;
  ASSERT_TRUE(server.Start());
  Recorder recorder(server.Dir());
  ASSERT_TRUE(recorder.Start());
  Child tuner = Spawn({Program}, Output::kCapture);
  auto begin = Clock::now();
  std::string keys = "t 1000\neat";
  ASSERT_EQ(write(tuner.input, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  std::this_thread::sleep_for(400ms);
  // Stopped, not dead, as a hung server or a stuck Bluetooth sink is: the tones go on in silence.
  ASSERT_TRUE(server.Run("pause"));
  std::string out = ReadLines(tuner, LineCount(kHelp) + 3, 10s);
  double tonesEnded = SecondsSince(begin);
  EXPECT_GE(tonesEnded, 1.95) << "the tones did not take their time";
  EXPECT_LT(tonesEnded, 2.5) << "the stalled server held the tones up";

  // Still stalled: a tone and "q" end the program.
  auto quit = Clock::now();
  rusage usage{};
  RunResult rest = Communicate(tuner, "500\nkq", 10s, &usage);
  double quitTook = SecondsSince(quit);
  EXPECT_EQ(rest.status, 0);
  EXPECT_LT(quitTook, 1.5) << "q after a 500 ms tone was not obeyed at once";
  EXPECT_LT(CpuSeconds(usage), 0.5) << "spun while the server was stalled";
  ASSERT_TRUE(server.Run("resume"));

  // Continued, the server plays again for a new run.
  std::this_thread::sleep_for(500ms);
  size_t resumedAt = recorder.SamplesSoFar();
  RunResult again = RunProgram({Program}, "t 200\nA");
  std::this_thread::sleep_for(300ms);
  std::vector<int16_t> samples = recorder.Stop();
  EXPECT_EQ(again.status, 0);
  ASSERT_LT(resumedAt, samples.size());
  Recording heard = Analyze(std::span(samples).subspan(resumedAt));
  ASSERT_FALSE(heard.tones.empty()) << "nothing heard once the server went on";
  EXPECT_NEAR(heard.tones.back().frequencyHz, 440, 0.05);
  EXPECT_NEAR(heard.tones.back().LengthMs(), 200, 3);
}

TEST(Faults, SoundServerStalledAtStartUpIsToldOnce) {
  // Stopped before the program starts: the sound thread waits inside the device's opening, where
  // it cannot say that the device is missing. The tones take their time in silence, and the user
  // is told once.
  PrivateServer server;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Run("pause"));
  struct ResumeAtEnd {
    PrivateServer& server;
    ~ResumeAtEnd() { server.Run("resume"); }
  } resume{server};
  auto start = Clock::now();
  RunResult result = RunProgram({Program}, "t 300\neak\nq\n", 20s);
  double elapsed = SecondsSince(start);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kHelp + kPrompt + IntervalSet("300"));
  EXPECT_EQ(LineCount(result.err), 1u) << result.err;
  EXPECT_NE(result.err.find("check that a sound server"), std::string::npos)
      << "the notice does not say what to check: " << result.err;
  EXPECT_GE(elapsed, 0.85) << "three silent tones of 300 ms";
  EXPECT_LT(elapsed, 2.5) << "held up by the stalled server";
}

TEST(Faults, BrokenOutputPipe) {
  // As "| head -c 10": the reader goes away after ten bytes; more help screens follow.
  Child tuner = Spawn({Program}, Output::kCapture);
  char first[10];
  ASSERT_EQ(read(tuner.output, first, sizeof first), static_cast<ssize_t>(sizeof first));
  close(tuner.output);
  tuner.output = -1;
  RunResult result = Communicate(tuner, std::string(200, 'i') + "t 5\ne", 30s);
  EXPECT_EQ(result.status, 0);
}

TEST(Faults, ClosedOutputTakesNothingFromTheSound) {
  // Text written between the tones must go nowhere, not into the sound server's connection.
  Recorder recorder(ServerDir);
  ASSERT_TRUE(recorder.Start());
  Child tuner = Spawn({Program}, Output::kClosed);
  RunResult result = Communicate(tuner, "t 100\ne" + std::string(20, 'i') + "k", 30s);
  std::this_thread::sleep_for(300ms);
  Recording heard = Analyze(recorder.Stop());
  EXPECT_EQ(result.status, 0);
  EXPECT_LE(LineCount(result.err), 1u) << result.err;
  ASSERT_EQ(heard.tones.size(), 2u);
  EXPECT_NEAR(heard.tones[0].frequencyHz, 82, 0.05);
  EXPECT_NEAR(heard.tones[1].frequencyHz, 1000, 0.05);
}

TEST(Faults, ClosedInput) {
  Child tuner = Spawn({Program}, Output::kCapture, true);
  RunResult result = Communicate(tuner, "", 30s);
  EXPECT_EQ(result.out, kHelp);
  EXPECT_EQ(result.status, 0);
}

TEST(Faults, RandomBytesRunThrough) {
  std::mt19937 random(20261215);
  std::string input = "t 0\n";
  size_t helps = 1;
  while (input.size() < 100 * 1024) {
    char c = static_cast<char>(random() & 0xFF);
    if (c == 't' || c == 'r' || c == 'q') continue;
    helps += c == 'i';
    input += c;
  }
  auto start = Clock::now();
  RunResult result = RunProgram({Program}, input, 60s);
  EXPECT_LT(SecondsSince(start), 20);
  EXPECT_EQ(result.status, 0);
  std::string expected = kPrompt + IntervalSet("0");
  for (size_t i = 1; i < helps; ++i) expected += kHelp;
  EXPECT_EQ(result.out, kHelp + expected);
}

TEST(Faults, EndlessToneKeepsItsMemoryAndStopsAtAnInterrupt) {
  Child tuner = Spawn({Program});
  std::string keys = "t 4294967295\ne";
  ASSERT_EQ(write(tuner.input, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  std::this_thread::sleep_for(1s);
  long before = StatusField(tuner.pid, "RssAnon");
  std::this_thread::sleep_for(2s);
  long after = StatusField(tuner.pid, "RssAnon");
  ASSERT_GT(before, 0);
  // A tone's samples are 96 KiB a second: keeping any of them would show.
  EXPECT_LE(after - before, 64) << before << " KiB, then " << after << " KiB";

  auto interrupted = Clock::now();
  kill(tuner.pid, SIGINT);
  EXPECT_EQ(WaitExit(tuner, 1s), -1) << "not ended by the interrupt";
  EXPECT_LT(SecondsSince(interrupted), 0.5);
  close(tuner.input);
  if (tuner.pid > 0) kill(tuner.pid, SIGKILL);
}

TEST(Faults, StoppedProgramFallsSilentAndCarriesOnWhenContinued) {
  Recorder recorder(ServerDir);
  ASSERT_TRUE(recorder.Start());
  Child tuner = Spawn({Program});
  std::string keys = "t 1500\ne";
  ASSERT_EQ(write(tuner.input, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  std::this_thread::sleep_for(700ms);

  size_t stoppedAt = recorder.SamplesSoFar();
  kill(tuner.pid, SIGSTOP);
  std::this_thread::sleep_for(1s);
  size_t continuedAt = recorder.SamplesSoFar();
  kill(tuner.pid, SIGCONT);
  RunResult rest = Communicate(tuner, "t 200\nkq", 10s);
  std::this_thread::sleep_for(300ms);
  std::vector<int16_t> heard = recorder.Stop();
  std::string serverNote =
      recorder.SinkFellBehind() ? " (the test server fell behind meanwhile)" : "";

  EXPECT_EQ(rest.status, 0);
  // Through PipeWire's own ALSA plugin, the stream's other end runs in the stopped program, and
  // PipeWire goes on playing the last it had from it until the program continues: nothing the
  // program can change while it is stopped.
  if (Route != "pipewire-alsa") {
    size_t silentFrom = SilenceFrom(heard, stoppedAt, 48 * 300);
    EXPECT_LE(silentFrom, stoppedAt + 48 * 250)
        << "sounded " << (double(silentFrom) - double(stoppedAt)) / 48 << " ms after the stop";
  }
  ASSERT_LT(continuedAt, heard.size());
  Recording after = Analyze(std::span(heard).subspan(continuedAt));
  ASSERT_GE(after.tones.size(), 2u)
      << "the tone and the next did not sound after the stop" << serverNote;
  EXPECT_NEAR(after.tones.front().frequencyHz, 82, 0.05);
  EXPECT_NEAR(after.tones.back().frequencyHz, 1000, 0.05);
  EXPECT_NEAR(after.tones.back().LengthMs(), 200, 3);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [gtest flags] program sound_server.sh\n", argv[0]);
    return 2;
  }
  Program = argv[1];
  SoundServerScript = argv[2];
  Route = TestSoundRoute();
  ServerDir = UseTestSoundServer();
  if (ServerDir.empty()) {
    std::fprintf(stderr, "SOUND_SERVER_DIR names no test sound server\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
