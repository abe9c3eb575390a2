// Connections whose leaf certificate is still being issued never hold up an event loop.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <thread>

#include "proxy/tls_proxy.h"
#include "support/loopback.h"
#include "support/managed.h"
#include "support/temp_home.h"
#include "trust/ca_test_support.h"
#include "trust/certificate_authority.h"

namespace kestrune {
namespace {

using testing::LoopbackClient;
using testing::RecordingRunner;

const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

class LeafIssuanceTest : public ::testing::Test {
 protected:
  LeafIssuanceTest() {
    NssTrustStore::Options trustOptions;
    trustOptions.processRunner = runner.runner();
    // Every leaf issuance waits until the test opens the gate.
    ca = std::make_shared<CertificateAuthority>(CertificateAuthority::Dependencies{
        std::make_shared<testing::MemorySecretStore>(),
        std::make_shared<NssTrustStore>(trustOptions), runner.runner(), [this](const std::string&) {
          // The issuance is counted and waiters are notified before it blocks, so waitUntilHeld
          // sees it. The predicate also lets an issuance that arrives after openGate pass straight
          // through.
          std::unique_lock<std::mutex> guard(gateLock);
          ++held;
          gateChanged.notify_all();
          gateChanged.wait(guard, [this] { return open; });
        }});
    EXPECT_TRUE(ca->installCA());
    // There are eight listed domains, slow0 to slow7, which matches the cap of eight waiting
    // connections in the first test.
    managed.write(R"({"additionalDomains": ["slow0.example", "slow1.example", "slow2.example",
                       "slow3.example", "slow4.example", "slow5.example", "slow6.example",
                       "slow7.example"]})");
  }
  // Opening the gate releases any issuance still blocked, so no thread keeps waiting on this
  // fixture's mutex and condition variable after they are destroyed.
  ~LeafIssuanceTest() override { openGate(); }

  void openGate() {
    std::lock_guard<std::mutex> guard(gateLock);
    open = true;
    gateChanged.notify_all();
  }
  // Returns false if fewer than count issuances were parked within twenty seconds.
  bool waitUntilHeld(int count) {
    std::unique_lock<std::mutex> guard(gateLock);
    return gateChanged.wait_for(guard, std::chrono::seconds(20), [&] { return held >= count; });
  }

  testing::TempHome home;
  testing::ManagedFile managed{home.root() / "managed.json"};
  RecordingRunner runner;
  std::shared_ptr<CertificateAuthority> ca;
  std::mutex gateLock;
  std::condition_variable gateChanged;
  int held = 0;
  bool open = false;
};

// Runs a blocking client handshake on an already tunnelled socket and verifies the leaf against
// the given CA file and host name.
bool handshake(LoopbackClient& client, const std::string& host, const std::string& caFile) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  SSL_set_fd(ssl, client.descriptor());
  // The receive timeout stops SSL_connect from blocking for more than thirty seconds if the proxy
  // never answers.
  timeval timeout{30, 0};
  setsockopt(client.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(context);
  return ok;
}

TEST_F(LeafIssuanceTest, LoopsStayResponsiveWhileLeavesAreIssued) {
  TLSProxy proxy(ca, nullptr, 0, nullptr);
  StartResult started = proxy.start();
  ASSERT_TRUE(started);
  int port = started.channel->port();

  // More waiting connections than loops: were issuance done on the loops, every loop
  // would now be stuck.
  size_t count = std::max<size_t>(4, 2 * proxy.group().size());
  // Example: two loops give max(4, 4) = 4 connections; six loops give 12, which is capped to 8,
  // the number of slow domains.
  count = std::min<size_t>(count, 8);
  std::vector<std::unique_ptr<LoopbackClient>> waiting;
  for (size_t i = 0; i < count; ++i) {
    auto client = std::make_unique<LoopbackClient>(port);
    client->send("CONNECT slow" + std::to_string(i) + ".example:443 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(client->receiveExactly(kEstablished.size()), kEstablished);
    waiting.push_back(std::move(client));
  }
  // At least one issuance is now parked, and the status request below must still be answered by a
  // loop while the gate is closed.
  ASSERT_TRUE(waitUntilHeld(1));

  // The plain GET gets the status answer, so it needs no certificate and shows only whether a loop
  // is free.
  LoopbackClient status(port);
  status.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(status.receiveUntilClosed().find("\"status\":\"running\""), std::string::npos);

  openGate();
  std::string caFile = ca->caCertFilePath()->string();
  // Once the gate opens, every parked connection must finish its handshake with a leaf for its own
  // CONNECT host.
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(handshake(*waiting[i], "slow" + std::to_string(i) + ".example", caFile)) << i;
  }
  started.channel->close();
  proxy.shutdown();
}

TEST_F(LeafIssuanceTest, ShutdownWhileALeafIsIssuedReleasesTheConnection) {
  auto proxy = std::make_unique<TLSProxy>(ca, nullptr, 0, nullptr);
  StartResult started = proxy->start();
  ASSERT_TRUE(started);
  LoopbackClient client(started.channel->port());
  client.send("CONNECT slow0.example:443 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client.receiveExactly(kEstablished.size()), kEstablished);
  ASSERT_TRUE(waitUntilHeld(1));

  // Shutdown runs while the issuance is still blocked, so the connection has to be released
  // without its leaf.
  started.channel->close();
  proxy->shutdown();
  EXPECT_TRUE(client.waitForClose()) << "the parked connection closes with its loop";
  // The proxy is destroyed before the gate opens, so the late completion happens after the proxy
  // no longer exists.
  proxy.reset();
  openGate();  // the issuance completes after its loop is gone: nothing may touch it
}

}  // namespace
}  // namespace kestrune
