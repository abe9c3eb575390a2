// Finding the organisation's proxy, and tunnelling through a real one.
#include "proxy/corporate_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <thread>

#include "platform/file_util.h"
#include "proxy/interception_fixture.h"
#include "support/background_process.h"
#include "support/loopback.h"

namespace kestrune {
namespace {

using ::testing::HasSubstr;
using testing::InterceptionTest;
using ::testing::Not;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TestUpstream;

TEST(CorporateProxyTest, EnvironmentRules) {
  struct Case {
    std::optional<std::string> httpsUpper, httpsLower, httpUpper, httpLower;
    std::optional<std::string> host;
    int port;
  } cases[] = {
      {{}, {}, {}, {}, {}, 0},
      {"http://proxy.corp:3128", {}, {}, {}, "proxy.corp", 3128},
      {"http://proxy.corp", {}, {}, {}, "proxy.corp", 8080},
      {"https://user:secret@10.0.0.1:8443/", {}, {}, {}, "10.0.0.1", 8443},
      {"socks5://[::1]:1080", {}, {}, {}, "::1", 1080},
      // No scheme: no host in URL terms, so the HTTP variables are tried next.
      {"proxy.corp:3128", {}, "http://fallback:81", {}, "fallback", 81},
      {"proxy.corp:3128", {}, {}, {}, {}, 0},
      // Upper case wins, even when unusable: https_proxy is never tried then.
      {"http://upper:1", "http://lower:2", {}, {}, "upper", 1},
      {"", "http://lower:2", {}, {}, {}, 0},
      {"not a url", "http://lower:2", "http://http-upper:3", {}, "http-upper", 3},
      {{}, "http://lower:2", {}, {}, "lower", 2},
      {{}, {}, {}, "http://only-lower:4", "only-lower", 4},
      {{}, {}, "http://up:5", "http://low:6", "up", 5},
  };
  for (const Case& c : cases) {
    ScopedEnv a("HTTPS_PROXY", c.httpsUpper), b("https_proxy", c.httpsLower),
        d("HTTP_PROXY", c.httpUpper), e("http_proxy", c.httpLower);
    std::optional<CorporateProxy::Config> config = CorporateProxy::detect();
    ASSERT_EQ(config.has_value(), c.host.has_value()) << c.httpsUpper.value_or("-");
    if (config) {
      EXPECT_EQ(config->host, *c.host);
      EXPECT_EQ(config->port, c.port);
    }
  }
}

// A real HTTP proxy (tinyproxy) on loopback; its log shows the requests it served.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::filesystem::path& directory) : port(testing::unusedLoopbackPort()) {
    std::filesystem::path config = directory / "tinyproxy.conf";
    writeFileAtomically(config, "Port " + std::to_string(port) +
                                    "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                    "LogLevel Info\nMaxClients 20\n");
    process = std::make_unique<testing::BackgroundProcess>(
        "/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", config.string()});
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (testing::LoopbackClient(port).connected())
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // What it logged so far (tinyproxy -d logs to standard output or error).
  std::string log() {
    while (process->readLine(std::chrono::milliseconds(100))) {
    }
    std::string text = process->errorOutput();
    for (const std::string& line : process->outputLines())
      text += line + "\n";
    return text;
  }

  int port;
  std::unique_ptr<testing::BackgroundProcess> process;
};

TEST_F(InterceptionTest, UpstreamGoesThroughTheCorporateProxyTunnel) {
  Tinyproxy corporate(home.root());
  TestUpstream upstream(upstreamCertificate);
  ScopedEnv viaProxy("HTTPS_PROXY",
                     "http://alice:hunter2@127.0.0.1:" + std::to_string(corporate.port));
  auto client = connectClient(upstream.port());
  ASSERT_TRUE(client->handshakeOk()) << client->handshakeError();
  ASSERT_TRUE(client->send("GET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(upstream.waitForRequests(0, 1));
  EXPECT_EQ(client->receiveExactly(std::strlen(TestUpstream::kDefaultResponse)),
            TestUpstream::kDefaultResponse);
  std::string log = corporate.log();
  EXPECT_THAT(log, HasSubstr("CONNECT localhost:" + std::to_string(upstream.port())));
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
}

TEST_F(InterceptionTest, CorporateProxyGetsAConnectWithoutCredentialsAndARefusalGetsA502) {
  // A proxy that records what it is sent and refuses the tunnel.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string seen;
  std::thread fakeProxy([&] {
    asio::ip::tcp::socket socket = acceptor.accept();
    char buffer[4096];
    std::error_code error;
    while (seen.find("\r\n\r\n") == std::string::npos && !error) {
      size_t n = socket.read_some(asio::buffer(buffer), error);
      seen.append(buffer, n);
    }
    std::string refusal = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
    asio::write(socket, asio::buffer(refusal), error);
  });
  ScopedEnv viaProxy("HTTPS_PROXY", "http://alice:hunter2@127.0.0.1:" +
                                        std::to_string(acceptor.local_endpoint().port()));
  auto client = connectClient(4443);
  ASSERT_TRUE(client->handshakeOk());
  ASSERT_TRUE(client->send("GET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_THAT(client->receiveUntilClosed(), StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  fakeProxy.join();
  EXPECT_EQ(seen, "CONNECT localhost:4443 HTTP/1.1\r\nHost: localhost:4443\r\n\r\n");
}

}  // namespace
}  // namespace kestrune
