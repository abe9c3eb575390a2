#ifndef KESTRUNE_PLATFORM_CHILD_PROCESS_H_
#define KESTRUNE_PLATFORM_CHILD_PROCESS_H_

#include <optional>
#include <string>
#include <vector>

namespace kestrune {

struct ProcessOptions {
  bool captureOutput = false;            // standard output into ProcessResult::output
  bool captureErrorOutput = false;       // standard error into ProcessResult::errorOutput
  std::vector<std::string> environment;  // extra NAME=value entries on top of ours
  // Given to the child as its standard input (written before its output is read, so keep
  // it and the output small); absent = the null device.
  std::optional<std::string> standardInput;
};

struct ProcessResult {
  bool started = false;
  int exitStatus = -1;  // -1 when the process did not start or was ended by a signal
  std::string output;
  std::string errorOutput;

  // Started and exited with status 0.
  bool succeeded() const { return started && exitStatus == 0; }
};

// Runs `executable` (a path, never looked up through PATH and never through a shell) with
// `arguments` as its argument list, and waits for it to exit on the calling thread.
// Standard input is the null device unless given; standard output and error go to the null device
// unless captured. Only the three standard descriptors are inherited.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_CHILD_PROCESS_H_
