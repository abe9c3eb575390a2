#ifndef KESTRUNE_EXTENSION_CONTROL_SERVER_H_
#define KESTRUNE_EXTENSION_CONTROL_SERVER_H_

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/control_protocol.h"

namespace kestrune {

// What starting and stopping a configuration does: install and remove the redirection.
class RedirectionControl {
 public:
  virtual ~RedirectionControl() = default;
  // False with a user-facing `error` when the redirection could not be installed.
  virtual bool startRedirection(std::string& error) = 0;
  virtual void stopRedirection() = 0;
};

// The control socket of the service. Peers are accepted by their credentials
// (SO_PEERCRED): root, the service's own user, and the users the unit's configuration
// names. Everything else -- another peer, a malformed, unknown or oversized request --
// gets {"ok": false, "error": ...} and changes nothing.
//
// The saved configurations live in `stateFile` (written atomically). At most one runs at
// a time; none runs when the service starts (a restart after a crash begins with no
// redirection). Runs on the io_context given, one request at a time.
class ControlServer {
 public:
  struct Options {
    std::string socketPath = kDefaultControlSocket;
    std::filesystem::path stateFile = "/var/lib/kestrune/configurations.json";
    std::set<uid_t> allowedUsers;  // besides root and the service's own user
    uint32_t exemptMark = 0;       // the mark of handed-out upstream sockets
  };

  ControlServer(asio::io_context& context, RedirectionControl& redirection, Options options);
  ~ControlServer();

  // Loads the saved configurations (all marked disconnected) and listens. False with
  // `error` when the socket cannot be created.
  bool start(std::string& error);
  void stop();

  // One request from a peer of `uid` -> reply, and a descriptor to pass (or -1). Public
  // for tests of the rules alone.
  nlohmann::json handle(const nlohmann::json& request, uid_t uid, int& fdToPass);

  const std::vector<ProxyConfiguration>& configurations() const { return saved; }

  // Stops the running configuration's redirection, if one runs, because `why`; it stays
  // enabled and saved, and starts again at the next "start".
  void stopRunning(const std::string& why);

 private:
  void accept();
  void serve(asio::local::stream_protocol::socket socket);
  bool persist(std::string& error);
  ProxyConfiguration* find(const std::string& id);

  asio::io_context& context;
  RedirectionControl& redirection;
  Options options;
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  std::vector<ProxyConfiguration> saved;
};

// User names (separated by spaces or commas) to uids; unknown names are reported in
// `unknown` and left out.
std::set<uid_t> resolveUserNames(const std::string& names, std::vector<std::string>& unknown);

}  // namespace kestrune

#endif  // KESTRUNE_EXTENSION_CONTROL_SERVER_H_
