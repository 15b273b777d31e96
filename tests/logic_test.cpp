// The command loop and its commands, run on input streams with the recording host.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "recording_host.h"
#include "tuner.h"
#include "tuner_text.h"

namespace {

// Runs the tuner's command loop on whole input strings and checks the text written, the tones
// played, the screen clears and the input left over. RunTuner turns one run into a Session by
// sorting the host's recorded calls into tones and clears. A table of Case rows drives one
// parameterised test; what the table cannot express, such as unread input or random tones, has
// tests of its own. The last two tests call the tone arithmetic and the random generator directly,
// without a session.
struct Tone {
  uint32_t frequencyHz;
  uint32_t durationMs;
  bool operator==(const Tone&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Tone's namespace. Without
// it a failed comparison would print raw bytes.
void PrintTo(const Tone& tone, std::ostream* out) {
  *out << tone.frequencyHz << " Hz for " << tone.durationMs << " ms";
}

struct Session {
  std::string output;  // everything written, help screen included
  std::vector<Tone> tones;
  std::vector<std::streamoff> clears;  // where in the output each clear came
  std::string unread;                  // input the program never consumed
};

// The host's calls are read once the run is over. Whatever is not a tone counts as a clear, so a
// new kind of host call would need its own branch here.
Session RunTuner(const std::string& input) {
  Session session;
  session.output = RunTunerOn(input, &session.unread);
  for (const HostCall& call : HostCalls) {
    if (call.kind == HostCall::kTone) {
      session.tones.push_back({call.frequencyHz, call.durationMs});
    } else {
      session.clears.push_back(call.outputAt);
    }
  }
  return session;
}

// From the lowest string to the highest in whole Hz, the order in which both "eadgbE" and a strum
// play them.
std::vector<Tone> OpenStrings(uint32_t ms) {
  return {{82, ms}, {110, ms}, {147, ms}, {196, ms}, {247, ms}, {330, ms}};
}

// Expectations leave out what each run starts with: the help text and the clear before it. A row
// that omits the last field expects no further clear.
struct Case {
  const char* name;
  std::string input;
  std::vector<Tone> tones;
  std::string textAfterHelp;
  size_t clearsAfterHelp = 0;
};

// The name alone, since inputs hold control characters that would garble the report.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CommandCase : public testing::TestWithParam<Case> {};

TEST_P(CommandCase, PlaysWritesAndClearsAsTyped) {
  const Case& c = GetParam();
  Session session = RunTuner(c.input);
  EXPECT_EQ(session.output, kHelpText + c.textAfterHelp);
  EXPECT_EQ(session.tones, c.tones);
  // Stops the test here on an empty list: front() would be undefined, and size() - 1 would wrap
  // round.
  ASSERT_GE(session.clears.size(), 1u);
  EXPECT_EQ(session.clears.front(), 0) << "the help screen starts on a cleared screen";
  EXPECT_EQ(session.clears.size() - 1, c.clearsAfterHelp);
}

// Rows with a bad interval rely on the offending character being read again as a command. In
// "t\nabc\n" the a stops the number, then plays 110 Hz, b plays 247 Hz and c clears once, all at
// the default 400 ms. Numbers are expected to behave as unsigned 32-bit stream input: 4294967296
// saturates to 4294967295, and -5 wraps to 4294967291.
std::vector<Case> Cases() {
  return {
      {"EmptyInput", "", {}, ""},
      {"OpenStringsOnOneLine", "eadgbE\n", OpenStrings(400), ""},
      {"OtherReferenceTones", "oAk", {{659, 400}, {440, 400}, {1000, 400}}, ""},
      {"NonCommandsDoNothing", " \t\r\n\v\f0123456789QxBXZ\x7f\x80\xff", {}, ""},
      {"CaseMatters", "Eer", {{330, 400}, {82, 400}}, ""},
      {"Strum", "s\n", OpenStrings(400), ""},
      {"QuitMidLine", "e\tq e", {{82, 400}}, ""},
      {"CapitalQDoesNotQuit", "Qe", {{82, 400}}, ""},
      {"IntervalOnNextLine", "t\n250\ne", {{82, 250}}, kPrompt + IntervalSet("250")},
      {"IntervalOnSameLine", "t250e", {{82, 250}}, kPrompt + IntervalSet("250")},
      {"IntervalAfterEmptyLines", "t\n\n \t\r\n\v\f\n42\ns", OpenStrings(42),
       kPrompt + IntervalSet("42")},
      {"IntervalFollowedByCommand", "t\n500e\n", {{82, 500}}, kPrompt + IntervalSet("500")},
      {"IntervalZero", "t0\noA", {{659, 0}, {440, 0}}, kPrompt + IntervalSet("0")},
      {"IntervalLargest",
       "t 4294967295 e",
       {{82, 4294967295u}},
       kPrompt + IntervalSet("4294967295")},
      {"IntervalTooLargeSaturates",
       "t 4294967296 e",
       {{82, 4294967295u}},
       kPrompt + IntervalSet("4294967295")},
      {"IntervalFarTooLargeSaturates",
       "t 99999999999999999999e",
       {{82, 4294967295u}},
       kPrompt + IntervalSet("4294967295")},
      {"IntervalNegativeWrapsAround",
       "t -5 e",
       {{82, 4294967291u}},
       kPrompt + IntervalSet("4294967291")},
      {"IntervalWithPlus", "t +7 e", {{82, 7}}, kPrompt + IntervalSet("7")},
      {"IntervalLeadingZeros", "t 000000000000000000001 e", {{82, 1}}, kPrompt + IntervalSet("1")},
      {"BadIntervalLeavesItsCharacter",
       "t\nabc\n",
       {{110, 400}, {247, 400}},
       kPrompt + kProblem,
       1},
      {"BadIntervalResetsToDefault",
       "t100\nt x e",
       {{82, 400}},
       kPrompt + IntervalSet("100") + kPrompt + kProblem},
      {"SignWithoutDigits", "t -e", {{82, 400}}, kPrompt + kProblem},
      {"IntervalAtEndOfInput", "t", {}, kPrompt + kProblem},
      {"IntervalAtEndOfInputAfterBlanks", "t \n\n", {}, kPrompt + kProblem},
      {"IntervalAtEndOfInputAfterDigits", "t12", {}, kPrompt + IntervalSet("12")},
      {"ResetRestoresDefault", "t100\nere", {{82, 100}, {82, 400}}, kPrompt + IntervalSet("100")},
      {"ResetAtDefaultChangesNothing", "rrre", {{82, 400}}, ""},
      {"IntervalHoldsForStrum", "t 30 s", OpenStrings(30), kPrompt + IntervalSet("30")},
      {"ClearWritesNothing", "cc", {}, "", 2},
      {"HelpAgain", "ie", {{82, 400}}, kHelpText, 1},
      {"HelpKeepsInterval", "t7\nie", {{82, 7}}, kPrompt + IntervalSet("7") + kHelpText, 1},
  };
}

// GoogleTest accepts only distinct names of letters, digits and underscores here, which binds the
// name field of every row.
INSTANTIATE_TEST_SUITE_P(Commands, CommandCase, testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLoop, QuitLeavesTheRestUnread) { EXPECT_EQ(RunTuner("aq e\nq").unread, " e\nq"); }

// The failed read may take the blanks and the minus but must leave "xyzq". If it threw away the
// whole word, the q would be lost and the loop would run on through " rest".
TEST(CommandLoop, BadIntervalConsumesOnlyWhiteSpaceAndSign) {
  Session session = RunTuner("t \n -xyzq rest");
  EXPECT_EQ(session.unread, " rest");
}

TEST(HelpScreen, HelpAgainClearsBeforeItsText) {
  Session session = RunTuner("i");
  ASSERT_EQ(session.clears.size(), 2u);
  // The second clear must come exactly where the first help text ends, before the second copy. The
  // 1 taken off is the literal's terminating null.
  EXPECT_EQ(session.clears[1], static_cast<std::streamoff>(sizeof kHelpText - 1));
}

TEST(RandomTones, FiftyTonesInRangeAtTheInterval) {
  Session session = RunTuner("t 3 R");
  ASSERT_EQ(session.tones.size(), RANDOM_TONE_COUNT);
  for (const Tone& tone : session.tones) {
    EXPECT_GE(tone.frequencyHz, 37u);
    EXPECT_LE(tone.frequencyHz, 2037u);
    EXPECT_EQ(tone.durationMs, 3u);
  }
  EXPECT_EQ(session.output, kHelpText + kPrompt + IntervalSet("3"));
}

// Both bursts come from one run, so the second half can repeat the first only if each R starts the
// generator afresh from the same seed.
TEST(RandomTones, TwoBurstsInTheSameSecondAreAlike) {
  // Retried when the clock's second turns over between the two bursts.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::time_t before = std::time(nullptr);
    Session session = RunTuner("RR");
    // A changed second means the two bursts may have had different seeds, so this attempt proves
    // nothing either way.
    if (std::time(nullptr) != before) continue;
    ASSERT_EQ(session.tones.size(), 2 * RANDOM_TONE_COUNT);
    std::vector<Tone> first(session.tones.begin(), session.tones.begin() + RANDOM_TONE_COUNT);
    std::vector<Tone> second(session.tones.begin() + RANDOM_TONE_COUNT, session.tones.end());
    EXPECT_EQ(first, second);
    // Fifty tones from one seed are not all one pitch.
    EXPECT_NE(first.front(), first.back());
    return;
  }
  FAIL() << "the clock's second kept turning over";
}

// The expected values fit 37 + draw * 2000 / 32767, rounded down: draw 16 gives 0.98 and stays at
// 37, 17 gives 1.04 and so 38, and 32767 gives the full 2000 and so 2037.
TEST(RandomTones, FrequencyFromDraw) {
  struct {
    uint32_t draw, frequencyHz;
  } cases[] = {{0, 37}, {16, 37}, {17, 38}, {16383, 1036}, {32766, 2036}, {32767, 2037}};
  for (const auto& c : cases) EXPECT_EQ(RandomToneFrequency(c.draw), c.frequencyHz) << c.draw;
}

TEST(RandomTones, GeneratorIsTheClassicFifteenBitOne) {
  // The same seed gives the same draws whatever the platform's own rand() does.
  uint32_t state = 1;
  std::vector<uint32_t> draws;
  for (int i = 0; i < 5; ++i) draws.push_back(NextRandomValue(state));
  EXPECT_EQ(draws, (std::vector<uint32_t>{41, 18467, 6334, 26500, 19169}));

  // Starts from the largest state, where the arithmetic wraps at once. ASSERT rather than EXPECT,
  // so that a broken generator reports one failure and not thousands.
  state = 0xFFFFFFFFu;
  for (int i = 0; i < 100000; ++i) ASSERT_LE(NextRandomValue(state), RANDOM_VALUE_MAX);
}

}  // namespace
