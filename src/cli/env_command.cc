// kestrune env: shell lines that point the official AI SDKs at the proxy's base-URL endpoint.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/sdk_variables.h"
#include "platform/user_defaults.h"

namespace kestrune::cli {
namespace {

// Printed to standard output for -h or --help, and to standard error after the message for an
// unknown argument.
constexpr const char kEnvHelp[] =
    "Usage: kestrune env [--shell bash|zsh|fish] [--port PORT] [--unset]\n"
    "\n"
    "Prints shell commands that send the AI SDKs of a shell through Kestrune: each sets the\n"
    "base-URL variable an official SDK reads to Kestrune's endpoint on 127.0.0.1, which\n"
    "scans every request and forwards it over verified TLS to the real host. Nothing else\n"
    "in the shell changes (no HTTPS_PROXY), and no CA certificate is needed.\n"
    "\n"
    "  eval \"$(kestrune env)\"              bash and zsh (~/.bashrc, ~/.zshrc)\n"
    "  kestrune env --shell fish | source  fish (~/.config/fish/config.fish)\n"
    "\n"
    "Options:\n"
    "  --shell SHELL  bash, zsh or fish (default: from $SHELL; bash syntax otherwise)\n"
    "  --port PORT    the proxy's port (default: the proxyPort setting, 8484 when unset)\n"
    "  --unset        print the commands that remove the variables again\n";

// kPosix serves bash, zsh and sh (export and unset); kFish serves fish (set -gx and set -e).
enum class Syntax { kPosix, kFish };

// Wraps text in single quotes so the shell reads it literally; each embedded quote closes the
// quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string singleQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

// Each recognised flag or option goes back to the top of the loop; the first argument no branch
// accepts ends the command with the usage status. Defaults are filled in afterwards, then one line
// is printed per SDK variable.
int runEnv(const std::vector<std::string>& argv) {
  Arguments arguments(argv);
  std::optional<int> port;
  std::optional<Syntax> syntax;
  bool unset = false;
  while (!arguments.done()) {
    std::string value;
    std::string error;
    if (arguments.flag("--help") || arguments.flag("-h")) {
      std::fputs(kEnvHelp, stdout);
      return kExitOk;
    }
    if (arguments.flag("--unset")) {
      unset = true;
      continue;
    }
    if (arguments.option("--shell", value, error)) {
      if (!error.empty()) {
        std::fprintf(stderr, "kestrune env: %s\n", error.c_str());
        return kExitUsage;
      }
      // "sh" is accepted as POSIX syntax as well, although the help names only bash, zsh and fish.
      if (value == "bash" || value == "zsh" || value == "sh") {
        syntax = Syntax::kPosix;
      } else if (value == "fish") {
        syntax = Syntax::kFish;
      } else {
        std::fprintf(stderr, "kestrune env: unknown shell '%s' (expected bash, zsh or fish)\n",
                     value.c_str());
        return kExitUsage;
      }
      continue;
    }
    if (arguments.option("--port", value, error)) {
      if (!error.empty()) {
        std::fprintf(stderr, "kestrune env: %s\n", error.c_str());
        return kExitUsage;
      }
      // parsePort yields nothing for a value outside 1-65535, and that is reported as a usage
      // error.
      port = parsePort(value);
      if (!port) {
        std::fprintf(stderr, "kestrune env: invalid port '%s' (expected 1-65535)\n", value.c_str());
        return kExitUsage;
      }
      continue;
    }
    std::fprintf(stderr, "kestrune env: unknown argument '%s'\n\n%s", arguments.peek().c_str(),
                 kEnvHelp);
    return kExitUsage;
  }
  // Without --shell, only the last component of $SHELL decides: /usr/bin/fish gives fish syntax,
  // while an unset $SHELL or any other shell gives POSIX syntax.
  if (!syntax) {
    const char* shell = std::getenv("SHELL");
    syntax =
        shell && std::filesystem::path(shell).filename() == "fish" ? Syntax::kFish : Syntax::kPosix;
  }
  // The proxyPort setting is read only when --port was not given.
  if (!port)
    port = UserDefaults().proxyPort();

  // With --unset only the variable names are printed, so the port has no effect on that output.
  for (const SdkVariable& variable : sdkBaseUrlVariables(*port)) {
    if (*syntax == Syntax::kFish) {
      if (unset)
        std::printf("set -e %s;\n", variable.name.c_str());
      else
        std::printf("set -gx %s %s;\n", variable.name.c_str(),
                    singleQuoted(variable.value).c_str());
    } else {
      if (unset)
        std::printf("unset %s;\n", variable.name.c_str());
      else
        std::printf("export %s=%s;\n", variable.name.c_str(), singleQuoted(variable.value).c_str());
    }
  }
  return kExitOk;
}

}  // namespace kestrune::cli
