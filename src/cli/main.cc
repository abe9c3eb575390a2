// kestrune: the headless command line.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "detection/prefilter_cache.h"
#include "platform/app_paths.h"
#include "platform/version.h"

namespace {

// One dispatch entry: the name compared with argv[1], the summary shown in the usage text, and the
// function that receives the remaining arguments.
struct Subcommand {
  std::string_view name;
  std::string_view summary;
  int (*run)(const std::vector<std::string>&);
};

// printUsage lists the commands in this order.
constexpr Subcommand kSubcommands[] = {
    {"serve", "run the intercepting proxy until interrupted", kestrune::cli::runServe},
    {"scan", "scan text for prompt injections and print the result as JSON",
     kestrune::cli::runScan},
    {"status", "show the CA, where it is trusted, the proxy, patterns and today's totals",
     kestrune::cli::runStatus},
    {"env", "print shell lines that send the AI SDKs of a shell through Kestrune",
     kestrune::cli::runEnv},
    {"uninstall", "remove Kestrune's CA and the proxy settings it installed",
     kestrune::cli::runUninstall},
};

// %-10.*s pads each name to ten columns. The precision comes from the string_view's size because
// the view need not end in a null byte.
void printUsage(FILE* stream) {
  std::fprintf(stream, "Usage: kestrune <command> [options]\n\nCommands:\n");
  for (const Subcommand& command : kSubcommands) {
    std::fprintf(stream, "  %-10.*s %.*s\n", static_cast<int>(command.name.size()),
                 command.name.data(), static_cast<int>(command.summary.size()),
                 command.summary.data());
  }
  std::fprintf(stream, "\nRun 'kestrune <command> --help' for a command's options.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each output line appear as soon as it is complete, even when stdout is a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    printUsage(stderr);
    return kestrune::cli::kExitUsage;
  }
  // Help and version are answered before the cache directory is set, so they touch nothing on
  // disk.
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    printUsage(stdout);
    return kestrune::cli::kExitOk;
  }
  if (name == "--version") {
    std::printf("kestrune %s\n", kestrune::kAppVersion);
    return kestrune::cli::kExitOk;
  }
  // Compiled pattern prefilters are kept between runs, so that starting and scanning
  // do not compile them again.
  kestrune::PrefilterCache::setDirectory(kestrune::userCacheHome() / "kestrune");
  for (const Subcommand& command : kSubcommands) {
    if (command.name == name) {
      // The subcommand receives argv[2] onward, so its own name is not among its arguments.
      return command.run(std::vector<std::string>(argv + 2, argv + argc));
    }
  }
  // An unknown command prints the usage to standard error and exits with the usage status.
  std::fprintf(stderr, "kestrune: unknown command '%s'\n\n", argv[1]);
  printUsage(stderr);
  return kestrune::cli::kExitUsage;
}
