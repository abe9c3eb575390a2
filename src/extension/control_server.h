#ifndef KESTRUNE_EXTENSION_CONTROL_SERVER_H_
#define KESTRUNE_EXTENSION_CONTROL_SERVER_H_

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
  // Installs the redirection with claimed flows going to `target`. False with a
  // user-facing `error` when it could not be installed.
  virtual bool startRedirection(const ProxyTarget& target, std::string& error) = 0;
  virtual void stopRedirection() = 0;
};

// The control socket of the service. Peers are accepted by their credentials
// (SO_PEERCRED, read before anything of the request): root, the service's own user, and
// the users the unit's configuration names. Everything else -- another peer, a malformed,
// unknown or oversized request -- gets {"ok": false, "error": ...} and changes nothing.
//
// Clients are served concurrently: each has `requestTimeout` for its whole exchange and is
// closed when it runs out, and each user holds at most kMaxClientsPerUser connections at
// once (further ones are closed at once), so a silent or trickling peer stalls nobody else.
//
// The saved configurations live in `stateFile` (written atomically). At most one runs at
// a time; none runs when the service starts (a restart after a crash begins with no
// redirection). A start records the starting peer's uid and the "proxyPort" it names as
// the redirection's target. Runs on the io_context given; requests are handled one at a
// time once read.
class ControlServer {
 public:
  static constexpr size_t kMaxClientsPerUser = 8;

  struct Options {
    std::string socketPath = kDefaultControlSocket;
    std::filesystem::path stateFile = "/var/lib/kestrune/configurations.json";
    std::set<uid_t> allowedUsers;  // besides root and the service's own user
    uint32_t exemptMark = 0;       // the mark of handed-out upstream sockets
    std::chrono::milliseconds requestTimeout{2000};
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
  struct Client;

  void accept();
  void serve(asio::local::stream_protocol::socket socket);
  void readRequest(std::shared_ptr<Client> client);
  // Sends `reply` (and `fdToPass`), then lets the client finish sending before closing.
  void replyAndClose(std::shared_ptr<Client> client, const nlohmann::json& reply,
                     int fdToPass = -1);
  void drain(std::shared_ptr<Client> client);
  void finish(Client& client);
  bool persist(std::string& error);
  ProxyConfiguration* find(const std::string& id);

  asio::io_context& context;
  RedirectionControl& redirection;
  Options options;
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  std::vector<ProxyConfiguration> saved;
  std::map<uid_t, size_t> clientsPerUser;
  std::set<Client*> clients;
};

// User names (separated by spaces or commas) to uids; unknown names are reported in
// `unknown` and left out.
std::set<uid_t> resolveUserNames(const std::string& names, std::vector<std::string>& unknown);

}  // namespace kestrune

#endif  // KESTRUNE_EXTENSION_CONTROL_SERVER_H_
