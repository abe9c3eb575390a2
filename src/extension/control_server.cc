/*
 * Serves the control socket on an asio io_context: each accepted connection becomes a shared
 * Client that is checked by SO_PEERCRED, has its 4-byte length and JSON body read, is answered by
 * handle, has its leftover input drained and is then finished. The shared_ptr captured by each
 * pending handler keeps a Client alive, while the raw pointers in `clients` let stop reach every
 * open exchange; finish is what removes a Client from that set and from its user's count. handle
 * keeps the saved configurations in memory and rewrites the state file on each save, restoring the
 * previous list when the write fails.
 */
#include "extension/control_server.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

#include "extension/transparent_proxy_provider.h"
#include "platform/file_util.h"
#include "platform/uuid.h"

namespace kestrune {
namespace {

using asio::local::stream_protocol;

// Caps both the entries taken from the state file (extra ones are dropped without notice) and the
// creation of new ones by "save".
constexpr size_t kMaxConfigurations = 16;

// The single shape of every failure reply; `text` is what the user is shown.
nlohmann::json refusal(const std::string& text) {
  return {{"ok", false}, {"error", text}};
}

}  // namespace

// One connected peer. Its handlers hold it; `deadline` closes the socket when the whole
// exchange has taken too long, which ends whatever is pending.
struct ControlServer::Client {
  // The parameter `socket` is moved from, so the timer takes its executor from the member, which
  // is initialised first because it is declared before `deadline`.
  Client(stream_protocol::socket socket, uid_t uid)
      : socket(std::move(socket)), deadline(this->socket.get_executor()), uid(uid) {}

  stream_protocol::socket socket;
  asio::steady_timer deadline;
  uid_t uid;
  // Whether serve added this client to clientsPerUser, so finish takes back only what was added;
  // peers whose credentials could not be read are never counted.
  bool counted = false;
  // Set only by finish; every handler checks it first, because a read can still complete after the
  // deadline or stop has closed the socket.
  bool finished = false;
  // The request's length prefix, big-endian: bytes 0,0,1,44 mean a 300-byte body.
  unsigned char head[4] = {};
  std::string body;
  // Scratch space for drain; what lands here is thrown away and only its sizes are summed in
  // `drained`.
  std::vector<char> sink = std::vector<char>(4096);
  size_t drained = 0;
};

// Runs of separators yield empty names, which flush skips: "alice, bob" flushes "alice" at the
// comma, nothing at the space, then "bob" at the end. A failed or empty lookup, including one
// whose entry does not fit the 4096-byte buffer, lands in `unknown`; repeated names collapse in
// the set.
std::set<uid_t> resolveUserNames(const std::string& names, std::vector<std::string>& unknown) {
  std::set<uid_t> uids;
  std::string name;
  auto flush = [&] {
    if (name.empty())
      return;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found)
      uids.insert(found->pw_uid);
    else
      unknown.push_back(name);
    name.clear();
  };
  for (char c : names) {
    if (c == ' ' || c == ',' || c == '\t' || c == '\n')
      flush();
    else
      name.push_back(c);
  }
  // The last name has no trailing separator to flush it.
  flush();
  return uids;
}

ControlServer::ControlServer(asio::io_context& context, RedirectionControl& redirection,
                             Options options)
    : context(context), redirection(redirection), options(std::move(options)) {}

ControlServer::~ControlServer() {
  stop();
}

bool ControlServer::start(std::string& error) {
  saved.clear();
  // A missing file leaves no configurations; entries that fail fromJson or lack an id are skipped.
  if (std::optional<std::string> text = readFile(options.stateFile)) {
    // Parsing without exceptions yields a discarded value for bad JSON, which is not an array and
    // so is logged as unreadable.
    nlohmann::json list = nlohmann::json::parse(*text, nullptr, false);
    if (list.is_array()) {
      for (const nlohmann::json& item : list) {
        std::optional<ProxyConfiguration> c = ProxyConfiguration::fromJson(item);
        if (c && !c->id.empty() && saved.size() < kMaxConfigurations)
          saved.push_back(*c);
      }
    } else {
      logExtensionLine("Ignoring unreadable " + options.stateFile.string());
    }
  }
  // No redirection runs when the service starts, whatever the file or an earlier run said.
  for (ProxyConfiguration& c : saved)
    c.status = "disconnected";

  std::error_code code;
  // A socket file left by an earlier run would make bind fail; the error is ignored because the
  // file is usually absent.
  std::filesystem::remove(options.socketPath, code);
  acceptor.emplace(context);
  acceptor->open(stream_protocol(), code);
  if (!code)
    acceptor->bind(stream_protocol::endpoint(options.socketPath), code);
  if (!code)
    acceptor->listen(64, code);
  // On any failure of open, bind or listen the acceptor is dropped, so stop and the accept handler
  // see none.
  if (code) {
    error = "Cannot listen on " + options.socketPath + ": " + code.message();
    acceptor.reset();
    return false;
  }
  // Who may talk is decided by the peer's credentials, not by the file's mode.
  ::chmod(options.socketPath.c_str(), 0666);
  accept();
  return true;
}

void ControlServer::stop() {
  if (acceptor) {
    std::error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
  }
  // Pending exchanges end with the server.
  for (Client* client : std::set<Client*>(clients)) {
    std::error_code ignored;
    client->deadline.cancel();
    client->socket.close(ignored);
    finish(*client);
  }
}

void ControlServer::accept() {
  acceptor->async_accept([this](std::error_code error, stream_protocol::socket socket) {
    // After stop the acceptor is gone, so a late completion neither serves nor re-arms; other
    // errors only skip that connection.
    if (error == asio::error::operation_aborted || !acceptor)
      return;
    if (!error)
      serve(std::move(socket));
    accept();
  });
}

void ControlServer::serve(stream_protocol::socket socket) {
  int fd = socket.native_handle();
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // Credentials are read before any byte of the request. When unknown, `uid` is the zeroed
  // struct's 0, but the `!known` test below refuses it and it is never counted.
  bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
  uid_t uid = credentials.uid;
  if (known && clientsPerUser[uid] >= kMaxClientsPerUser) {
    // Closed at once; the refusal goes out only if it fits without waiting.
    std::string body = refusal("Too many connections from this user").dump();
    // Frame built by hand in the same big-endian layout as writeControlMessage; the socket closes
    // when it goes out of scope on return.
    uint32_t size = static_cast<uint32_t>(body.size());
    std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                         static_cast<char>(size >> 8), static_cast<char>(size)};
    frame += body;
    ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  auto client = std::make_shared<Client>(std::move(socket), uid);
  clients.insert(client.get());
  if (known) {
    ++clientsPerUser[uid];
    client->counted = true;
  }
  // The deadline covers the whole exchange, including the reply and the drain.
  client->deadline.expires_after(options.requestTimeout);
  client->deadline.async_wait([this, client](std::error_code error) {
    // An error here means finish or stop cancelled the timer. Otherwise closing the socket makes
    // the pending read complete with an error, and its handler returns on `finished`.
    if (error || client->finished)
      return;
    std::error_code ignored;
    client->socket.close(ignored);
    finish(*client);
  });
  // Allowed: root, the service's effective uid and the configured users. A refused peer still
  // counts against its user and gets the deadline, and its unread request is drained.
  if (!known || !(uid == 0 || uid == ::geteuid() || options.allowedUsers.count(uid))) {
    // Nothing of the request is read or handled.
    replyAndClose(client, refusal("Not allowed: this user may not control Kestrune's "
                                  "transparent proxy"));
    return;
  }
  readRequest(client);
}

void ControlServer::readRequest(std::shared_ptr<Client> client) {
  Client& c = *client;
  asio::async_read(c.socket, asio::buffer(c.head), [this, client](std::error_code error, size_t) {
    if (client->finished)
      return;
    const unsigned char* head = client->head;
    uint32_t size =
        uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
    // An error covers a peer that closed before four bytes; sizes of 0 or above 64 KiB are refused
    // before any buffer is allocated.
    if (error || size == 0 || size > kMaxControlMessage) {
      replyAndClose(client, refusal("Malformed request"));
      return;
    }
    client->body.assign(size, '\0');
    asio::async_read(
        client->socket, asio::buffer(client->body), [this, client](std::error_code error, size_t) {
          if (client->finished)
            return;
          nlohmann::json request = error ? nlohmann::json()
                                         : nlohmann::json::parse(client->body, nullptr,
                                                                 /*allow_exceptions=*/false);
          if (!request.is_object()) {
            replyAndClose(client, refusal("Malformed request"));
            return;
          }
          int fdToPass = -1;
          // handle runs synchronously on the io_context's thread, so requests are handled one at a
          // time however many clients are connected.
          nlohmann::json reply = handle(request, client->uid, fdToPass);
          replyAndClose(client, reply, fdToPass);
          // The receiver gets its own descriptor through SCM_RIGHTS, so the server's copy is
          // closed here whether or not the write got through.
          if (fdToPass >= 0)
            ::close(fdToPass);
        });
  });
}

void ControlServer::replyAndClose(std::shared_ptr<Client> client, const nlohmann::json& reply,
                                  int fdToPass) {
  // A reply is at most kMaxControlMessage bytes and the socket's send buffer is empty, so
  // it goes out without waiting; a peer that left gets nothing.
  int fd = client->socket.native_handle();
  writeControlMessage(fd, reply, fdToPass);
  ::shutdown(fd, SHUT_WR);
  drain(std::move(client));
}

// Reads what is left of the request (a refused peer's, say) before closing: a Unix socket
// closed with unread data resets its peer, which would then lose the reply. Bounded by the
// client's deadline and in size.
void ControlServer::drain(std::shared_ptr<Client> client) {
  Client& c = *client;
  c.socket.async_read_some(asio::buffer(c.sink),
                           [this, client](std::error_code error, size_t read) {
                             if (client->finished)
                               return;
                             client->drained += read;
                             // Stops at end of input, on error, or once more than 65540 bytes (one
                             // largest request with its prefix) have been read.
                             if (error || read == 0 || client->drained > kMaxControlMessage + 4) {
                               std::error_code ignored;
                               client->socket.close(ignored);
                               finish(*client);
                               return;
                             }
                             drain(client);
                           });
}

// Does not close the socket (callers do); the Client itself is freed when the last handler drops
// its shared_ptr.
void ControlServer::finish(Client& client) {
  if (client.finished)
    return;
  client.finished = true;
  client.deadline.cancel();
  clients.erase(&client);
  if (client.counted) {
    auto it = clientsPerUser.find(client.uid);
    // An entry is erased at zero, so the map holds only users with connections open.
    if (it != clientsPerUser.end() && --it->second == 0)
      clientsPerUser.erase(it);
  }
}

// The pointer is into `saved` and is invalidated by any push_back or assignment to it.
ProxyConfiguration* ControlServer::find(const std::string& id) {
  for (ProxyConfiguration& c : saved)
    if (c.id == id)
      return &c;
  return nullptr;
}

bool ControlServer::persist(std::string& error) {
  nlohmann::json list = nlohmann::json::array();
  for (const ProxyConfiguration& c : saved) {
    nlohmann::json item = c.toJson();
    // Status is runtime-only, so the file never records a configuration as connected.
    item.erase("status");
    list.push_back(item);
  }
  std::error_code code;
  // A failure here is ignored because the write that follows reports it.
  std::filesystem::create_directories(options.stateFile.parent_path(), code);
  return writeFileAtomically(options.stateFile, list.dump(2) + "\n", 0644, &error);
}

void ControlServer::stopRunning(const std::string& why) {
  for (ProxyConfiguration& c : saved) {
    // start leaves at most one configuration connected, so the loop normally stops the redirection
    // once.
    if (c.status == "connected") {
      logExtensionLine("Stopping the redirection: " + why);
      redirection.stopRedirection();
      c.status = "disconnected";
    }
  }
}

nlohmann::json ControlServer::handle(const nlohmann::json& request, uid_t uid, int& fdToPass) {
  fdToPass = -1;
  auto op = request.find("op");
  if (op == request.end() || !op->is_string())
    return refusal("Malformed request");
  const std::string& name = op->get_ref<const std::string&>();
  auto idOf = [&]() -> std::optional<std::string> {
    auto it = request.find("id");
    if (it == request.end() || !it->is_string())
      return std::nullopt;
    return it->get<std::string>();
  };

  // Unlike the state file, the list includes each configuration's current status.
  if (name == "load") {
    nlohmann::json list = nlohmann::json::array();
    for (const ProxyConfiguration& c : saved)
      list.push_back(c.toJson());
    return {{"ok", true}, {"configurations", list}};
  }

  if (name == "save") {
    auto it = request.find("configuration");
    std::optional<ProxyConfiguration> incoming =
        it == request.end() ? std::nullopt : ProxyConfiguration::fromJson(*it);
    if (!incoming)
      return refusal("Malformed configuration");
    // A snapshot for rolling back when the file cannot be written; a non-empty id must name an
    // existing configuration, and an empty one creates a new configuration.
    std::vector<ProxyConfiguration> before = saved;
    ProxyConfiguration* existing = incoming->id.empty() ? nullptr : find(incoming->id);
    if (!incoming->id.empty() && !existing)
      return refusal("No such configuration");
    bool stopNow = false;
    if (existing) {
      // The status is kept from the stored entry, so a client cannot mark one connected by saving
      // it; disabling a running one stops it only after the save is written, so a failed save
      // leaves the redirection as it was.
      incoming->status = existing->status;
      stopNow = !incoming->enabled && existing->status == "connected";
      *existing = *incoming;
    } else {
      if (saved.size() >= kMaxConfigurations)
        return refusal("Too many configurations");
      incoming->id = newUUID();
      incoming->status = "disconnected";
      saved.push_back(*incoming);
    }
    std::string error;
    if (!persist(error)) {
      saved = std::move(before);
      return refusal("Cannot save the configuration: " + error);
    }
    if (stopNow) {
      redirection.stopRedirection();
      // Looked up again by id rather than through `existing`, which points into `saved`.
      find(incoming->id)->status = "disconnected";
    }
    return {{"ok", true}, {"id", incoming->id}};
  }

  if (name == "start" || name == "stop") {
    std::optional<std::string> id = idOf();
    ProxyConfiguration* c = id ? find(*id) : nullptr;
    // A missing or non-string id is malformed; a well-formed id that matches nothing is reported
    // as unknown.
    if (!c)
      return refusal(id ? "No such configuration" : "Malformed request");
    if (name == "stop") {
      // Stopping one that is not running still answers ok.
      if (c->status == "connected") {
        redirection.stopRedirection();
        c->status = "disconnected";
      }
      return {{"ok", true}};
    }
    if (!c->enabled)
      return refusal("The configuration is disabled");
    if (c->providerIdentifier != ProxyConfiguration::kProviderIdentifier)
      return refusal("Unknown provider " + c->providerIdentifier);
    std::optional<uint16_t> port = requestedProxyPort(request);
    if (!port)
      return refusal("Malformed request");
    std::string error;
    // The requesting peer's uid becomes the target's owner, alongside the port it named.
    if (!redirection.startRedirection(ProxyTarget{*port, uid}, error))
      return refusal(error);
    // A start while another configuration runs re-targets the single redirection, so every other
    // one is marked disconnected.
    for (ProxyConfiguration& other : saved)
      other.status = "disconnected";
    c->status = "connected";
    return {{"ok", true}};
  }

  if (name == "exemptSocket") {
    auto family = request.find("family");
    if (family == request.end() || !family->is_number_integer() ||
        (family->get<int>() != 4 && family->get<int>() != 6))
      return refusal("Malformed request");
    int s = ::socket(family->get<int>() == 4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
      return refusal("Cannot create a socket");
    uint32_t mark = options.exemptMark;
    // On Linux, setting SO_MARK needs CAP_NET_ADMIN, so a service without it refuses here.
    if (::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      ::close(s);
      return refusal("Cannot mark a socket");
    }
    // Ownership passes to the caller, which closes it after sending.
    fdToPass = s;
    return {{"ok", true}};
  }

  return refusal("Unknown request");
}

}  // namespace kestrune
