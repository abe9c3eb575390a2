// The transparent path end to end, in a network namespace of its own (root only): the real
// kestrune-extension service with its nftables table, a program connecting to an "AI
// host" address, a listener on 127.0.0.1:8484 playing the proxy, and the AI host itself on
// an address of the namespace's loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "extension/client_hello_bytes.h"
#include "extension/control_protocol.h"
#include "extension/other_user.h"
#include "extension/transparent_proxy_provider.h"
#include "platform/child_process.h"
#include "support/background_process.h"
#include "support/loopback.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;

constexpr const char kAiAddress[] = "192.0.2.10";  // inside this test's namespace only
// An address two AI hosts share (a CDN's, say).
constexpr const char kSharedAddress[] = "192.0.2.11";

// A TCP listener on `host`:443.
class HostListener {
 public:
  explicit HostListener(const char* host = kAiAddress) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(443);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(fd, 16) == 0;
  }
  ~HostListener() { ::close(fd); }
  std::optional<LoopbackClient> accept(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
      return std::nullopt;
    return LoopbackClient::adopt(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  }
  int fd = -1;
  bool ok = false;
};

// Connects `fd` (or a new socket) to `host`:443.
std::optional<LoopbackClient> connectToAiHost(int fd = -1, const char* host = kAiAddress) {
  if (fd < 0)
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(443);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return LoopbackClient::adopt(fd);
}

bool run(const std::string& tool, const std::vector<std::string>& arguments) {
  return runProcess(tool, arguments).succeeded();
}

class TransparentPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root for a network namespace and nftables";
    if (!std::filesystem::exists("/usr/sbin/nft") || !std::filesystem::exists("/usr/sbin/ip"))
      GTEST_SKIP() << "needs nft and ip (nftables, iproute2)";
    // This test process has its own network namespace from here on (each test runs as a
    // process of its own); nothing touches the machine's.
    if (::unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "cannot create a network namespace here";
    ASSERT_TRUE(run("/usr/sbin/ip", {"link", "set", "lo", "up"}));
    ASSERT_TRUE(run("/usr/sbin/ip", {"addr", "add", std::string(kAiAddress) + "/32", "dev", "lo"}));
    ASSERT_TRUE(
        run("/usr/sbin/ip", {"addr", "add", std::string(kSharedAddress) + "/32", "dev", "lo"}));
    socketPath = (home.root() / "control.sock").string();
    testing::writeTextFile(home.root() / "hosts", std::string(kAiAddress) + " api.openai.com\n" +
                                                      kSharedAddress +
                                                      " api.openai.com api.anthropic.com\n");
  }

  void startService() {
    service.emplace(testing::builtExecutable("kestrune-extension"),
                    std::vector<std::string>{"--socket", socketPath, "--state-file",
                                             (home.root() / "state.json").string(), "--hosts-file",
                                             (home.root() / "hosts").string()});
    for (int i = 0; i < 400 && !replyOk(callControlSocket(socketPath, {{"op", "load"}})); ++i)
      std::this_thread::sleep_for(25ms);
  }

  std::string startConfiguration(std::optional<int> proxyPort = std::nullopt) {
    nlohmann::json configuration = {{"description", "Kestrune AI Traffic Scanner"},
                                    {"serverAddress", "127.0.0.1"},
                                    {"providerIdentifier", "com.kestrune.app.extension"},
                                    {"enabled", true}};
    nlohmann::json saved =
        callControlSocket(socketPath, {{"op", "save"}, {"configuration", configuration}});
    EXPECT_TRUE(replyOk(saved)) << saved;
    std::string id = saved.value("id", "");
    nlohmann::json start = {{"op", "start"}, {"id", id}};
    if (proxyPort)
      start["proxyPort"] = *proxyPort;
    nlohmann::json started = callControlSocket(socketPath, start);
    EXPECT_TRUE(replyOk(started)) << started;
    return id;
  }

  std::string ruleset() {
    ProcessOptions options;
    options.captureOutput = true;
    return runProcess("/usr/sbin/nft", {"list", "ruleset"}, options).output;
  }

  testing::TempHome home;
  std::string socketPath;
  std::optional<testing::BackgroundProcess> service;
};

TEST_F(TransparentPathTest, ClaimedDeclinedExemptAndStopped) {
  HostListener aiHost;
  ASSERT_TRUE(aiHost.ok);
  testing::LoopbackListener proxy(TransparentProxyProvider::kProxyPort);
  ASSERT_TRUE(proxy.listening());
  startService();
  std::string id = startConfiguration();
  EXPECT_NE(ruleset().find("table inet kestrune"), std::string::npos);

  // A program with no proxy settings: its TLS hello for api.openai.com reaches the proxy
  // behind a CONNECT.
  std::string hello = testing::clientHelloBytes("api.openai.com");
  std::optional<LoopbackClient> program = connectToAiHost();
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->send(hello));
  std::optional<LoopbackClient> tunnel = proxy.accept();
  ASSERT_TRUE(tunnel);
  std::string request = TransparentProxyProvider::connectRequest("api.openai.com");
  EXPECT_EQ(tunnel->receiveExactly(request.size()), request);
  ASSERT_TRUE(tunnel->send("HTTP/1.1 200 Connection Established\r\n\r\n"));
  EXPECT_EQ(tunnel->receiveExactly(hello.size()), hello);

  // The proxy's own upstream connection, on a socket the service marked, reaches the host
  // directly: no loop back into the extension.
  int exempt = requestExemptSocket(socketPath, 4);
  ASSERT_GE(exempt, 0);
  std::optional<LoopbackClient> upstream = connectToAiHost(exempt);
  ASSERT_TRUE(upstream);
  ASSERT_TRUE(upstream->send(hello));
  std::optional<LoopbackClient> atHost = aiHost.accept();
  ASSERT_TRUE(atHost);
  EXPECT_EQ(atHost->receiveExactly(hello.size()), hello);
  EXPECT_FALSE(proxy.accept(200ms));

  // Another server name on the same address arrives untouched at the host.
  std::string otherHello = testing::clientHelloBytes("www.example.org");
  std::optional<LoopbackClient> other = connectToAiHost();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send(otherHello));
  std::optional<LoopbackClient> otherAtHost = aiHost.accept();
  ASSERT_TRUE(otherAtHost);
  EXPECT_EQ(otherAtHost->receiveExactly(otherHello.size()), otherHello);
  ASSERT_TRUE(otherAtHost->send("server bytes"));
  EXPECT_EQ(other->receiveExactly(12), "server bytes");

  // Stopped: no rule remains and programs reach the host directly.
  ASSERT_TRUE(replyOk(callControlSocket(socketPath, {{"op", "stop"}, {"id", id}})));
  EXPECT_EQ(ruleset().find("kestrune"), std::string::npos);
  std::optional<LoopbackClient> direct = connectToAiHost();
  ASSERT_TRUE(direct);
  ASSERT_TRUE(direct->send(hello));
  std::optional<LoopbackClient> directAtHost = aiHost.accept();
  ASSERT_TRUE(directAtHost);
  EXPECT_EQ(directAtHost->receiveExactly(hello.size()), hello);
}

TEST_F(TransparentPathTest, KilledServiceLeavesNoRedirectionOnceRestarted) {
  startService();
  startConfiguration();
  EXPECT_NE(ruleset().find("table inet kestrune"), std::string::npos);
  service->signal(SIGKILL);
  service->wait();
  startService();
  EXPECT_EQ(ruleset().find("kestrune"), std::string::npos);
  // And a clean stop removes the table too.
  startConfiguration();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0);
  EXPECT_EQ(ruleset().find("kestrune"), std::string::npos);
}

TEST_F(TransparentPathTest, ClaimedFlowsGetNoServiceWithoutTheProxy) {
  HostListener aiHost;
  ASSERT_TRUE(aiHost.ok);
  startService();
  startConfiguration();
  std::optional<LoopbackClient> program = connectToAiHost();
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->send(testing::clientHelloBytes("api.openai.com")));
  EXPECT_TRUE(program->waitForClose());
  EXPECT_FALSE(aiHost.accept(200ms));

  // Nothing answers on the proxy's port: the redirection stops rather than keep every AI
  // connection pointed at a proxy that is gone. The configuration stays enabled, for the
  // proxy to start again.
  nlohmann::json loaded;
  for (int i = 0; i < 400; ++i) {
    loaded = callControlSocket(socketPath, {{"op", "load"}});
    if (loaded.dump().find("\"disconnected\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(replyOk(loaded)) << loaded;
  EXPECT_EQ(loaded["configurations"][0]["status"], "disconnected") << loaded;
  EXPECT_EQ(loaded["configurations"][0]["enabled"], true) << loaded;
  EXPECT_EQ(ruleset().find("kestrune"), std::string::npos);
  std::optional<LoopbackClient> direct = connectToAiHost();
  ASSERT_TRUE(direct);
  EXPECT_TRUE(aiHost.accept(10s));
}

// Flows to an AI address that name no server reach the proxy for the host owning that
// address, or are closed where two hosts share it; none goes directly.
TEST_F(TransparentPathTest, FlowsWithoutAServerNameNeverGoDirect) {
  HostListener aiHost;
  HostListener sharedHost(kSharedAddress);
  ASSERT_TRUE(aiHost.ok && sharedHost.ok);
  testing::LoopbackListener proxy(TransparentProxyProvider::kProxyPort);
  ASSERT_TRUE(proxy.listening());
  startService();
  startConfiguration();

  const std::string firstBytes[] = {testing::clientHelloBytes(""),
                                    "POST /v1/chat/completions HTTP/1.1\r\n\r\n"};
  for (const std::string& bytes : firstBytes) {
    std::optional<LoopbackClient> program = connectToAiHost();
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->send(bytes));
    std::optional<LoopbackClient> tunnel = proxy.accept();
    ASSERT_TRUE(tunnel);
    std::string request = TransparentProxyProvider::connectRequest("api.openai.com");
    EXPECT_EQ(tunnel->receiveExactly(request.size()), request);
    ASSERT_TRUE(tunnel->send("HTTP/1.1 200 Connection Established\r\n\r\n"));
    EXPECT_EQ(tunnel->receiveExactly(bytes.size()), bytes);
  }
  std::optional<LoopbackClient> shared = connectToAiHost(-1, kSharedAddress);
  ASSERT_TRUE(shared);
  ASSERT_TRUE(shared->send(testing::clientHelloBytes("")));
  EXPECT_TRUE(shared->waitForClose());
  EXPECT_FALSE(aiHost.accept(200ms));
  EXPECT_FALSE(sharedHost.accept(200ms));
  EXPECT_FALSE(proxy.accept(200ms));
}

// Claimed flows go to the port of the proxy that started the configuration, and only while
// the user who started it listens there: another user's listener on the port gets nothing.
TEST_F(TransparentPathTest, FlowsGoOnlyToTheStartingProxy) {
  HostListener aiHost;
  ASSERT_TRUE(aiHost.ok);
  int squatter =
      testing::loopbackListenerOfUser(testing::kOtherUser, TransparentProxyProvider::kProxyPort);
  ASSERT_GE(squatter, 0);
  startService();
  std::string hello = testing::clientHelloBytes("api.openai.com");
  startConfiguration();
  std::optional<LoopbackClient> program = connectToAiHost();
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->send(hello));
  EXPECT_TRUE(program->waitForClose());
  std::optional<LoopbackClient> stolen = testing::acceptOn(squatter, 1s);
  if (stolen) {
    EXPECT_EQ(stolen->receiveUntilClosed(), "");
  }
  EXPECT_FALSE(aiHost.accept(200ms));
  ::close(squatter);
  EXPECT_NE(service->errorOutput().find("its listener belongs to uid 65534"), std::string::npos)
      << service->errorOutput();

  // A proxy on another port gets the flows once it starts the configuration.
  testing::LoopbackListener proxy;
  ASSERT_TRUE(proxy.listening());
  startConfiguration(proxy.port());
  std::optional<LoopbackClient> second = connectToAiHost();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->send(hello));
  std::optional<LoopbackClient> tunnel = proxy.accept();
  ASSERT_TRUE(tunnel);
  std::string request = TransparentProxyProvider::connectRequest("api.openai.com");
  EXPECT_EQ(tunnel->receiveExactly(request.size()), request);
}

}  // namespace
}  // namespace kestrune
