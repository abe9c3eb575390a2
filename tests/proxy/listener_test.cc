// The proxy listener and the first phase of every connection, over real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "proxy/connect_handler.h"
#include "proxy/tls_proxy.h"
#include "support/loopback.h"
#include "support/managed.h"
#include "support/temp_home.h"
#include "system/system_proxy.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;

const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
const std::string kStatus =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 41\r\n"
    "Connection: close\r\n\r\n{\"service\":\"Kestrune\",\"status\":\"running\"}";

// Each test gets its own proxy with no CA, filter or log callback, started in SetUp. The port is
// read back from the channel.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    started = proxy.start();
    ASSERT_TRUE(started) << started.errorDescription;
    port = started.channel->port();
  }
  // The channel is read only when start succeeded.
  void TearDown() override {
    if (started)
      started.channel->close();
    proxy.shutdown();
  }

  // Sends `request` on a new connection and returns everything until the proxy closes.
  std::string exchange(const std::string& request) {
    LoopbackClient client(port);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.receiveUntilClosed();
  }

  testing::TempHome home;
  testing::ManagedFile managed{home.root() / "managed.json"};
  TLSProxy proxy{nullptr, nullptr, 0, nullptr};
  StartResult started;
  int port = 0;
};

TEST_F(ListenerTest, WireConstants) {
  // Worked sizes: the established answer is HTTP/1.1, 200, Connection and Established with three
  // spaces, 35 characters, plus CRLF CRLF = 39. The forbidden answer is 22 + 2 + 17 for the
  // Connection: close line + 4 = 45. The status body counts 41.
  EXPECT_EQ(ConnectHandler::kEstablishedResponse.size(), 39u);
  EXPECT_EQ(ConnectHandler::kForbiddenResponse.size(), 45u);
  EXPECT_EQ(ConnectHandler::kStatusBody.size(), 41u);
  EXPECT_EQ(ConnectHandler::statusResponse(), kStatus);
}

TEST_F(ListenerTest, InterceptedHostGetsExactlyTheEstablishedResponse) {
  LoopbackClient client(port);
  ASSERT_TRUE(client.connected());
  client.send("CONNECT api.openai.com:443 HTTP/1.1\r\nHost: api.openai.com:443\r\n\r\n");
  EXPECT_EQ(client.receiveExactly(kEstablished.size()), kEstablished);
}

TEST_F(ListenerTest, OtherHostsAreRefusedAndClosed) {
  // Matching is exact: refused are a change of case, a trailing dot, a subdomain, the parent
  // domain and an empty host.
  for (const char* host : {"example.com", "API.OPENAI.COM", "api.openai.com.", "eu.api.openai.com",
                           "openai.com", ""}) {
    EXPECT_EQ(exchange(std::string("CONNECT ") + host + ":443 HTTP/1.1\r\n\r\n"), kForbidden)
        << host;
  }
}

TEST_F(ListenerTest, EverythingElseGetsTheStatusResponse) {
  // All of these fall through to the status answer: a plain GET, an absolute-form request, a
  // CONNECT without target, a lowercase method and a bare empty line.
  for (const char* request :
       {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET http://example.com/ HTTP/1.1\r\n\r\n",
        "CONNECT\r\n\r\n", "connect api.openai.com:443 HTTP/1.1\r\n\r\n", "\r\n"}) {
    EXPECT_EQ(exchange(request), kStatus) << request;
  }
}

TEST_F(ListenerTest, ServesTheAutoProxyScriptForItsOwnPort) {
  // The domain is written in mixed case and must appear lowercased in the script. The query string
  // on the path still gets the script served.
  managed.write(R"({"additionalDomains": ["LLM.Corp.Example"]})");
  std::string answer = exchange("GET /proxy.pac?v=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string script = SystemProxy::pacFileContent(port);
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
            "Content-Length: " +
                std::to_string(script.size()) + "\r\nConnection: close\r\n\r\n" + script);
  EXPECT_NE(script.find("PROXY 127.0.0.1:" + std::to_string(port) + "\";"), std::string::npos);
  EXPECT_NE(script.find("dnsDomainIs(host, \"llm.corp.example\")"), std::string::npos);
}

TEST_F(ListenerTest, RequestLineSplitOverSeveralReads) {
  LoopbackClient client(port);
  ASSERT_TRUE(client.connected());
  client.send("CONN");
  EXPECT_EQ(client.receiveFor(100ms), "");
  // Runs of spaces after the method are accepted. A lone CR does not end the line; only the LF
  // that follows does.
  client.send("ECT   api.anthropic.com:443 HTTP/1.1\r");
  EXPECT_EQ(client.receiveFor(100ms), "") << "no answer before the line end is complete";
  client.send("\n");
  EXPECT_EQ(client.receiveExactly(kEstablished.size()), kEstablished);
}

// The first refusal shows the domain is not built in. The second connection is accepted after the
// file changes, with the same running proxy.
TEST_F(ListenerTest, ManagedDomainsAreReadAtEveryConnect) {
  EXPECT_EQ(exchange("CONNECT llm.corp.example:443 HTTP/1.1\r\n\r\n"), kForbidden);
  managed.write(R"({"additionalDomains": ["LLM.Corp.Example"]})");
  LoopbackClient client(port);
  client.send("CONNECT llm.corp.example:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.receiveExactly(kEstablished.size()), kEstablished);
}

TEST_F(ListenerTest, FirstPhaseIsBounded) {
  LoopbackClient client(port);
  ASSERT_TRUE(client.connected());
  // Exactly kMaxFirstPhaseBytes with no line end is enough for the proxy to close the connection.
  std::string noLineEnd(ConnectHandler::kMaxFirstPhaseBytes, 'A');
  client.send(noLineEnd);
  EXPECT_TRUE(client.waitForClose());
}

TEST_F(ListenerTest, ServesManyConnectionsAtOnce) {
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  // Sixteen concurrent clients each expect the full status answer, and only exact matches are
  // counted.
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      if (exchange("GET / HTTP/1.1\r\n\r\n") == kStatus)
        ++answered;
    });
  }
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(answered, 16);
}

TEST_F(ListenerTest, ListensOnLoopbackAddressOnly) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(static_cast<uint16_t>(port));
  other.sin_addr.s_addr = inet_addr("127.0.0.2");
  EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  ::close(s);
}

TEST_F(ListenerTest, SecondListenerOnTheSamePortFailsWithTheBindError) {
  // This uses the same port as the running proxy, so bind must fail, and both the errno and the
  // description report it.
  TLSProxy second(nullptr, nullptr, port, nullptr);
  StartResult result = second.start();
  EXPECT_FALSE(result);
  EXPECT_EQ(result.error.value(), EADDRINUSE);
  EXPECT_NE(result.errorDescription.find("Address already in use"), std::string::npos);
  EXPECT_NE(result.errorDescription.find("bind"), std::string::npos);
}

TEST_F(ListenerTest, ClosingTheChannelStopsAccepting) {
  started.channel->close();
  bool refused = false;
  // Closing may not take effect at once, so connecting is retried up to 100 times 10 ms, about one
  // second.
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    LoopbackClient client(port);
    refused = !client.connected();
    if (!refused)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace kestrune
