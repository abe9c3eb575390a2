// The control socket: a real Unix socket in a temporary directory, a recorded redirection.
#include "extension/control_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstring>
#include <future>
#include <thread>

#include "extension/other_user.h"
#include "platform/file_util.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

// Stands in for the redirection the server drives. The counters are atomic because the server
// calls in on the runner thread while the test reads them on its own.
class RecordedRedirection : public RedirectionControl {
 public:
  bool startRedirection(const ProxyTarget& target, std::string& error) override {
    ++starts;
    lastTarget = target;
    if (!startSucceeds)
      error = "Cannot install the redirection: nft said no";
    return startSucceeds;
  }
  void stopRedirection() override { ++stops; }

  std::atomic<int> starts = 0;
  std::atomic<int> stops = 0;
  std::atomic<bool> startSucceeds = true;
  ProxyTarget lastTarget{0, 0};
};

// Carries no id, so a save creates a new configuration and replies with its id.
nlohmann::json validConfiguration() {
  return {{"description", "Kestrune AI Traffic Scanner"},
          {"serverAddress", "127.0.0.1"},
          {"providerIdentifier", "com.kestrune.app.extension"},
          {"enabled", true}};
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Socket and state file both live in the per-test temporary home; the state file sits in a
    // subdirectory that does not exist yet.
    options.socketPath = (directory.root() / "control.sock").string();
    options.stateFile = directory.root() / "state" / "configurations.json";
    startServer();
  }
  // The server starts listening before the loop thread runs. An ASSERT failure here returns only
  // from this helper, leaving `runner` unjoined.
  void startServer() {
    server.emplace(context, redirection, options);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    runner = std::thread([this] { context.run(); });
  }
  // Dropping the work guard lets `run` return once the posted stop has drained the server's
  // handlers. `restart` and a fresh guard are needed so a later `startServer` can run the same
  // context again.
  void stopServer() {
    work.reset();
    asio::post(context, [this] { server->stop(); });
    runner.join();
    server.reset();
    context.restart();
    work.emplace(context.get_executor());
  }
  void TearDown() override {
    if (runner.joinable())
      stopServer();
  }
  nlohmann::json call(const nlohmann::json& request) {
    return callControlSocket(options.socketPath, request);
  }

  testing::TempHome directory;
  asio::io_context context;
  // Keeps `context.run` from returning while the server has no pending work.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      context.get_executor()};
  RecordedRedirection redirection;
  ControlServer::Options options;
  std::optional<ControlServer> server;
  std::thread runner;
};

TEST_F(ControlServerTest, SaveStartStopAndStatusPersistAcrossRestarts) {
  nlohmann::json saved = call({{"op", "save"}, {"configuration", validConfiguration()}});
  ASSERT_TRUE(replyOk(saved)) << saved;
  std::string id = saved["id"];
  EXPECT_TRUE(replyOk(call({{"op", "start"}, {"id", id}})));
  EXPECT_EQ(redirection.starts, 1);
  nlohmann::json loaded = call({{"op", "load"}});
  ASSERT_EQ(loaded["configurations"].size(), 1u);
  EXPECT_EQ(loaded["configurations"][0]["status"], "connected");
  EXPECT_EQ(loaded["configurations"][0]["description"], "Kestrune AI Traffic Scanner");
  EXPECT_TRUE(replyOk(call({{"op", "stop"}, {"id", id}})));
  EXPECT_EQ(redirection.stops, 1);

  // A restarted service knows the configuration but runs nothing.
  EXPECT_TRUE(replyOk(call({{"op", "start"}, {"id", id}})));
  stopServer();
  startServer();
  loaded = call({{"op", "load"}});
  ASSERT_EQ(loaded["configurations"].size(), 1u);
  EXPECT_EQ(loaded["configurations"][0]["id"], id);
  // The id and settings survive through the state file, but the connected status does not.
  EXPECT_EQ(loaded["configurations"][0]["status"], "disconnected");
}

// A start records who started the configuration (the peer's credentials) and the port its
// proxy listens on, which is where the service then tunnels.
TEST_F(ControlServerTest, StartRecordsTheProxysPortAndUser) {
  nlohmann::json saved = call({{"op", "save"}, {"configuration", validConfiguration()}});
  std::string id = saved["id"];
  ASSERT_TRUE(replyOk(call({{"op", "start"}, {"id", id}, {"proxyPort", 9484}})));
  // The user recorded is the test process's effective uid, since it is the peer on the socket.
  EXPECT_EQ(redirection.lastTarget, (ProxyTarget{9484, ::geteuid()}));
  ASSERT_TRUE(replyOk(call({{"op", "start"}, {"id", id}})));
  // Without `proxyPort`, the target port falls back to 8484.
  EXPECT_EQ(redirection.lastTarget, (ProxyTarget{8484, ::geteuid()}));
  for (const nlohmann::json& port :
       {nlohmann::json(0), nlohmann::json(70000), nlohmann::json("9484"), nlohmann::json(-1)}) {
    EXPECT_EQ(replyError(call({{"op", "start"}, {"id", id}, {"proxyPort", port}}), ""),
              "Malformed request")
        << port;
  }
  // Still 2, so none of the malformed ports reached `startRedirection`.
  EXPECT_EQ(redirection.starts, 2);
}

TEST_F(ControlServerTest, RefusalsChangeNothing) {
  nlohmann::json saved = call({{"op", "save"}, {"configuration", validConfiguration()}});
  std::string id = saved["id"];
  // The saved state file's bytes, compared after the refusals to prove none of them wrote
  // anything.
  std::string before = *readFile(options.stateFile);

  nlohmann::json disabled = validConfiguration();
  // A string where a boolean belongs.
  disabled["enabled"] = "yes";
  const nlohmann::json refused[] = {
      {{"op", "launch"}},
      {{"nothing", 1}},
      {{"op", "save"}},
      {{"op", "save"}, {"configuration", disabled}},
      {{"op", "save"},
       {"configuration",
        {{"id", "no-such-id"},
         {"description", "x"},
         {"serverAddress", "x"},
         {"providerIdentifier", "x"},
         {"enabled", true}}}},
      {{"op", "start"}, {"id", "no-such-id"}},
      {{"op", "start"}, {"id", 7}},
      {{"op", "exemptSocket"}, {"family", 5}},
  };
  for (const nlohmann::json& request : refused) {
    nlohmann::json reply = call(request);
    EXPECT_FALSE(replyOk(reply)) << request;
    EXPECT_FALSE(replyError(reply, "").empty()) << request;
  }
  // A refused request must leave the persisted bytes identical, not just equivalent.
  EXPECT_EQ(*readFile(options.stateFile), before);
  EXPECT_EQ(redirection.starts, 0);

  // A disabled configuration is not started; a failing start leaves it disconnected.
  nlohmann::json off = validConfiguration();
  // Saving with an existing id replaces that configuration rather than adding one.
  off["id"] = id;
  off["enabled"] = false;
  ASSERT_TRUE(replyOk(call({{"op", "save"}, {"configuration", off}})));
  EXPECT_EQ(replyError(call({{"op", "start"}, {"id", id}}), ""), "The configuration is disabled");
  off["enabled"] = true;
  ASSERT_TRUE(replyOk(call({{"op", "save"}, {"configuration", off}})));
  // From here on, the fake fails and reports its error text.
  redirection.startSucceeds = false;
  EXPECT_EQ(replyError(call({{"op", "start"}, {"id", id}}), ""),
            "Cannot install the redirection: nft said no");
  EXPECT_EQ(call({{"op", "load"}})["configurations"][0]["status"], "disconnected");
}

// Raw frames: oversized, truncated and non-JSON messages get a refusal.
TEST_F(ControlServerTest, MalformedFramesAreRefused) {
  // Bypasses the framing helper to send arbitrary bytes. Shutting down the write side lets the
  // server see end of stream when a frame is cut short.
  auto rawCall = [&](const std::string& bytes) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, options.socketPath.c_str());
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(s, SHUT_WR);
    std::optional<nlohmann::json> reply = readControlMessage(s, 5000);
    ::close(s);
    return reply;
  };
  std::string notJson = "{nope";
  // Frames carry a 4-byte big-endian length. The first announces 0x00100001 (1,048,577) bytes, the
  // second announces 32 but sends 6, the third sends 5 bytes of broken JSON, and the fourth sends
  // the 2-byte array "[]".
  const std::string frames[] = {
      std::string("\x00\x10\x00\x01", 4) + std::string(16, '{'),  // 1 MiB announced
      std::string("\x00\x00\x00\x20{\"op\":", 10),                // cut short
      std::string("\x00\x00\x00\x05", 4) + notJson,
      std::string("\x00\x00\x00\x02[]", 6),  // not an object
  };
  for (const std::string& frame : frames) {
    std::optional<nlohmann::json> reply = rawCall(frame);
    ASSERT_TRUE(reply);
    EXPECT_EQ(replyError(*reply, ""), "Malformed request");
  }
  // None of the refused frames may create the state file.
  EXPECT_FALSE(std::filesystem::exists(options.stateFile));
}

TEST_F(ControlServerTest, UnknownPeersAreRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  // The directory lets everybody reach the socket; only the credentials keep them out.
  ::chmod(directory.root().c_str(), 0755);
  pid_t child = ::fork();
  if (child == 0) {
    // The gid is changed first because after `setuid` drops root the process can no longer change
    // it. Exit code 3 marks a failed switch, which the parent then reports as a failure.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      _exit(3);
    nlohmann::json reply = callControlSocket(
        options.socketPath, {{"op", "save"}, {"configuration", validConfiguration()}});
    bool refused =
        !replyOk(reply) && replyError(reply, "").find("Not allowed") != std::string::npos;
    // `_exit` leaves the child without running the parent's inherited exit handlers.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(options.stateFile));
}

// Returns -1 when the connect fails; the socket call itself is not checked.
int connectRaw(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Nothing has arrived on `fd` (no reply, no end of stream).
bool stillWaiting(int fd) {
  // A zero timeout polls once. End of stream would also raise POLLIN, so 0 means neither a reply
  // nor a close has arrived.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// A peer that says nothing, one that trickles, and (as root) another user's that keeps
// sending: none holds up a third peer's request. The other user is refused without a read.
TEST_F(ControlServerTest, StalledPeersStallNobody) {
  // The server was started in SetUp with the old options, so it is restarted for the longer
  // timeout to apply. That way, no stalled peer is dropped by a timeout during the test.
  options.requestTimeout = std::chrono::seconds(60);
  stopServer();
  startServer();
  ::chmod(directory.root().c_str(), 0755);
  int silent = connectRaw(options.socketPath);
  ASSERT_GE(silent, 0);
  int trickling = connectRaw(options.socketPath);
  ASSERT_GE(trickling, 0);
  // Sends only 2 of the 4 length-prefix bytes.
  ASSERT_EQ(::send(trickling, "\0\0", 2, MSG_NOSIGNAL), 2);
  int stranger = -1;
  if (::geteuid() == 0) {
    stranger = testing::unixClientOfUser(testing::kOtherUser, options.socketPath);
    ASSERT_GE(stranger, 0);
    // A partial prefix, so that any refusal the stranger gets must come before reading its
    // request.
    ASSERT_EQ(::send(stranger, "\0\0\0", 3, MSG_NOSIGNAL), 3);
  }

  nlohmann::json loaded = callControlSocket(options.socketPath, {{"op", "load"}}, nullptr, 5000);
  EXPECT_TRUE(replyOk(loaded)) << loaded;
  EXPECT_TRUE(stillWaiting(silent));
  EXPECT_TRUE(stillWaiting(trickling));
  if (stranger >= 0) {
    std::optional<nlohmann::json> refusal = readControlMessage(stranger, 5000);
    ASSERT_TRUE(refusal);
    EXPECT_NE(replyError(*refusal, "").find("Not allowed"), std::string::npos) << *refusal;
    ::close(stranger);
  }
  // The trickling peer finishes its request and is answered.
  std::string rest = std::string("\x00\x0f", 2) + R"({"op": "load"} )";
  ASSERT_EQ(::send(trickling, rest.data(), rest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(rest.size()));
  std::optional<nlohmann::json> reply = readControlMessage(trickling, 5000);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(replyOk(*reply)) << *reply;
  ::close(trickling);
  ::close(silent);
}

// One user holds a bounded number of connections; further ones are closed at once, and
// room comes back as connections end.
TEST_F(ControlServerTest, ConnectionsPerUserAreBounded) {
  options.requestTimeout = std::chrono::seconds(60);
  stopServer();
  startServer();
  std::vector<int> held;
  // Fills this user's quota exactly, with each connection left idle.
  for (size_t i = 0; i < ControlServer::kMaxClientsPerUser; ++i) {
    held.push_back(connectRaw(options.socketPath));
    ASSERT_GE(held.back(), 0);
  }
  int extra = connectRaw(options.socketPath);
  ASSERT_GE(extra, 0);
  // The connection over the limit gets a reply before it is closed.
  std::optional<nlohmann::json> refused = readControlMessage(extra, 5000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(replyError(*refused, ""), "Too many connections from this user") << *refused;
  ::close(extra);
  for (int fd : held)
    ::close(fd);
  // Retries for up to about 4 seconds, since the server frees the slots only after it notices the
  // closes.
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = replyOk(callControlSocket(options.socketPath, {{"op", "load"}}, nullptr, 5000));
    if (!served)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

// The marked-socket hand-over as the proxy makes it, on a loop that keeps running: a
// service that never answers costs a bounded wait and is told apart from one that is not
// there at all.
TEST_F(ControlServerTest, ExemptSocketHandOverNeverBlocksTheLoop) {
  // A separate loop plays the proxy, so blocking on it would show in `loopRanMeanwhile`.
  asio::io_context loop;
  bool loopRanMeanwhile = false;
  // The marker is posted after the request starts. If it runs before the callback, the request did
  // not block the loop. `restart` lets the next call run the loop again, and a missing callback
  // yields the default result.
  auto ask = [&](const std::string& path, std::chrono::milliseconds timeout) {
    std::optional<ExemptSocketResult> result;
    loopRanMeanwhile = false;
    requestExemptSocketAsync(loop.get_executor(), path, 4, timeout,
                             [&](ExemptSocketResult r) { result = r; });
    asio::post(loop, [&] { loopRanMeanwhile = !result.has_value(); });
    loop.run();
    loop.restart();
    return result.value_or(ExemptSocketResult{});
  };
  using Outcome = ExemptSocketResult::Outcome;

  // A listener that never accepts, let alone answers.
  asio::io_context other;
  std::string silentPath = (directory.root() / "silent.sock").string();
  // The acceptor listens on `other`, which never runs, so connects queue but are never accepted or
  // answered. The only way out is the 300 ms timeout.
  asio::local::stream_protocol::acceptor silent(other,
                                                asio::local::stream_protocol::endpoint(silentPath));
  EXPECT_EQ(ask(silentPath, std::chrono::milliseconds(300)).outcome, Outcome::failed);
  EXPECT_TRUE(loopRanMeanwhile);
  // With nothing bound at the path, the outcome is serviceAbsent rather than failed, however long
  // the timeout.
  EXPECT_EQ(ask((directory.root() / "absent.sock").string(), std::chrono::seconds(5)).outcome,
            Outcome::serviceAbsent);

  ExemptSocketResult real = ask(options.socketPath, std::chrono::seconds(5));
  if (::geteuid() != 0) {
    EXPECT_EQ(real.outcome, Outcome::refused);  // marking needs CAP_NET_ADMIN
    return;
  }
  ASSERT_EQ(real.outcome, Outcome::marked);
  ASSERT_GE(real.fd, 0);
  ::close(real.fd);
}

TEST_F(ControlServerTest, ExemptSocketsCarryTheMark) {
  // The server must be restarted for the new mark to apply.
  options.exemptMark = 0x4b53;
  stopServer();
  startServer();
  int fd = requestExemptSocket(options.socketPath, 4);
  if (::geteuid() != 0) {
    EXPECT_EQ(fd, -1);  // marking needs CAP_NET_ADMIN
    return;
  }
  ASSERT_GE(fd, 0);
  uint32_t mark = 0;
  socklen_t length = sizeof mark;
  // Reads back the mark the service set on the socket it handed over.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &length), 0);
  EXPECT_EQ(mark, 0x4b53u);
  ::close(fd);
}

}  // namespace
}  // namespace kestrune
