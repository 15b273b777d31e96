// The real program over pipes: exact text out for text in, and the exit status.
// Usage: console_tests [gtest flags] [launcher...] program
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "help_text.h"

extern char** environ;

namespace {

std::vector<std::string> Command;

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit by itself
};

// Runs the program with `input` on its standard input, then end of input.
Result RunProgram(const std::string& input,
                  std::chrono::seconds timeout = std::chrono::seconds(60)) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  for (std::string& arg : Command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return {};
  }

  Result result;
  size_t sent = 0;
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  if (input.empty()) close(in[1]);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool outOpen = true, errOpen = true, inOpen = !input.empty();
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0},
                     {errOpen ? err[0] : -1, POLLIN, 0},
                     {inOpen ? in[1] : -1, POLLOUT, 0}};
    if (poll(fds, 3, 100) < 0) continue;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
    if (fds[2].revents != 0) {
      ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 || sent == input.size()) {
        close(in[1]);
        inOpen = false;
      }
    }
  }
  if (inOpen) close(in[1]);
  close(out[0]);
  close(err[0]);
  if (outOpen || errOpen) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && !outOpen && !errOpen) result.status = WEXITSTATUS(status);
  // Console programs on other platforms end their lines with "\r\n".
  std::erase(result.out, '\r');
  return result;
}

const std::string kHelp = kHelpText;
const std::string kPrompt = "Enter note interval (milliseconds) ..\n";
const std::string kProblem = "Problem setting interval ... resetting to default\n";

struct Case {
  const char* name;
  std::string input;
  std::string output;
};

class ConsoleCase : public testing::TestWithParam<Case> {};

TEST_P(ConsoleCase, WritesExactlyThisAndExitsWithZero) {
  Result result = RunProgram(GetParam().input);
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
        Case{"IntervalOnNextLine", "t\n\n5\ne\n", kHelp + kPrompt + "Note interval set to: 5 ms\n"},
        Case{"IntervalWithCommandAfterIt", "t 5e",
             kHelp + kPrompt + "Note interval set to: 5 ms\n"},
        Case{"IntervalTooLarge", "t\n99999999999999999999\n",
             kHelp + kPrompt + "Note interval set to: 4294967295 ms\n"},
        Case{"IntervalNegative", "t\n-5\n",
             kHelp + kPrompt + "Note interval set to: 4294967291 ms\n"},
        Case{"IntervalBad", "t\nxyz\n", kHelp + kPrompt + kProblem},
        Case{"IntervalAtEndOfInput", "t\n", kHelp + kPrompt + kProblem},
        // Were the characters after "q" read, the endless tone would never let the program end.
        Case{"QuitMidLine", "t 4294967295 q e\n",
             kHelp + kPrompt + "Note interval set to: 4294967295 ms\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Console, ZeroLengthTonesEndAtOnce) {
  Result result = RunProgram("t0\neadgbEoAksR\n", std::chrono::seconds(10));
  EXPECT_EQ(result.out, kHelp + kPrompt + "Note interval set to: 0 ms\n");
  EXPECT_EQ(result.status, 0);
}

TEST(Console, AtMostOneLineOnStandardError) {
  Result result = RunProgram("t 20\nea\n");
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
