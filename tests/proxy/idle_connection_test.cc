// When connections to the real host are opened and when idle ones are closed: a TLS client
// (or a plain endpoint client) through the proxy to a local TLS upstream that counts what it
// accepts. Every wait is for an event (an accept, a close) with a generous ceiling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "proxy/interception_fixture.h"
#include "support/loopback.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::InterceptionTest;
using testing::LoopbackClient;
using ::testing::StartsWith;
using testing::TestUpstream;

const std::string kOk(TestUpstream::kDefaultResponse);

std::string post(const std::string& body, const std::string& extraFields = "") {
  return "POST /v1/chat HTTP/1.1\r\nHost: localhost\r\n" + extraFields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request for the base-URL endpoint, routed to the upstream on `upstreamPort`.
std::string endpointPost(int proxyPort, int upstreamPort, const std::string& body,
                         const std::string& extraFields = "") {
  return "POST /host/localhost:" + std::to_string(upstreamPort) +
         "/v1/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxyPort) + "\r\n" +
         extraFields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Tunnels that carry no request, or only refused ones, open nothing at the host; the first
// forwarded request opens the one connection its tunnel then keeps using.
TEST_F(InterceptionTest, TheHostIsConnectedOnlyForAForwardedRequest) {
  TestUpstream upstream(upstreamCertificate);
  constexpr size_t kIdle = 24;
  std::vector<std::unique_ptr<testing::TlsTestClient>> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(connectClient(upstream.port()));
    ASSERT_TRUE(idle.back()->handshakeOk()) << i;
  }

  // Refused requests, on a tunnel and on the endpoint: nothing reaches the host, not even a
  // connection.
  struct Refused {
    const char* what;
    bool endpoint;
    std::string request;
    const char* status;
  } refused[] = {
      {"unknown content coding", false, post("hi", "Content-Encoding: compress\r\n"),
       "HTTP/1.1 415 "},
      {"malformed", false, "THIS IS NOT HTTP\r\n\r\n", "HTTP/1.1 400 "},
      {"endpoint, from a web page", true,
       endpointPost(proxyPort, upstream.port(), "hi", "Origin: https://evil.example\r\n"),
       "HTTP/1.1 403 "},
      {"endpoint, oversized head", true,
       endpointPost(proxyPort, upstream.port(), "hi", "X-Big: " + std::string(20000, 'x') + "\r\n"),
       "HTTP/1.1 431 "},
  };
  for (const Refused& r : refused) {
    std::string answer;
    if (r.endpoint) {
      LoopbackClient client(proxyPort);
      ASSERT_TRUE(client.send(r.request)) << r.what;
      answer = client.receiveUntilClosed();
    } else {
      auto client = connectClient(upstream.port());
      ASSERT_TRUE(client->handshakeOk()) << r.what;
      ASSERT_TRUE(client->send(r.request)) << r.what;
      answer = client->receiveUntilClosed();
    }
    EXPECT_THAT(answer, StartsWith(r.status)) << r.what;
  }

  // One of the idle tunnels sends a request, then another on the same connection: had the
  // idle tunnels or the refusals connected, their accepts would have come before this one.
  testing::TlsTestClient& used = *idle.back();
  ASSERT_TRUE(used.send(post("first")));
  EXPECT_EQ(used.receiveExactly(kOk.size()), kOk);
  ASSERT_TRUE(used.send(post("second")));
  EXPECT_EQ(used.receiveExactly(kOk.size()), kOk);
  std::optional<std::string> received = upstream.waitForRequests(0, 2);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, post("first") + post("second"));
  EXPECT_EQ(upstream.acceptedCount(), 1u);
  EXPECT_EQ(upstream.connectionCount(), 1u);
}

// Short idle limits: long enough for a request right after a handshake on a busy machine,
// short enough to wait for.
class IdleLimitsTest : public InterceptionTest {
 protected:
  static constexpr std::chrono::milliseconds kClientIdle{3000};
  static constexpr std::chrono::milliseconds kUpstreamIdle{500};

  void SetUp() override {
    TLSProxy::Limits limits;
    limits.clientIdleTimeout = kClientIdle;
    limits.upstreamIdleTimeout = kUpstreamIdle;
    startProxyWith(limits);
  }
};

// An idle tunnel first loses its upstream connection, keeps working (the next request opens
// a new one), and is then closed with a close_notify; one that never sent anything is too.
TEST_F(IdleLimitsTest, IdleTunnelsLoseTheirUpstreamThenCloseCleanly) {
  TestUpstream upstream(upstreamCertificate);
  auto silent = connectClient(upstream.port());
  ASSERT_TRUE(silent->handshakeOk());

  auto client = connectClient(upstream.port());
  ASSERT_TRUE(client->handshakeOk());
  ASSERT_TRUE(client->send(post("one")));
  EXPECT_EQ(client->receiveExactly(kOk.size()), kOk);
  EXPECT_TRUE(upstream.waitForPeerClose(0)) << "the idle upstream connection is closed";

  ASSERT_TRUE(client->send(post("two")));
  EXPECT_EQ(client->receiveExactly(kOk.size()), kOk) << "the client's connection still works";
  ASSERT_TRUE(upstream.waitForRequests(1, 1));
  EXPECT_EQ(upstream.received(1), post("two"));
  EXPECT_EQ(upstream.connectionCount(), 2u);

  EXPECT_TRUE(client->waitForCloseNotify(20s)) << "closed cleanly once idle";
  EXPECT_TRUE(upstream.waitForPeerClose(1));
  EXPECT_TRUE(silent->waitForCloseNotify(20s));
  EXPECT_EQ(upstream.acceptedCount(), 2u);
  EXPECT_EQ(waitForRecords(2).size(), 2u);
}

TEST_F(IdleLimitsTest, IdleEndpointConnectionsCloseAndKeepWorkingUntilThen) {
  TestUpstream upstream(upstreamCertificate);
  LoopbackClient client(proxyPort);
  ASSERT_TRUE(client.send(endpointPost(proxyPort, upstream.port(), "one")));
  EXPECT_EQ(client.receiveExactly(kOk.size()), kOk);
  EXPECT_TRUE(upstream.waitForPeerClose(0));
  ASSERT_TRUE(client.send(endpointPost(proxyPort, upstream.port(), "two")));
  EXPECT_EQ(client.receiveExactly(kOk.size()), kOk);
  EXPECT_EQ(upstream.connectionCount(), 2u);
  // An orderly end of stream, nothing more said.
  EXPECT_EQ(client.receiveUntilClosed(20s), "");
  EXPECT_TRUE(upstream.waitForPeerClose(1));
}

// Only silence with nothing in flight counts: a stream whose pauses outlast both limits is
// relayed to its end, and the connection serves the next request.
TEST_F(IdleLimitsTest, AStreamingResponseIsNeverCutWhilePausing) {
  TestUpstream upstream(upstreamCertificate);
  upstream.setResponse("");
  auto client = connectClient(upstream.port());
  ASSERT_TRUE(client->handshakeOk());
  ASSERT_TRUE(client->send(post("stream please")));
  ASSERT_TRUE(upstream.waitForRequests(0, 1));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  upstream.send(0, head);
  EXPECT_EQ(client->receiveSome(), head);
  const std::chrono::milliseconds pauses[] = {kUpstreamIdle * 2, kClientIdle + kUpstreamIdle};
  for (std::chrono::milliseconds pause : pauses) {
    std::this_thread::sleep_for(pause);
    upstream.send(0, "c\r\ndata: more\n\r\n");
    EXPECT_EQ(client->receiveSome(), "c\r\ndata: more\n\r\n") << pause.count();
  }
  upstream.send(0, "0\r\n\r\n");
  EXPECT_EQ(client->receiveSome(), "0\r\n\r\n");
  upstream.setResponse(kOk);
  ASSERT_TRUE(client->send(post("next")));
  EXPECT_EQ(client->receiveExactly(kOk.size()), kOk);
  EXPECT_EQ(upstream.connectionCount(), 1u) << "nothing was closed for idleness meanwhile";
}

// A client that goes silent in the middle of a body is told so, and nothing is forwarded.
TEST_F(IdleLimitsTest, ARequestThatStopsMidBodyGets408) {
  TestUpstream upstream(upstreamCertificate);
  auto client = connectClient(upstream.port());
  ASSERT_TRUE(client->handshakeOk());
  const std::string request = post("a body that never ends");
  ASSERT_TRUE(client->send(request.substr(0, request.size() - 5)));
  std::string answer = client->receiveUntilClosed(20s);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_THAT(answer, HasSubstr("stopped"));
  EXPECT_EQ(upstream.acceptedCount(), 0u);
  std::vector<RequestLog> logs = waitForRecords(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].refusedStatus, 408);
}

}  // namespace
}  // namespace kestrune
