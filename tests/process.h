// Starting the real program (and helpers such as sox's play) from tests, with pipes on its
// standard streams.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Sets an environment variable for the programs a test starts, and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Child {
  pid_t pid = -1;
  int input = -1;   // our end of its standard input
  int output = -1;  // our end of its standard output, when captured
  int errors = -1;  // our end of its standard error, when captured
};

// What becomes of the child's standard output and error: /dev/null and inherited, both captured,
// standard output closed and standard error captured, or standard output /dev/full (every write
// fails: no space left) and standard error captured.
enum class Output { kDiscard, kCapture, kClosed, kFull };

// Starts `command` (looked up in PATH) with SIGINT and SIGPIPE at their default disposition, as
// from a terminal, and a pipe on its standard input unless `inputClosed`.
Child Spawn(const std::vector<std::string>& command, Output output = Output::kDiscard,
            bool inputClosed = false);

// Waits up to `timeout` for the child to exit; its exit status, or -1 when it was ended by a
// signal. `usage`, when given, receives what the child used.
std::optional<int> WaitExit(Child& child, std::chrono::milliseconds timeout,
                            rusage* usage = nullptr);

struct RunResult {
  std::string out;  // with "\r\n" read as "\n"
  std::string err;
  std::optional<int> status;  // empty when it had to be killed
};

// Runs `command` with `input` then end of input on its standard input, and collects its output.
RunResult RunProgram(const std::vector<std::string>& command, const std::string& input,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Writes all of `bytes` to `fd` (a pipe to a child); false when the reader went away.
bool WriteAll(int fd, std::string_view bytes);

// CPU time the process has used so far in seconds, all its threads or its main thread alone: the
// scheduler's own nanosecond counts (/proc/PID/task/*/schedstat).
double CpuSeconds(pid_t pid, bool mainThreadOnly = false);
// CPU time (user and system) in a child's usage, as WaitExit or Communicate give it.
double CpuSeconds(const rusage& usage);

// Collects what a spawned child writes (its captured streams) and feeds it `input`, until it closes
// its output or `timeout` passes; then waits for its exit, killing it if need be.
RunResult Communicate(Child& child, const std::string& input, std::chrono::milliseconds timeout,
                      rusage* usage = nullptr);
