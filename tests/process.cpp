// Child processes with pipes on their standard streams, and what they used.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

// Starts programs with pipes on their standard streams, exchanges data with them, waits for them
// and measures their CPU time. Spawn fills a Child with the parent's pipe ends, Communicate feeds
// and drains them and then calls WaitExit, and RunProgram does it all in one call. In a Child, -1
// marks a stream that is absent or closed and a process already waited for. Child has no
// destructor, so a caller of Spawn must close the streams and wait, or leave both to Communicate.
extern char** environ;

Child Spawn(const std::vector<std::string>& command, Output output, bool inputClosed) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  bool capture = output != Output::kDiscard;
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own input open and never see its end. The copies made by dup2 below do not carry the flag.
  if ((!inputClosed && pipe2(in, O_CLOEXEC) != 0) ||
      (capture && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0))) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inputClosed) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  switch (output) {
    case Output::kDiscard:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      break;
    case Output::kCapture:
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      break;
    case Output::kClosed:
      posix_spawn_file_actions_addclose(&actions, 1);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      break;
    case Output::kFull:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      break;
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  // An ignored signal stays ignored and a blocked one stays blocked across exec, so both are
  // reset; otherwise the child's behaviour would depend on how the tests were started.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Child child;
  int spawned = posix_spawnp(&child.pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies by now. If the parent kept out[1] or err[1] open, reading the
  // other end would never reach end of file.
  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) close(fd);
  }
  if (spawned != 0) throw std::runtime_error("cannot start " + command.front());
  child.input = in[1];
  if (output == Output::kCapture) child.output = out[0];
  // In these modes the pipe was made but the child's standard output goes elsewhere, so its
  // reading end has no use.
  if (output == Output::kClosed || output == Output::kFull) close(out[0]);
  child.errors = err[0];
  return child;
}

// Polls every 0.1 ms and looks at least once, even with a zero timeout. Empty means still running.
// Once it has returned a status, do not call it again for this child: pid is then -1, which wait4
// takes as any child.
std::optional<int> WaitExit(Child& child, std::chrono::milliseconds timeout, rusage* usage) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (wait4(child.pid, &status, WNOHANG, usage) == child.pid) {
      child.pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

RunResult RunProgram(const std::vector<std::string>& command, const std::string& input,
                     std::chrono::milliseconds timeout) {
  Child child = Spawn(command, Output::kCapture);
  return Communicate(child, input, timeout);
}

RunResult Communicate(Child& child, const std::string& input, std::chrono::milliseconds timeout,
                      rusage* usage) {
  RunResult result;
  size_t sent = 0;
  // A blocking write of a large input could stall while the child itself is stuck writing to a
  // full output pipe, and neither would move again.
  if (child.input >= 0) fcntl(child.input, F_SETFL, O_NONBLOCK);
  // With nothing to send, closing at once gives the child its end of input.
  if (input.empty() && child.input >= 0) {
    close(child.input);
    child.input = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((child.output >= 0 || child.errors >= 0 || child.input >= 0) &&
         std::chrono::steady_clock::now() < deadline) {
    // Poll skips negative descriptors and leaves their revents at 0, so closed streams need no
    // special case.
    pollfd fds[3] = {
        {child.output, POLLIN, 0}, {child.errors, POLLIN, 0}, {child.input, POLLOUT, 0}};
    // Wakes at least every 100 ms, so that the deadline is checked even when the child is silent.
    if (poll(fds, 3, 100) < 0) continue;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts too: the read then returns the remaining bytes, and later 0, which closes
      // the stream.
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        (i == 0 ? child.output : child.errors) = -1;
      }
    }
    if (fds[2].revents != 0) {
      ssize_t n = write(child.input, input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 || sent == input.size()) {
        close(child.input);
        child.input = -1;
      }
    }
  }
  for (int* fd : {&child.input, &child.output, &child.errors}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  // Never negative: after the deadline WaitExit still looks once, so a child that has already
  // exited keeps its status.
  auto left = std::max(std::chrono::steady_clock::duration::zero(),
                       deadline - std::chrono::steady_clock::now());
  result.status =
      WaitExit(child, std::chrono::duration_cast<std::chrono::milliseconds>(left), usage);
  if (!result.status) {
    // The status stays empty to tell the caller of the kill. The second wait only reaps the
    // process, and its usage is not reported.
    kill(child.pid, SIGKILL);
    WaitExit(child, std::chrono::seconds(10));
  }
  // Wine's console ends lines with "\r\n"; any other carriage return is the program's own.
  for (size_t at = result.out.find("\r\n"); at != std::string::npos;
       at = result.out.find("\r\n", at)) {
    // The search resumes at the "\n", so one carriage return goes per line end: "a\r\r\n" becomes
    // "a\r\n".
    result.out.erase(at, 1);
  }
  return result;
}

// A pipe may take only part of the bytes, so the rest is offered again until none is left.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Threads that have already ended are no longer listed and so not counted; one that ends between
// the listing and the read adds 0. The main thread is the one whose id equals the pid.
double CpuSeconds(pid_t pid, bool mainThreadOnly) {
  double ns = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    if (mainThreadOnly && task.path().filename() != std::to_string(pid)) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double taskNs = 0;
    schedstat >> taskNs;
    ns += taskNs;
  }
  return ns / 1e9;
}

double CpuSeconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// An empty old_ means the variable was not set, which differs from set to "", so the destructor
// can remove it again. The name is kept as a pointer and must outlive this object.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}
