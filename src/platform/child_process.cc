/*
 * Runs a child program with posix_spawn and collects its exit status and, on request, its standard
 * output and error. The child's standard descriptors are duplicated from close-on-exec pipes or
 * opened on /dev/null. The parent then closes the child's ends, writes any input, drains both
 * output pipes with poll and reaps the child with waitpid. A failure before the child is reaped
 * leaves the result marked not started.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace kestrune {
namespace {

// Owns both ends of a pipe made close-on-exec, so only the duplicated ends reach the child. A
// failed pipe2 leaves both ends at -1, which ok() reports and the close methods skip.
class Pipe {
 public:
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) {
      fds[0] = fds[1] = -1;
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  bool ok() const { return fds[0] >= 0; }
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
  void closeRead() {
    if (fds[0] >= 0)
      ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0)
      ::close(fds[1]);
    fds[1] = -1;
  }

 private:
  int fds[2];
};

// Drains both pipes (either may be absent) until each reaches end of file.
void drain(Pipe* out, std::string& outText, Pipe* err, std::string& errText) {
  pollfd fds[2];
  std::string* sinks[2];
  nfds_t count = 0;
  if (out != nullptr) {
    fds[count] = {out->readEnd(), POLLIN, 0};
    sinks[count++] = &outText;
  }
  if (err != nullptr) {
    fds[count] = {err->readEnd(), POLLIN, 0};
    sinks[count++] = &errText;
  }
  // Counts streams not yet finished. A stream drops out on end of file or on a read error other
  // than EINTR, and its fd becomes -1 so that poll ignores it.
  size_t open = count;
  char buffer[16384];
  while (open > 0) {
    // A poll failure other than EINTR abandons the rest of the output and keeps what was read so
    // far.
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
  ProcessResult result;
  Pipe outPipe;
  Pipe errPipe;
  Pipe inPipe;
  // A pipe matters only when its option asks for it, so a failure of an unused pipe is ignored.
  if ((options.captureOutput && !outPipe.ok()) || (options.captureErrorOutput && !errPipe.ok()) ||
      (options.standardInput && !inPipe.ok())) {
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.standardInput) {
    posix_spawn_file_actions_adddup2(&actions, inPipe.readEnd(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, outPipe.writeEnd(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.captureErrorOutput) {
    posix_spawn_file_actions_adddup2(&actions, errPipe.writeEnd(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Listening sockets and other descriptors of ours must not outlive us in a child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  // Our environment, with the extra entries replacing any of the same name.
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view current(*entry);
    // The name is everything before the first '=', or the whole entry when there is none. For
    // example, the extra "PATH=/bin" replaces an inherited "PATH=/usr/bin" because it is longer
    // than "PATH" and has '=' right after it.
    std::string_view name = current.substr(0, current.find('='));
    bool replaced = false;
    for (const std::string& extra : options.environment) {
      if (extra.size() > name.size() && extra.compare(0, name.size(), name) == 0 &&
          extra[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      envp.push_back(*entry);
    }
  }
  for (const std::string& entry : options.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  int spawnError =
      posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the child's ends must close now; otherwise its own write ends would
  // keep the output pipes from reaching end of file, and drain would wait forever.
  outPipe.closeWrite();
  errPipe.closeWrite();
  inPipe.closeRead();
  if (spawnError != 0) {
    return result;
  }
  if (options.standardInput) {
    std::string_view input = *options.standardInput;
    while (!input.empty()) {
      ssize_t n = ::write(inPipe.writeEnd(), input.data(), input.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;  // the child stopped reading; its exit status tells the rest
      input.remove_prefix(static_cast<size_t>(n));
    }
    // Closing the write end lets the child see end of file on its standard input.
    inPipe.closeWrite();
  }

  drain(options.captureOutput ? &outPipe : nullptr, result.output,
        options.captureErrorOutput ? &errPipe : nullptr, result.errorOutput);

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) {
    return result;
  }
  // posix_spawn reports an exec failure as exit status 127 from the child.
  result.started = true;
  // A child ended by a signal has no exit status and reports -1.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace kestrune
