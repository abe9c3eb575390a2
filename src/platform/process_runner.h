#ifndef KESTRUNE_PLATFORM_PROCESS_RUNNER_H_
#define KESTRUNE_PLATFORM_PROCESS_RUNNER_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace kestrune {

// How code that runs tools (openssl, certutil, gsettings) starts them. Production passes
// runProcess itself; tests wrap it to watch which child processes run.
using ProcessRunner = std::function<ProcessResult(const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  const ProcessOptions& options)>;

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PROCESS_RUNNER_H_
