// The real program playing into a real sound server, recorded from what its sink plays, and
// measured. Needs the sound server fixture, named by SOUND_SERVER_DIR.
// Usage: sound_tests [gtest flags] program
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "recorder.h"
#include "sound_analysis.h"

namespace {

using namespace std::chrono_literals;

std::string Program;
std::string ServerDir;

constexpr size_t SamplesIn(std::chrono::milliseconds ms) {
  return static_cast<size_t>(ms.count()) * 48;
}

// How often a recording is made again when the PipeWire test server fell behind meanwhile.
constexpr int kRecordingTries = 4;

// Plays `input` to its end and returns what the sink heard, with some silence after it.
std::vector<int16_t> RecordRun(const std::string& input) {
  for (int attempt = 1;; ++attempt) {
    Recorder recorder(ServerDir);
    EXPECT_TRUE(recorder.Start()) << "nothing recorded";
    RunResult result = RunProgram({Program}, input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "") << "the sound server was not reached";
    std::this_thread::sleep_for(300ms);
    std::vector<int16_t> samples = recorder.Stop();
    if (!recorder.SinkFellBehind() || attempt == kRecordingTries) return samples;
    std::fprintf(stderr, "the test server fell behind; recording again\n");
  }
}

// Where the silences between tones fell, for failure messages: "after tone 3: 24.4 ms; ...".
std::string DescribeGaps(const Recording& heard) {
  std::string text;
  for (size_t i = 0; i + 1 < heard.tones.size(); ++i) {
    size_t end = heard.tones[i].start + heard.tones[i].length;
    double gapMs = (double(heard.tones[i + 1].start) - double(end)) / 48;
    if (gapMs >= 2)
      text += "after tone " + std::to_string(i) + ": " + std::to_string(gapMs) + " ms; ";
  }
  return text;
}

void ExpectJoinedTones(const Recording& heard, const std::vector<double>& pitches,
                       double lengthMs) {
  ASSERT_EQ(heard.tones.size(), pitches.size());
  for (size_t i = 0; i < pitches.size(); ++i) {
    const HeardTone& tone = heard.tones[i];
    EXPECT_NEAR(tone.frequencyHz, pitches[i], 0.05) << "tone " << i;
    EXPECT_NEAR(tone.LengthMs(), lengthMs, 3.0) << "tone " << i;
    EXPECT_LE(tone.StepRatio(), 1.3) << "click in tone " << i << " of " << pitches[i] << " Hz";
  }
  EXPECT_TRUE(heard.gapLengths.empty()) << "gaps " << DescribeGaps(heard);
}

TEST(Sound, ReferenceTonesInOrderOnPitchWithoutGapsOrClicks) {
  // The first tone follows the opening of the stream, the last is followed by the program's exit.
  Recording heard = Analyze(RecordRun("t 100\neadgbEoAk\n"));
  ExpectJoinedTones(heard, {82, 110, 147, 196, 247, 330, 659, 440, 1000}, 100);
}

TEST(Sound, KeysTypedOneAtATimeSoundWhole) {
  // Between keys the stream runs dry. Each tone must still start whole and end on its whole
  // fade-out (a server may hold back the end of a stream that runs dry), whether the next key
  // comes soon, a second later, or never.
  const std::vector<std::chrono::milliseconds> pauses = {300ms, 1200ms, 300ms, 1200ms,
                                                         150ms, 1200ms, 300ms, 1500ms};
  Recording heard;
  for (int attempt = 1;; ++attempt) {
    Recorder recorder(ServerDir);
    ASSERT_TRUE(recorder.Start()) << "nothing recorded";
    Child tuner = Spawn({Program});
    for (size_t i = 0; i < pauses.size(); ++i) {
      // The lowest string shows a lost start or end best: its fades rise and fall slowest.
      std::string keys = i == 0 ? "t 100\ne" : "e";
      ASSERT_EQ(write(tuner.input, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
      std::this_thread::sleep_for(pauses[i]);
    }
    RunResult rest = Communicate(tuner, "", 10s);
    EXPECT_EQ(rest.status, 0);
    std::this_thread::sleep_for(300ms);
    heard = Analyze(recorder.Stop());
    if (!recorder.SinkFellBehind() || attempt == kRecordingTries) break;
    std::fprintf(stderr, "the test server fell behind; recording again\n");
  }
  ASSERT_EQ(heard.tones.size(), pauses.size()) << "gaps " << DescribeGaps(heard);
  EXPECT_EQ(heard.gapLengths.size(), pauses.size() - 1);
  for (size_t i = 0; i < heard.tones.size(); ++i) {
    EXPECT_NEAR(heard.tones[i].frequencyHz, 82, 0.05) << "tone " << i;
    EXPECT_NEAR(heard.tones[i].LengthMs(), 100, 3) << "tone " << i;
    EXPECT_LE(heard.tones[i].StepRatio(), 1.3) << "click in tone " << i;
  }
}

TEST(Sound, StrumIsTheOpenStringsBackToBack) {
  Recording heard = Analyze(RecordRun("t 150\ns\n"));
  ExpectJoinedTones(heard, {82, 110, 147, 196, 247, 330}, 150);
}

TEST(Sound, RandomBurstIsFiftyTonesInRangeInSixSeconds) {
  Recording heard = Analyze(RecordRun("t 120\nR\n"));
  ASSERT_EQ(heard.tones.size(), 50u);
  for (const HeardTone& tone : heard.tones) {
    EXPECT_GE(tone.frequencyHz, 37 - 0.05);
    EXPECT_LE(tone.frequencyHz, 2037 + 0.05);
  }
  const HeardTone& last = heard.tones.back();
  double soundMs = (last.start + last.length - heard.tones.front().start) / 48.0;
  EXPECT_NEAR(soundMs, 6000, 15) << "gaps " << DescribeGaps(heard);
}

TEST(Sound, ZeroLengthTonesAreSilent) {
  std::vector<int16_t> heard = RecordRun("t 0\neadgbEoAksR\n");
  EXPECT_EQ(FirstSound(heard), heard.size());
}

TEST(Sound, InterruptEndsTheProgramAndItsSoundAtOnce) {
  Recorder recorder(ServerDir);
  ASSERT_TRUE(recorder.Start()) << "nothing recorded";
  Child tuner = Spawn({Program});
  std::string input = "t 4294967295\ne";
  ASSERT_EQ(write(tuner.input, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Waits until the tone sounds: one copy of the recording, which grows meanwhile.
  auto silentSoFar = [&] {
    std::vector<int16_t> samples = recorder.Samples();
    return FirstSound(samples) == samples.size();
  };
  for (int i = 0; i < 500 && silentSoFar(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);

  size_t interruptedAt = recorder.SamplesSoFar();
  kill(tuner.pid, SIGINT);
  EXPECT_EQ(WaitExit(tuner, 500ms), -1) << "not ended by the interrupt";
  close(tuner.input);
  std::this_thread::sleep_for(1s);
  std::vector<int16_t> heard = recorder.Stop();

  ASSERT_LT(FirstSound(heard), interruptedAt) << "the tone never sounded";
  size_t lastSound = heard.size();
  while (lastSound > 0 && std::abs(int{heard[lastSound - 1]}) <= kQuiet) --lastSound;
  EXPECT_LE(lastSound, interruptedAt + SamplesIn(250ms))
      << "sounded " << (double(lastSound) - double(interruptedAt)) / 48
      << " ms after the interrupt";
  if (tuner.pid > 0) kill(tuner.pid, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [gtest flags] program\n", argv[0]);
    return 2;
  }
  Program = argv[1];
  ServerDir = UseTestSoundServer();
  if (ServerDir.empty()) {
    std::fprintf(stderr, "SOUND_SERVER_DIR names no test sound server\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
