#ifndef KESTRUNE_EXTENSION_EXTENSION_SERVICE_H_
#define KESTRUNE_EXTENSION_EXTENSION_SERVICE_H_

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>

#include "extension/redirection_rules.h"

namespace kestrune {

struct ExtensionServiceOptions {
  uint16_t listenerPort = 8485;
  std::string socketPath;
  std::filesystem::path stateFile;
  std::set<uid_t> allowedUsers;
  HostAddresses::Resolver resolver;
  std::string nftPath = NftRedirection::kNftPath;
};

// kestrune-extension: clears any redirection left behind, listens for redirected flows,
// serves the control socket, and installs the redirection while a configuration runs.
// Returns the process exit status after SIGTERM or SIGINT (the redirection is removed
// first).
int runExtensionService(const ExtensionServiceOptions& options);

}  // namespace kestrune

#endif  // KESTRUNE_EXTENSION_EXTENSION_SERVICE_H_
