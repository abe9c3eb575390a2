// The flow listener on loopback: the original destination of each connection is a test
// listener (the redirection's record is replaced by a lookup), the proxy another one.
#include "extension/flow_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <thread>

#include "extension/client_hello_bytes.h"
#include "extension/own_socket.h"
#include "support/loopback.h"

namespace kestrune {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::LoopbackListener;

// Tries to mark a fresh socket with the extension's mark. The declined-flow test skips when this
// fails, since its relay sockets need the same mark.
bool canMarkSockets() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  bool ok = markSocket(s, kExtensionSocketMark);
  ::close(s);
  return ok;
}

// `proxy` stands in for the proxy and `destination` for each flow's original destination. The
// provider sends claimed flows to the proxy's port under this process's effective uid.
class FlowListenerTest : public ::testing::Test {
 protected:
  FlowListenerTest()
      : work(asio::make_work_guard(context)),
        provider(context.get_executor(),
                 ProxyTarget{static_cast<uint16_t>(proxy.port()), ::geteuid()}) {}

  // Port 0 lets the listener take any free port, which tests then read back with listener->port().
  // helloWait bounds how long a flow's first bytes are awaited, 300 ms here. The lookup stands in
  // for the original-destination query: it names the destination listener, or nothing when
  // `redirected` is false.
  void start(bool redirected = true) {
    FlowListener::Options options;
    options.port = 0;
    options.helloWait = 300ms;
    int destinationPort = destination.port();
    options.destinationLookup = [redirected, destinationPort](tcp::socket&) {
      return redirected ? std::optional<tcp::endpoint>(
                              tcp::endpoint(asio::ip::make_address("127.0.0.1"), destinationPort))
                        : std::nullopt;
    };
    listener.emplace(context, provider, options);
    std::string error;
    ASSERT_TRUE(listener->start(error)) << error;
    // The runner thread is started only after the listener has started, so a failed start leaves
    // no thread to join.
    runner = std::thread([this] { context.run(); });
  }

  // joinable guards tests where start was never reached or its ASSERT returned early.
  void TearDown() override {
    work.reset();
    context.stop();
    if (runner.joinable())
      runner.join();
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  LoopbackListener proxy;
  LoopbackListener destination;
  TransparentProxyProvider provider;
  std::optional<FlowListener> listener;
  std::thread runner;
};

// The hostname part is omitted when there is no name, and IPv6 addresses are bracketed.
TEST(FlowDescriptionTest, NamesDestinationAndServerName) {
  EXPECT_EQ(flowDescription(tcp::endpoint(asio::ip::make_address("192.0.2.7"), 443),
                            std::string("api.openai.com")),
            "TCP remote=192.0.2.7:443 hostname=api.openai.com");
  EXPECT_EQ(flowDescription(tcp::endpoint(asio::ip::make_address("2001:db8::1"), 443), {}),
            "TCP remote=[2001:db8::1]:443");
}

// All three spellings, including capitals and a trailing dot, produce a CONNECT for the lowercase
// name. After the 200 reply, the proxy must receive the hello byte for byte, and the destination
// must never be contacted.
TEST_F(FlowListenerTest, ClaimedHelloReachesTheProxyUnconsumed) {
  start();
  // A real client's hello, its server name spelt as the program spelt it.
  for (const char* name : {"api.openai.com", "API.OpenAI.com", "api.openai.com."}) {
    SCOPED_TRACE(name);
    std::string hello = testing::clientHelloBytes(name);
    LoopbackClient program(listener->port());
    ASSERT_TRUE(program.send(hello));
    std::optional<LoopbackClient> connection = proxy.accept();
    ASSERT_TRUE(connection);
    std::string request = TransparentProxyProvider::connectRequest("api.openai.com");
    EXPECT_EQ(connection->receiveExactly(request.size()), request);
    ASSERT_TRUE(connection->send("HTTP/1.1 200 Connection Established\r\n\r\n"));
    EXPECT_EQ(connection->receiveExactly(hello.size()), hello);
  }
  EXPECT_FALSE(destination.accept(100ms));
}

// A flow that names no server reaches the proxy for the one host its destination belongs
// to, its first bytes unconsumed; where the address is shared it is closed. Either way the
// destination gets nothing directly.
TEST_F(FlowListenerTest, FlowsWithoutAServerNameNeverGoDirect) {
  start();
  const struct {
    const char* what;
    std::string firstBytes;
  } cases[] = {
      {"no server name", testing::clientHelloBytes("")},
      {"not TLS", "GET / HTTP/1.1\r\nHost: api.openai.com\r\n\r\n"},
      {"nothing within the wait", ""},
  };
  // The destination address maps to exactly one host, so flows without a server name are sent to
  // the proxy for that host.
  provider.setAddressHosts({{"127.0.0.1", {"api.anthropic.com"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackClient program(listener->port());
    if (!c.firstBytes.empty()) {
      ASSERT_TRUE(program.send(c.firstBytes));
    }
    std::optional<LoopbackClient> connection = proxy.accept();
    ASSERT_TRUE(connection);
    std::string request = TransparentProxyProvider::connectRequest("api.anthropic.com");
    EXPECT_EQ(connection->receiveExactly(request.size()), request);
    ASSERT_TRUE(connection->send("HTTP/1.1 200 Connection Established\r\n\r\n"));
    // A hello that comes after the wait still goes to the proxy.
    std::string bytes =
        c.firstBytes.empty() ? testing::clientHelloBytes("api.openai.com") : c.firstBytes;
    // In the "nothing within the wait" case the client stays silent past helloWait; the hello sent
    // afterwards must still reach the proxy.
    if (c.firstBytes.empty()) {
      ASSERT_TRUE(program.send(bytes));
    }
    EXPECT_EQ(connection->receiveExactly(bytes.size()), bytes);
  }
  // With two hosts behind the address the flow's host is ambiguous, so the connection is closed
  // and neither listener sees it.
  provider.setAddressHosts({{"127.0.0.1", {"api.anthropic.com", "api.openai.com"}}});
  LoopbackClient shared(listener->port());
  ASSERT_TRUE(shared.send(testing::clientHelloBytes("")));
  EXPECT_TRUE(shared.waitForClose());
  EXPECT_FALSE(destination.accept(100ms));
  EXPECT_FALSE(proxy.accept(100ms));
}

TEST_F(FlowListenerTest, DeclinedFlowsGoUntouchedToTheirDestination) {
  if (!canMarkSockets())
    GTEST_SKIP() << "marking relay sockets needs CAP_NET_ADMIN";
  start();
  const struct {
    const char* what;
    std::string firstBytes;
  } cases[] = {
      {"another server name", testing::clientHelloBytes("www.example.org")},
      {"a name that only begins with an AI host's",
       testing::clientHelloBytes("api.openai.com.evil.example")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackClient program(listener->port());
    ASSERT_TRUE(program.send(c.firstBytes));
    std::optional<LoopbackClient> upstream = destination.accept();
    ASSERT_TRUE(upstream);
    EXPECT_EQ(upstream->receiveExactly(c.firstBytes.size()), c.firstBytes);
    // The relay passes each chunk on as it comes (no Nagle delay).
    auto [programPort, flowPort] = testing::socketPorts(program.descriptor());
    auto [destinationPort, relayPort] = testing::socketPorts(upstream->descriptor());
    EXPECT_EQ(testing::ownSocketNoDelay(flowPort, programPort), true);
    EXPECT_EQ(testing::ownSocketNoDelay(relayPort, destinationPort), true);
    // Half-close travels both ways in order.
    program.shutdownSend();
    EXPECT_TRUE(upstream->waitForClose());
    ASSERT_TRUE(upstream->send("reply"));
    EXPECT_EQ(program.receiveExactly(5), "reply");
    upstream->close();
    EXPECT_TRUE(program.waitForClose());
  }
  EXPECT_FALSE(proxy.accept(100ms));
}

TEST_F(FlowListenerTest, ConnectionsThatWereNotRedirectedAreClosed) {
  // With no original destination the connection is closed, and it is not sent to the proxy either.
  start(/*redirected=*/false);
  LoopbackClient program(listener->port());
  ASSERT_TRUE(program.send(testing::clientHelloBytes("api.openai.com")));
  EXPECT_TRUE(program.waitForClose());
  EXPECT_FALSE(proxy.accept(100ms));
}

}  // namespace
}  // namespace kestrune
