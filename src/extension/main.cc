// kestrune-extension: the privileged service that steers local programs' connections to
// the AI hosts into the Kestrune proxy (see extension_service.h).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "extension/control_protocol.h"
#include "extension/control_server.h"
#include "extension/extension_service.h"

namespace {

// Printed for an unknown option, an option missing its value or a bad port; main then exits with
// status 2.
void usage() {
  std::cerr << "usage: kestrune-extension [--listen-port N] [--socket PATH] [--state-file PATH]\n"
               "                          [--allowed-users NAMES]\n"
               "Users named in --allowed-users or KESTRUNE_ALLOWED_USERS (spaces or commas)\n"
               "may use the control socket besides root.\n";
}

}  // namespace

// Allowed users from the environment come first, and each --allowed-users appends after a space,
// so both sources combine. For example, KESTRUNE_ALLOWED_USERS="a,b" with --allowed-users c gives
// "a,b c".
int main(int argc, char** argv) {
  kestrune::ExtensionServiceOptions options;
  options.socketPath = kestrune::kDefaultControlSocket;
  options.stateFile = "/var/lib/kestrune/configurations.json";
  options.resolver = kestrune::resolveWithSystem;
  std::string users;
  if (const char* fromEnvironment = std::getenv("KESTRUNE_ALLOWED_USERS"))
    users = fromEnvironment;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // An option that needs a value but is the last argument falls through to usage.
    bool hasValue = i + 1 < argc;
    if (argument == "--listen-port" && hasValue) {
      // atoi returns 0 for non-numeric text, which the range check rejects, so "--listen-port abc"
      // prints usage.
      int port = std::atoi(argv[++i]);
      if (port < 1 || port > 65535) {
        usage();
        return 2;
      }
      options.listenerPort = static_cast<uint16_t>(port);
    } else if (argument == "--socket" && hasValue) {
      options.socketPath = argv[++i];
    } else if (argument == "--state-file" && hasValue) {
      options.stateFile = argv[++i];
    } else if (argument == "--allowed-users" && hasValue) {
      users += std::string(" ") + argv[++i];
#ifdef KESTRUNE_TESTING_HOOKS
    } else if (argument == "--hosts-file" && hasValue) {
      options.resolver = kestrune::resolverFromHostsFile(argv[++i]);
    } else if (argument == "--nft" && hasValue) {
      options.nftPath = argv[++i];
#endif
    } else {
      usage();
      return 2;
    }
  }
  std::vector<std::string> unknown;
  // Unknown names are reported but do not stop the service; it runs with the names that resolved.
  options.allowedUsers = kestrune::resolveUserNames(users, unknown);
  for (const std::string& name : unknown)
    std::cerr << "[kestrune-ext] Unknown user in the allowed users: " << name << "\n";
  return kestrune::runExtensionService(options);
}
