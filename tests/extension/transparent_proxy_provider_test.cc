// The transparent proxy provider against a real loopback listener playing the proxy: a
// test client stands for the program whose connection was redirected.
#include "extension/transparent_proxy_provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "extension/other_user.h"
#include "extension/own_socket.h"
#include "support/loopback.h"

namespace kestrune {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::LoopbackListener;

// Server names are compared whole, without regard to case or one trailing dot: a name
// that merely contains a built-in host is another server.
TEST(TransparentProxyProviderTest, ServerNamesMatchExactlyIgnoringCase) {
  struct Case {
    const char* serverName;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"api.openai.com", "api.openai.com"},
      {"API.OpenAI.com", "api.openai.com"},
      {"api.openai.com.", "api.openai.com"},
      {"OPENROUTER.AI.", "openrouter.ai"},
      {"Generativelanguage.GoogleAPIs.com", "generativelanguage.googleapis.com"},
      {"api.openai.com.evil.example", std::nullopt},
      {"eu.api.anthropic.com", std::nullopt},
      {"xapi.openai.com", std::nullopt},
      {"api.openai.co", std::nullopt},
      {"api.openai.com..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransparentProxyProvider::matchServerName(c.serverName), c.host) << c.serverName;
    EXPECT_EQ(TransparentProxyProvider::extractHost(
                  std::string("TCP remote=1.2.3.4:443 hostname=") + c.serverName),
              c.host)
        << c.serverName;
  }
  // Only the server name counts, not other text of the description.
  EXPECT_EQ(TransparentProxyProvider::extractHost("TCP remote=1.2.3.4:443"), std::nullopt);
  EXPECT_EQ(TransparentProxyProvider::extractHost("api.openai.com hostname=www.example.org"),
            std::nullopt);
  EXPECT_EQ(TransparentProxyProvider::interceptedDomains().size(), 10u);
}

TEST(TransparentProxyProviderTest, ReplyAcceptance) {
  struct Case {
    std::string reply;
    bool accepted;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection Established\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {"HTTP/1.1 200", true},
      {"HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.1 2000", true},  // begins with the accepted text
      {"HTTP/2 200 OK\r\n\r\n", false},
      {"http/1.1 200 OK\r\n\r\n", false},
      {" HTTP/1.1 200 OK\r\n\r\n", false},
      {"HTTP/1.1 20", false},
      {std::string("HTTP/1.1 200 OK\r\n\r\n\xff\xfe", 21), false},  // not UTF-8
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransparentProxyProvider::acceptsReply(c.reply), c.accepted) << c.reply;
  }
}

class ProviderFlowTest : public ::testing::Test {
 protected:
  ProviderFlowTest()
      : work(asio::make_work_guard(context)),
        acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        provider(context.get_executor(),
                 ProxyTarget{static_cast<uint16_t>(proxy.port()), ::geteuid()}) {}

  void SetUp() override {
    ASSERT_TRUE(proxy.listening());
    runner = std::thread([this] { context.run(); });
  }

  void TearDown() override {
    work.reset();
    context.stop();
    runner.join();
  }

  // A program's connection: the program's end, and the flow the provider is handed.
  LoopbackClient connectProgram(AppProxyFlow& flow) {
    LoopbackClient program(acceptor.local_endpoint().port());
    flow.socket = acceptor.accept();
    return program;
  }

  AppProxyFlow newFlow(std::string description) {
    return AppProxyFlow{AppProxyFlow::Protocol::tcp, std::move(description), tcp::socket(context)};
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  LoopbackListener proxy;
  TransparentProxyProvider provider;
  std::thread runner;
};

TEST_F(ProviderFlowTest, DeclinedFlowsStayWithTheCallerAndAreNotLogged) {
  ::testing::internal::CaptureStderr();
  AppProxyFlow udp = newFlow("UDP remote=1.2.3.4:443 hostname=api.openai.com");
  udp.protocol = AppProxyFlow::Protocol::udp;
  EXPECT_FALSE(provider.handleNewFlow(udp));

  for (const char* name : {"www.example.org", "api.openai.com.evil.example"}) {
    AppProxyFlow other = newFlow(std::string("TCP remote=1.2.3.4:443 hostname=") + name);
    LoopbackClient program = connectProgram(other);
    EXPECT_FALSE(provider.handleNewFlow(other)) << name;
    EXPECT_TRUE(other.socket.is_open()) << name;
  }
  EXPECT_FALSE(proxy.accept(200ms));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ProviderFlowTest, TunnelsBothWaysWithTheProxysHalfCloseRules) {
  ::testing::internal::CaptureStderr();
  AppProxyFlow flow = newFlow("TCP remote=10.1.2.3:443 hostname=API.OpenAI.com.");
  LoopbackClient program = connectProgram(flow);
  ASSERT_TRUE(provider.handleNewFlow(flow));

  std::optional<LoopbackClient> connection = proxy.accept();
  ASSERT_TRUE(connection);
  const std::string request =
      "CONNECT api.openai.com:443 HTTP/1.1\r\nHost: api.openai.com:443\r\n\r\n";
  EXPECT_EQ(connection->receiveExactly(request.size()), request);
  // Nothing else precedes the reply, even though the program has already spoken.
  ASSERT_TRUE(program.send("client hello"));
  EXPECT_EQ(connection->receiveFor(100ms), "");

  ASSERT_TRUE(connection->send("HTTP/1.0 200 OK\r\n\r\n"));
  EXPECT_EQ(connection->receiveExactly(12), "client hello");
  std::string large(300 * 1024, 'x');
  for (size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>('a' + i % 26);
  }
  ASSERT_TRUE(connection->send(large));
  EXPECT_EQ(program.receiveExactly(large.size()), large);

  // The program half-closes: the proxy sees end of stream, and still delivers.
  program.shutdownSend();
  EXPECT_TRUE(connection->waitForClose());
  ASSERT_TRUE(connection->send("late answer"));
  EXPECT_EQ(program.receiveExactly(11), "late answer");
  connection->close();
  EXPECT_TRUE(program.waitForClose());

  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[kestrune-ext] Intercepting: api.openai.com\n"), std::string::npos) << log;
}

TEST_F(ProviderFlowTest, ProxyEndingTheTunnelEndsTheFlow) {
  AppProxyFlow flow = newFlow("hostname=api.groq.com");
  LoopbackClient program = connectProgram(flow);
  ASSERT_TRUE(provider.handleNewFlow(flow));
  std::optional<LoopbackClient> connection = proxy.accept();
  ASSERT_TRUE(connection);
  connection->receiveExactly(TransparentProxyProvider::connectRequest("api.groq.com").size());
  ASSERT_TRUE(connection->send("HTTP/1.1 200 Connection Established\r\n\r\n"));
  // Bytes sent right behind the reply could share its read, which is consumed whole; a
  // real proxy speaks only after the client, and so does this one.
  ASSERT_TRUE(program.send("request"));
  EXPECT_EQ(connection->receiveExactly(7), "request");
  ASSERT_TRUE(connection->send("response bytes"));
  EXPECT_EQ(program.receiveExactly(14), "response bytes");
  connection->close();
  EXPECT_TRUE(program.waitForClose());
}

// Each chunk is passed on as it comes: with Nagle's algorithm a handshake's small last
// record would wait for the peer's delayed acknowledgement, tens of milliseconds on every
// new flow.
TEST_F(ProviderFlowTest, RelaySocketsSendWithoutDelay) {
  AppProxyFlow flow = newFlow("hostname=api.together.xyz");
  LoopbackClient program = connectProgram(flow);
  ASSERT_TRUE(provider.handleNewFlow(flow));
  std::optional<LoopbackClient> connection = proxy.accept();
  ASSERT_TRUE(connection);
  connection->receiveExactly(TransparentProxyProvider::connectRequest("api.together.xyz").size());
  auto [programPort, flowPort] = testing::socketPorts(program.descriptor());
  auto [proxyPort, connectionPort] = testing::socketPorts(connection->descriptor());
  EXPECT_EQ(testing::ownSocketNoDelay(flowPort, programPort), true);
  EXPECT_EQ(testing::ownSocketNoDelay(connectionPort, proxyPort), true);
}

TEST_F(ProviderFlowTest, RejectedConnectIsLoggedAndBothSidesClosed) {
  ::testing::internal::CaptureStderr();
  AppProxyFlow flow = newFlow("hostname=api.mistral.ai");
  LoopbackClient program = connectProgram(flow);
  ASSERT_TRUE(provider.handleNewFlow(flow));
  std::optional<LoopbackClient> connection = proxy.accept();
  ASSERT_TRUE(connection);
  connection->receiveExactly(TransparentProxyProvider::connectRequest("api.mistral.ai").size());
  ASSERT_TRUE(connection->send("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(connection->waitForClose());
  EXPECT_TRUE(program.waitForClose());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[kestrune-ext] CONNECT rejected for api.mistral.ai\n"), std::string::npos)
      << log;
}

TEST_F(ProviderFlowTest, ShortReplyBeforeCloseIsARejection) {
  AppProxyFlow flow = newFlow("hostname=api.cohere.com");
  LoopbackClient program = connectProgram(flow);
  ASSERT_TRUE(provider.handleNewFlow(flow));
  std::optional<LoopbackClient> connection = proxy.accept();
  ASSERT_TRUE(connection);
  connection->receiveExactly(TransparentProxyProvider::connectRequest("api.cohere.com").size());
  ASSERT_TRUE(connection->send("HTTP/1.1 2"));
  connection->close();
  EXPECT_TRUE(program.waitForClose());
}

// A flow that names no server is never passed on untouched: the host whose addresses hold
// its destination gets it, and where that is not one host alone it is closed.
TEST_F(ProviderFlowTest, FlowsWithoutAServerNameGoByTheirAddressOrAreClosed) {
  provider.setAddressHosts({{"10.1.2.3", {"api.openai.com"}},
                            {"2001:0db8::0001", {"api.mistral.ai"}},
                            {"10.9.9.9", {"api.openai.com", "api.anthropic.com"}}});
  const struct {
    const char* description;
    std::optional<std::string> host;
  } cases[] = {
      {"TCP remote=10.1.2.3:443", "api.openai.com"},
      {"TCP remote=[2001:db8::1]:443", "api.mistral.ai"},
      {"TCP remote=10.9.9.9:443", std::nullopt},  // shared: which host is unknowable
      {"TCP remote=10.7.7.7:443", std::nullopt},  // no longer in the sets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    AppProxyFlow flow = newFlow(c.description);
    LoopbackClient program = connectProgram(flow);
    ASSERT_TRUE(program.send("not a ClientHello"));
    ASSERT_TRUE(provider.handleNewFlow(flow));
    if (!c.host) {
      EXPECT_TRUE(program.waitForClose());
      continue;
    }
    std::optional<LoopbackClient> connection = proxy.accept();
    ASSERT_TRUE(connection);
    std::string request = TransparentProxyProvider::connectRequest(*c.host);
    EXPECT_EQ(connection->receiveExactly(request.size()), request);
    ASSERT_TRUE(connection->send("HTTP/1.1 200 Connection Established\r\n\r\n"));
    EXPECT_EQ(connection->receiveExactly(17), "not a ClientHello");
  }
  EXPECT_FALSE(proxy.accept(100ms));
}

// The proxy's port is used only while its listener is the owner's: another user listening
// there (the proxy not running) receives nothing; and the port followed is the target's.
TEST_F(ProviderFlowTest, OnlyTheTargetOwnersListenerGetsFlows) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to listen as another user";
  int squatter = testing::loopbackListenerOfUser(testing::kOtherUser);
  ASSERT_GE(squatter, 0);
  uint16_t port = static_cast<uint16_t>(testing::boundPort(squatter));

  ::testing::internal::CaptureStderr();
  provider.setTarget(ProxyTarget{port, ::geteuid()});
  AppProxyFlow flow = newFlow("TCP remote=10.1.2.3:443 hostname=api.openai.com");
  LoopbackClient program = connectProgram(flow);
  ASSERT_TRUE(program.send("client hello"));
  ASSERT_TRUE(provider.handleNewFlow(flow));
  EXPECT_TRUE(program.waitForClose());
  std::optional<LoopbackClient> stolen = testing::acceptOn(squatter, 1s);
  if (stolen) {
    EXPECT_EQ(stolen->receiveUntilClosed(), "");
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("is not the proxy of uid 0 (its listener belongs to uid 65534)"),
            std::string::npos)
      << log;

  // The same listener as the target owner's is used.
  provider.setTarget(ProxyTarget{port, testing::kOtherUser});
  AppProxyFlow owned = newFlow("TCP remote=10.1.2.3:443 hostname=api.openai.com");
  LoopbackClient ownedProgram = connectProgram(owned);
  ASSERT_TRUE(provider.handleNewFlow(owned));
  std::optional<LoopbackClient> connection = testing::acceptOn(squatter, 10s);
  ASSERT_TRUE(connection);
  std::string request = TransparentProxyProvider::connectRequest("api.openai.com");
  EXPECT_EQ(connection->receiveExactly(request.size()), request);
  ::close(squatter);

  // No target (no configuration runs): the flow is closed.
  provider.setTarget(std::nullopt);
  AppProxyFlow orphan = newFlow("TCP remote=10.1.2.3:443 hostname=api.openai.com");
  LoopbackClient orphanProgram = connectProgram(orphan);
  ASSERT_TRUE(provider.handleNewFlow(orphan));
  EXPECT_TRUE(orphanProgram.waitForClose());
}

TEST(TransparentProxyProviderTest, ListenerOwnerReadsTheKernelsTable) {
  LoopbackListener listener;
  auto loopback = [](int port) {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  };
  EXPECT_EQ(TransparentProxyProvider::listenerOwner(loopback(listener.port())), ::geteuid());
  EXPECT_EQ(TransparentProxyProvider::listenerOwner(loopback(testing::unusedLoopbackPort())),
            std::nullopt);
  if (::geteuid() == 0) {
    int other = testing::loopbackListenerOfUser(testing::kOtherUser);
    ASSERT_GE(other, 0);
    EXPECT_EQ(TransparentProxyProvider::listenerOwner(loopback(testing::boundPort(other))),
              testing::kOtherUser);
    ::close(other);
  }
}

TEST(TransparentProxyProviderNoProxyTest, ClaimedFlowGetsNoServiceWhenNothingListens) {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  TransparentProxyProvider provider(
      context.get_executor(),
      ProxyTarget{static_cast<uint16_t>(testing::unusedLoopbackPort()), ::geteuid()});
  LoopbackClient program(acceptor.local_endpoint().port());
  AppProxyFlow flow{AppProxyFlow::Protocol::tcp, "hostname=openrouter.ai", acceptor.accept()};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(provider.handleNewFlow(flow));
  context.run();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[kestrune-ext] Proxy connection failed: "), std::string::npos) << log;
  // The flow is not left hanging: the program sees its connection end.
  EXPECT_TRUE(program.waitForClose());
}

}  // namespace
}  // namespace kestrune
