// The real program over pipes: exact text out for text in, and the exit status.
// Usage: console_tests [gtest flags] [launcher...] program
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"
#include "tuner_text.h"

namespace {

std::vector<std::string> Command;

RunResult RunTuner(const std::string& input,
                   std::chrono::seconds timeout = std::chrono::seconds(60)) {
  return RunProgram(Command, input, timeout);
}

const std::string kHelp = kHelpText;

struct Case {
  const char* name;
  std::string input;
  std::string output;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ConsoleCase : public testing::TestWithParam<Case> {};

TEST_P(ConsoleCase, WritesExactlyThisAndExitsWithZero) {
  RunResult result = RunTuner(GetParam().input);
  EXPECT_EQ(result.out, GetParam().output);
  EXPECT_EQ(result.status, 0);
}

// Few tones, and short ones: these check text, not sound.
INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleCase,
    testing::Values(
        Case{"EmptyInput", "", kHelp},
        Case{"UnknownCharacters", " \t\r\n0123456789QxBXZ\x01\xff\n", kHelp},
        Case{"HelpAgain", "i\nc\n", kHelp + kHelp},
        Case{"IntervalOnNextLine", "t\n\n5\ne\n", kHelp + kPrompt + IntervalSet("5")},
        Case{"IntervalWithCommandAfterIt", "t 5e", kHelp + kPrompt + IntervalSet("5")},
        Case{"IntervalTooLarge", "t\n99999999999999999999\n",
             kHelp + kPrompt + IntervalSet("4294967295")},
        Case{"IntervalNegative", "t\n-5\n", kHelp + kPrompt + IntervalSet("4294967291")},
        Case{"IntervalBad", "t\nxyz\n", kHelp + kPrompt + kProblem},
        Case{"IntervalAtEndOfInput", "t\n", kHelp + kPrompt + kProblem},
        // Were the characters after "q" read, the endless tone would never let the program end.
        Case{"QuitMidLine", "t 4294967295 q e\n", kHelp + kPrompt + IntervalSet("4294967295")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Console, ZeroLengthTonesEndAtOnce) {
  RunResult result = RunTuner("t0\neadgbEoAksR\n", std::chrono::seconds(10));
  EXPECT_EQ(result.out, kHelp + kPrompt + IntervalSet("0"));
  EXPECT_EQ(result.status, 0);
}

// An 80-column terminal (Linux's console, Windows' default) shows every line of it unwrapped.
TEST(Console, HelpScreenFitsIn78Columns) {
  constexpr size_t kMaxColumns = 78;
  constexpr size_t kTabColumns = 8;
  RunResult result = RunTuner("");
  size_t lineNumber = 1, column = 0;
  for (char c : result.out) {
    if (c == '\n') {
      ++lineNumber;
      column = 0;
      continue;
    }
    column = c == '\t' ? (column / kTabColumns + 1) * kTabColumns : column + 1;
    EXPECT_LE(column, kMaxColumns) << "line " << lineNumber << " of the help screen is too wide";
    if (column > kMaxColumns) return;
  }
}

TEST(Console, AtMostOneLineOnStandardError) {
  RunResult result = RunTuner("t 20\nea\n");
  EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_EQ(result.status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) Command.emplace_back(argv[i]);
  if (Command.empty()) {
    std::fprintf(stderr, "usage: %s [gtest flags] [launcher...] program\n", argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
