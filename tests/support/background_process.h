#ifndef KESTRUNE_TESTS_SUPPORT_BACKGROUND_PROCESS_H_
#define KESTRUNE_TESTS_SUPPORT_BACKGROUND_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

using namespace std::chrono_literals;

// A child process whose standard output and error the test reads line by line while it
// runs. It is killed at destruction if still running.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& extraEnvironment = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid > 0; }
  pid_t processId() const { return pid; }

  // The next line of standard output (without its line feed), or nothing on end of file or
  // time-out. Every line read is also kept in outputLines().
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 120s);

  // Reads lines until one contains `text`; returns that line.
  std::optional<std::string> waitForLine(const std::string& text,
                                         std::chrono::milliseconds timeout = 120s);

  const std::vector<std::string>& outputLines() const { return lines; }

  void signal(int number);

  // Waits for the process to end and returns its exit status (-1 when killed by a signal
  // or on time-out, after which it is killed). Reads what is left of its output.
  int wait(std::chrono::milliseconds timeout = 120s);

  // Everything written to standard error so far (after wait(): all of it).
  std::string errorOutput();

 private:
  void drainError();

  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  std::string outBuffer;
  std::string errBuffer;
  std::vector<std::string> lines;
  bool exited = false;
  int status = -1;
};

// The path of an executable built by this project (build tree's bin/).
std::string builtExecutable(const std::string& name);

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_BACKGROUND_PROCESS_H_
