// The control socket: a real Unix socket in a temporary directory, a recorded redirection.
#include "extension/control_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <cstring>
#include <thread>

#include "platform/file_util.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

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

nlohmann::json validConfiguration() {
  return {{"description", "Kestrune AI Traffic Scanner"},
          {"serverAddress", "127.0.0.1"},
          {"providerIdentifier", "com.kestrune.app.extension"},
          {"enabled", true}};
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.socketPath = (directory.root() / "control.sock").string();
    options.stateFile = directory.root() / "state" / "configurations.json";
    startServer();
  }
  void startServer() {
    server.emplace(context, redirection, options);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    runner = std::thread([this] { context.run(); });
  }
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
  EXPECT_EQ(loaded["configurations"][0]["status"], "disconnected");
}

TEST_F(ControlServerTest, RefusalsChangeNothing) {
  nlohmann::json saved = call({{"op", "save"}, {"configuration", validConfiguration()}});
  std::string id = saved["id"];
  std::string before = *readFile(options.stateFile);

  nlohmann::json disabled = validConfiguration();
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
  EXPECT_EQ(*readFile(options.stateFile), before);
  EXPECT_EQ(redirection.starts, 0);

  // A disabled configuration is not started; a failing start leaves it disconnected.
  nlohmann::json off = validConfiguration();
  off["id"] = id;
  off["enabled"] = false;
  ASSERT_TRUE(replyOk(call({{"op", "save"}, {"configuration", off}})));
  EXPECT_EQ(replyError(call({{"op", "start"}, {"id", id}}), ""), "The configuration is disabled");
  off["enabled"] = true;
  ASSERT_TRUE(replyOk(call({{"op", "save"}, {"configuration", off}})));
  redirection.startSucceeds = false;
  EXPECT_EQ(replyError(call({{"op", "start"}, {"id", id}}), ""),
            "Cannot install the redirection: nft said no");
  EXPECT_EQ(call({{"op", "load"}})["configurations"][0]["status"], "disconnected");
}

// Raw frames: oversized, truncated and non-JSON messages get a refusal.
TEST_F(ControlServerTest, MalformedFramesAreRefused) {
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
  EXPECT_FALSE(std::filesystem::exists(options.stateFile));
}

TEST_F(ControlServerTest, UnknownPeersAreRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  // The directory lets everybody reach the socket; only the credentials keep them out.
  ::chmod(directory.root().c_str(), 0755);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      _exit(3);
    nlohmann::json reply = callControlSocket(
        options.socketPath, {{"op", "save"}, {"configuration", validConfiguration()}});
    bool refused =
        !replyOk(reply) && replyError(reply, "").find("Not allowed") != std::string::npos;
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(options.stateFile));
}

TEST_F(ControlServerTest, ExemptSocketsCarryTheMark) {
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
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &length), 0);
  EXPECT_EQ(mark, 0x4b53u);
  ::close(fd);
}

}  // namespace
}  // namespace kestrune
