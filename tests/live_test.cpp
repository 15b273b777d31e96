// The real guitar-listen listening live: plucks played into a null sink of the test sound server,
// whose monitor is the default source, read as reading lines; and what goes wrong while listening:
// no input, the server dying or stopping, the program falling behind, a reader that goes away; and
// silence that costs next to nothing. On the route SOUND_ROUTE names (recorder.h).
// Usage: live_tests [gtest flags] guitar-listen sound_server.sh   (SOUND_SERVER_DIR set)
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pluck.h"
#include "process.h"
#include "reading_lines.h"
#include "recorder.h"
#include "sound_file.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRateHz = 48'000;
std::string Program;
std::string SoundServerScript;
std::string Route;

std::string ServerKind() { return Route == "pulseaudio" ? "pulseaudio" : "pipewire"; }

// The PulseAudio socket of the server in `dir` (pipewire-pulse's, for PipeWire), which pactl and
// pacat are told: on the pipewire-alsa route the program's own PULSE_SERVER leads nowhere.
std::string PulseSocket(const std::string& dir) { return "unix:" + dir + "/pulse/native"; }

// sound_server.sh with `action` on the server in `dir`; true when it succeeded.
bool ServerScript(const std::string& action, const std::string& dir) {
  return std::system((SoundServerScript + " " + action + " " + dir + " " + ServerKind()).c_str()) ==
         0;
}

// pactl's output for the server in `dir`, without its line end; empty when it failed.
std::string Pactl(const std::string& dir, const std::string& arguments) {
  std::string output;
  std::string command = "pactl -s " + PulseSocket(dir) + " " + arguments + " 2>/dev/null";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (pclose(pipe) != 0) return "";
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// A null sink whose monitor is the default source while the test runs, kept playing silence (an
// idle null sink's monitor gives nothing, as a suspended microphone would).
class TestSource;
// The source of the tests on the shared test server, for the whole run.
TestSource* Source = nullptr;

class TestSource {
 public:
  // A sink of the server in `dir`.
  TestSource(const std::string& dir, const std::string& sink) : dir_(dir), sink_(sink) {
    // A new sink can become the default and take the other tests' streams: it is put back.
    std::string oldSink = Pactl(dir, "get-default-sink");
    oldSource_ = Pactl(dir, "get-default-source");
    module_ = Pactl(dir, "load-module module-null-sink sink_name=" + sink +
                             " rate=48000 channels=1 format=s16le");
    if (!oldSink.empty()) Pactl(dir, "set-default-sink " + oldSink);
    Pactl(dir, "set-default-source " + sink + ".monitor");
    keeper_ = Spawn({"pacat", "-s", PulseSocket(dir), "--raw", "--rate=48000", "--channels=1",
                     "--format=s16le", "--latency-msec=10", "-d", sink, "/dev/zero"});
    // A new null sink starts at a long latency; it settles within about 2.5 s.
    std::this_thread::sleep_for(2500ms);
  }
  ~TestSource() {
    if (keeper_.pid > 0) {
      kill(keeper_.pid, SIGTERM);
      WaitExit(keeper_, 5s);
    }
    if (keeper_.input >= 0) close(keeper_.input);
    if (!module_.empty()) Pactl(dir_, "unload-module " + module_);
    if (!oldSource_.empty()) Pactl(dir_, "set-default-source " + oldSource_);
  }
  bool Ready() const { return !module_.empty(); }

  // Plays the samples into the sink and returns when they have been handed over.
  void Play(const std::vector<int16_t>& samples) const {
    // Room for a test process that is slow to write on a loaded machine: no gaps in the sound.
    Child player = Spawn({"pacat", "-s", PulseSocket(dir_), "--raw", "--rate=48000", "--channels=1",
                          "--format=s16le", "--latency-msec=100", "-d", sink_});
    WriteAll(player.input, {reinterpret_cast<const char*>(samples.data()), samples.size() * 2});
    close(player.input);
    player.input = -1;
    WaitExit(player, 30s);
  }

 private:
  std::string dir_;
  std::string sink_;
  std::string module_;
  std::string oldSource_;
  Child keeper_;
};

// A plucked string of tests/pluck.cpp, then `silenceS` of silence.
std::vector<int16_t> Pluck(double frequencyHz, double seconds, double silenceS = 0.5) {
  PluckRecipe recipe;
  recipe.f0Hz = frequencyHz;
  recipe.leadS = 0;
  recipe.noteS = seconds;
  recipe.peakAmplitude = 0.5;
  std::vector<int16_t> samples = ToPcm16(MakePluck(recipe).samples);
  samples.resize(samples.size() + static_cast<size_t>(silenceS * kRateHz), 0);
  return samples;
}

std::vector<int16_t> Tone(double frequencyHz, double seconds) {
  std::vector<int16_t> samples;
  const double kTwoPi = 2 * std::acos(-1.0);
  for (int n = 0; n < static_cast<int>(seconds * kRateHz); ++n) {
    samples.push_back(
        static_cast<int16_t>(std::lround(std::sin(kTwoPi * frequencyHz * n / kRateHz) * 10000)));
  }
  return samples;
}

double Cents(double hz, double referenceHz) { return 1200 * std::log2(hz / referenceHz); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? NAN : values[values.size() / 2];
}

// Stops the program as Ctrl+C would and collects what it wrote.
RunResult Stop(Child& program) {
  kill(program.pid, SIGINT);
  return Communicate(program, "", 10s);
}

struct PluckCase {
  const char* name;
  double frequencyHz;
  const char* note;
};

void PrintTo(const PluckCase& c, std::ostream* os) { *os << c.name; }

class LivePlucks : public testing::TestWithParam<PluckCase> {};

TEST_P(LivePlucks, ReadAsTheyArePlayed) {
  const PluckCase& c = GetParam();
  const TestSource& source = *Source;
  std::vector<int16_t> pluck = Pluck(c.frequencyHz, 2.0);
  Child program = Spawn({Program}, Output::kCapture);
  std::this_thread::sleep_for(500ms);
  source.Play(pluck);
  RunResult result = Stop(program);

  // The same samples read from a file, as the file mode does.
  std::string wav = "/tmp/guitar-listen-live-test-" + std::to_string(getpid()) + ".wav";
  ASSERT_EQ(WriteSoundFile(wav, pluck), "");
  RunResult fromFile = RunProgram({Program, "--input", wav}, "", 60s);
  std::remove(wav.c_str());
  std::vector<double> fileCents;
  for (const Reading& r : ParseReadings(fromFile.out)) {
    fileCents.push_back(Cents(r.hz, c.frequencyHz));
  }
  ASSERT_FALSE(fileCents.empty()) << c.name << ": no readings from the file\n" << fromFile.err;

  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<Reading> readings = ParseReadings(result.out);
  // Two seconds of pluck: a reading every 50 ms while it sounds clearly.
  ASSERT_GE(readings.size(), 20u) << c.name << ": only " << readings.size() << " readings\n"
                                  << result.out;
  std::vector<double> cents;
  size_t wrongNotes = 0;
  for (const Reading& r : readings) {
    cents.push_back(Cents(r.hz, c.frequencyHz));
    wrongNotes += r.note != c.note;
  }
  EXPECT_NEAR(Median(cents), 0, 0.5)
      << c.name << ": median reading off by " << Median(cents) << " cents";
  // Live, the start of the sound falls anywhere in a block; the readings come at other moments of
  // the same pluck, so they may differ a little from the file's.
  EXPECT_NEAR(Median(cents), Median(fileCents), 0.1)
      << c.name << ": live median " << Median(cents) << " cents, from the file "
      << Median(fileCents) << " cents";
  EXPECT_LE(wrongNotes, 2u) << c.name << ": readings not " << c.note << "\n" << result.out;
  for (size_t i = 1; i < readings.size(); ++i) {
    EXPECT_GT(readings[i].seconds, readings[i - 1].seconds) << "reading " << i << " out of order";
  }
}

INSTANTIATE_TEST_SUITE_P(Live, LivePlucks,
                         testing::Values(PluckCase{"E2_sixth_string", 82.4069, "E2"},
                                         PluckCase{"A2_sharp_by_7_cents", 110 * 1.004052, "A2"},
                                         PluckCase{"G3_flat_by_12_cents", 196 * 0.993093, "G3"},
                                         PluckCase{"E4_first_string", 329.6276, "E4"}));

TEST(LiveFaults, NoCaptureDevice) {
  // No server to reach on the route, and ALSA's own cards looked for where there is none.
  ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/guitar-listen/native");
  ScopedEnv pipewire("PIPEWIRE_RUNTIME_DIR", "/nonexistent/guitar-listen");
  ScopedEnv card("ALSA_CARD", "57");
  RunResult result = RunProgram({Program}, "", 10s);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find("sound input"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("arecord -L"), std::string::npos) << "what to check: " << result.err;
  EXPECT_EQ(result.out, "");
}

TEST(LiveFaults, SilenceCostsNextToNothing) {
  // The source gives zeros. Listening takes a few milliseconds of CPU a second; a loop that waits
  // on a descriptor that stays ready takes a quarter of a core or more.
  Child program = Spawn({Program}, Output::kCapture);
  std::this_thread::sleep_for(1s);
  double before = CpuSeconds(program.pid);
  std::this_thread::sleep_for(4s);
  double used = CpuSeconds(program.pid) - before;
  RunResult result = Stop(program);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "") << "the input was lost in silence";
  EXPECT_LT(used, 0.4) << "spun in silence: " << used << " s of CPU in 4 s";
}

TEST(LiveFaults, FallingBehindSkipsWhatWasLost) {
  // The pitch changes while the program stands still: no reading may mix the two.
  const TestSource& source = *Source;
  Child program = Spawn({Program}, Output::kCapture);
  std::this_thread::sleep_for(500ms);
  std::vector<int16_t> tones = Tone(110, 1.5);
  std::vector<int16_t> second = Tone(165, 3.0);
  tones.insert(tones.end(), second.begin(), second.end());
  std::thread player([&] { source.Play(tones); });
  // Stopped from 0.5 s into the tones to 2.0 s: the change at 1.5 s falls in the hole.
  std::this_thread::sleep_for(1s);
  kill(program.pid, SIGSTOP);
  std::this_thread::sleep_for(1500ms);
  kill(program.pid, SIGCONT);
  player.join();
  RunResult result = Stop(program);

  EXPECT_EQ(result.status, 0);
  std::vector<Reading> readings = ParseReadings(result.out);
  size_t jump = 0;
  for (size_t i = 1; i < readings.size(); ++i) {
    if (readings[i].seconds - readings[i - 1].seconds > 0.5) jump = i;
  }
  ASSERT_GT(jump, 0u) << "no hole in the input clock where the program stood still\n" << result.out;
  EXPECT_GE(readings[jump].seconds - readings[jump - 1].seconds, 1.0)
      << "the clock did not move on by what was lost";
  // The tones are 700 cents apart: a reading over both would be far from either. (A first reading
  // on a fresh window may be a few cents off.) The tones' own start and end are no steady pitch:
  // the first and the last reading are left out.
  for (size_t i = 1; i + 1 < readings.size(); ++i) {
    double off =
        std::min(std::abs(Cents(readings[i].hz, 110)), std::abs(Cents(readings[i].hz, 165)));
    EXPECT_LT(off, 20) << "reading " << i << " at " << readings[i].seconds
                       << " s spans the hole: " << readings[i].hz << " Hz";
  }
  EXPECT_GE(readings.size() - jump, 20u) << "listening did not go on after the stop";
  EXPECT_LT(std::abs(Cents(readings[jump].hz, 165)), 20)
      << "first reading after the stop: " << readings[jump].hz << " Hz";
}

// Where the reading lines go, and what becomes of the program when they cannot go there.
struct OutputCase {
  const char* name;
  Output output;
  bool readThreeLines;  // reads three lines and goes away, as "| head -3"
  int status;
  const char* error;  // on standard error; empty: nothing
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class LiveOutputs : public testing::TestWithParam<OutputCase> {};

TEST_P(LiveOutputs, ExitStatusAndMessage) {
  const OutputCase& c = GetParam();
  const TestSource& source = *Source;
  Child program = Spawn({Program}, c.output);
  std::thread player([&] { source.Play(Tone(220, 2.0)); });
  if (c.readThreeLines) {
    std::string out;
    auto deadline = Clock::now() + 10s;
    while (std::count(out.begin(), out.end(), '\n') < 3 && Clock::now() < deadline) {
      char buffer[256];
      ssize_t n = read(program.output, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    close(program.output);
    program.output = -1;
  }
  RunResult result = Communicate(program, "", 10s);
  player.join();
  EXPECT_EQ(result.status, c.status) << "still running, or ended by a signal (-1)\n" << result.err;
  if (*c.error == '\0') {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    LiveFaults, LiveOutputs,
    testing::Values(OutputCase{"reader_goes_away", Output::kCapture, true, 0, ""},
                    // Readings that cannot be written are no success: a log on a full disk.
                    OutputCase{"full_disk", Output::kFull, false, 1,
                               "cannot write the readings: No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

// A private sound server of the route's kind, for a test that harms it, reached by the programs
// the test starts until the end of the test, and stopped (continued first) however the test ends.
class PrivateServer {
 public:
  PrivateServer() : dir_("/tmp/guitar-listen-fault-" + std::to_string(getpid())) {}
  ~PrivateServer() {
    ServerScript("resume", dir_);
    ServerScript("stop", dir_);
    UseTestSoundServer();
  }
  bool Start() {
    if (!ServerScript("start", dir_)) return false;
    UseSoundServer(dir_, Route);
    return true;
  }
  bool Run(const std::string& action) { return ServerScript(action, dir_); }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(LiveFaults, SoundServerDiesAndComesBack) {
  PrivateServer server;
  ASSERT_TRUE(server.Start());
  rusage usage{};
  Child program = Spawn({Program}, Output::kCapture);
  {
    TestSource source(server.Dir(), "listen_test");
    ASSERT_TRUE(source.Ready());
    source.Play(Tone(110, 1.0));
    ASSERT_TRUE(server.Run("kill"));
  }
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(server.Run("start"));
  {
    TestSource source(server.Dir(), "listen_test");
    ASSERT_TRUE(source.Ready());
    source.Play(Tone(165, 1.0));
  }
  kill(program.pid, SIGTERM);
  RunResult result = Communicate(program, "", 10s, &usage);

  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("no sound comes in"), std::string::npos) << result.err;
  std::vector<Reading> readings = ParseReadings(result.out);
  size_t before = 0, after = 0;
  for (const Reading& r : readings) {
    before += std::abs(Cents(r.hz, 110)) < 5;
    after += std::abs(Cents(r.hz, 165)) < 5;
  }
  EXPECT_GE(before, 10u) << "before the server died\n" << result.out;
  EXPECT_GE(after, 10u) << "after the server came back\n" << result.out << result.err;
  // About nine seconds, three of them without a server: a busy loop would take seconds.
  EXPECT_LT(CpuSeconds(usage), 1.5) << "spun while the server was gone";
}

TEST(LiveFaults, StalledSoundServerHoldsNothingUp) {
  // A server that stops answering (stopped, not dead): the program says so, and still quits.
  PrivateServer server;
  ASSERT_TRUE(server.Start());
  Child program = Spawn({Program}, Output::kCapture);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(server.Run("pause"));
  std::this_thread::sleep_for(3s);
  auto stopped = Clock::now();
  rusage usage{};
  kill(program.pid, SIGTERM);
  RunResult result = Communicate(program, "", 10s, &usage);
  double quitS = std::chrono::duration<double>(Clock::now() - stopped).count();

  EXPECT_EQ(result.status, 0);
  EXPECT_LT(quitS, 2) << "held up by the server on the way out";
  EXPECT_NE(result.err.find("no sound comes in"), std::string::npos) << result.err;
  EXPECT_LT(CpuSeconds(usage), 0.5) << "spun while the server did not answer";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [gtest flags] guitar-listen sound_server.sh\n", argv[0]);
    return 2;
  }
  Program = argv[1];
  SoundServerScript = argv[2];
  Route = TestSoundRoute();
  std::string serverDir = UseTestSoundServer();
  if (serverDir.empty()) {
    std::fprintf(stderr, "SOUND_SERVER_DIR names no test sound server\n");
    return 2;
  }
  int status;
  {
    TestSource source(serverDir, "listen_test");
    if (!source.Ready()) {
      std::fprintf(stderr, "cannot load a null sink into the test sound server\n");
      return 2;
    }
    Source = &source;
    status = RUN_ALL_TESTS();
  }
  return status;
}
