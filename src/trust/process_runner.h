#ifndef KESTRUNE_TRUST_PROCESS_RUNNER_H_
#define KESTRUNE_TRUST_PROCESS_RUNNER_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace kestrune {

// How the trust code starts its tools (openssl, certutil). Production always passes
// runProcess itself; tests wrap it to watch which child processes run.
using ProcessRunner = std::function<ProcessResult(const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  const ProcessOptions& options)>;

}  // namespace kestrune

#endif  // KESTRUNE_TRUST_PROCESS_RUNNER_H_
