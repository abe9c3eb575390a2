/*
 * Runs a child program with standard input from /dev/null and its standard output and error sent
 * into two pipes, and lets the test read that output while the child runs. readLine polls the
 * output pipe against a deadline and splits what arrives into lines, which go into both the
 * caller's result and `lines`. Standard error is read without blocking into errBuffer, both during
 * wait() and by errorOutput(). wait() reaps the child, or kills it once the time-out passes, and
 * records `exited` and `status`. The destructor checks those fields so it kills and reaps only a
 * child that was never reaped.
 */
#include "support/background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kestrune::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, because a negative time-out would make poll wait
// without limit; for example, 5 ms past the deadline yields 0 and poll returns at once.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Joins the compile-time KESTRUNE_BINARY_DIR with "bin/" and the name, so "tool" becomes
// KESTRUNE_BINARY_DIR + "/bin/tool".
std::string builtExecutable(const std::string& name) {
  return std::string(KESTRUNE_BINARY_DIR) + "/bin/" + name;
}

BackgroundProcess::BackgroundProcess(const std::string& executable,
                                     const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& extraEnvironment) {
  int out[2];
  int err[2];
  // O_CLOEXEC keeps these ends out of the child except through the dup2 actions below, which give
  // descriptors 1 and 2 without that flag; on failure pid stays -1, so started() is false.
  if (pipe2(out, O_CLOEXEC) != 0)
    return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input from /dev/null makes any read of standard input by the child get end of file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<char*> argv;
  // argv[0] is the executable path, and the pointers stay valid because the strings outlive the
  // posix_spawn call.
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& a : arguments)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The child receives the parent's whole environment, with the extra "NAME=value" entries
  // appended after it.
  for (char** e = environ; *e != nullptr; ++e)
    envp.push_back(*e);
  for (const std::string& e : extraEnvironment)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // posix_spawn takes the path as given and does no PATH search, so `executable` must be a full or
  // relative path.
  if (posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid = -1;
  }
  // Closing the parent's write ends, even when spawning failed, lets the read ends see end of file
  // once the child's copies close.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  outFd = out[0];
  errFd = err[0];
  // Standard error must not block, so drainError can stop at an empty pipe (read returns -1 with
  // EAGAIN); standard output stays blocking but is read only after poll reports data.
  fcntl(errFd, F_SETFL, O_NONBLOCK);
}

// Without the reap, a killed child would stay a zombie until the test process exits.
BackgroundProcess::~BackgroundProcess() {
  if (pid > 0 && !exited) {
    ::kill(pid, SIGKILL);
    int ignored;
    waitpid(pid, &ignored, 0);
  }
  if (outFd >= 0)
    ::close(outFd);
  if (errFd >= 0)
    ::close(errFd);
}

// Reads until read returns 0 (end of file) or -1 (nothing pending); keeping the stderr pipe
// emptied while waiting stops a noisy child from blocking on a full pipe.
void BackgroundProcess::drainError() {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(errFd, buffer, sizeof buffer);
    if (n <= 0)
      return;
    errBuffer.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> BackgroundProcess::readLine(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    // Complete lines already buffered are returned before any new read, so one read holding three
    // lines serves three calls.
    size_t newline = outBuffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = outBuffer.substr(0, newline);
      outBuffer.erase(0, newline + 1);
      lines.push_back(line);
      return line;
    }
    // After end of file, bytes with no final line feed stay in outBuffer and are never returned.
    if (outFd < 0)
      return std::nullopt;
    pollfd p{outFd, POLLIN, 0};
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(outFd, buffer, sizeof buffer);
    // Zero means end of file; the loop goes round again so a line that is still buffered can be
    // handed out before nullopt.
    if (n <= 0) {
      ::close(outFd);
      outFd = -1;
      continue;
    }
    outBuffer.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> BackgroundProcess::waitForLine(const std::string& text,
                                                          std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Each readLine gets only the time left, so the whole search honours one deadline; lines that
    // do not match are still kept in `lines`.
    std::optional<std::string> line =
        readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line)
      return std::nullopt;
    if (line->find(text) != std::string::npos)
      return line;
  }
  return std::nullopt;
}

// Once the child has been reaped its pid may belong to another process, so no signal is sent then.
void BackgroundProcess::signal(int number) {
  if (pid > 0 && !exited)
    ::kill(pid, number);
}

// Polls waitpid every 10 ms and drains standard error in between; a second call finds `exited` set
// and returns the stored status.
int BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  if (pid <= 0)
    return -1;
  Clock::time_point deadline = Clock::now() + timeout;
  while (!exited) {
    int raw = 0;
    pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      exited = true;
      // Only a normal exit gives a code: exit(3) yields 3, while death by SIGTERM yields -1.
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      break;
    }
    // On time-out the blocking waitpid after SIGKILL reaps the child, so the destructor does not
    // act again.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
      exited = true;
      status = -1;
      break;
    }
    drainError();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Time-out 0 collects only the lines that are already available; the loop stops at the first
  // empty poll or at end of file.
  while (readLine(std::chrono::milliseconds(0))) {
  }
  drainError();
  return status;
}

std::string BackgroundProcess::errorOutput() {
  drainError();
  return errBuffer;
}

}  // namespace kestrune::testing
