#ifndef KESTRUNE_CLI_COMMAND_H_
#define KESTRUNE_CLI_COMMAND_H_

#include <string>
#include <vector>

namespace kestrune::cli {

// Exit statuses of the command line.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command ran and failed (or found something)
inline constexpr int kExitUsage = 2;    // bad arguments or unusable input

// Each subcommand takes the arguments after its name and returns the exit status.
int runServe(const std::vector<std::string>& arguments);
int runScan(const std::vector<std::string>& arguments);
int runStatus(const std::vector<std::string>& arguments);
int runUninstall(const std::vector<std::string>& arguments);
int runEnv(const std::vector<std::string>& arguments);

}  // namespace kestrune::cli

#endif  // KESTRUNE_CLI_COMMAND_H_
