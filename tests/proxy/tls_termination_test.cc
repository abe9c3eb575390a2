// TLS termination of accepted CONNECTs: the leaf shown, protocol limits, failures.
#include <gtest/gtest.h>

#include "proxy/interception_fixture.h"
#include "support/loopback.h"

namespace kestrune {
namespace {

using testing::InterceptionTest;
using testing::TestUpstream;
using testing::TlsClientOptions;

// The client trusts only the proxy's CA, so a verified handshake shows the proxy issued the leaf
// for kHost.
TEST_F(InterceptionTest, ClientSeesExactlyOneLeafForTheConnectHost) {
  TestUpstream upstream(upstreamCertificate);
  auto client = connectClient(upstream.port());
  ASSERT_TRUE(client->handshakeOk()) << client->handshakeError();
  EXPECT_EQ(client->peerChainLength(), 1) << "the CA certificate is not sent";
  EXPECT_EQ(client->peerCommonName(), kHost);
  EXPECT_EQ(SSL_get_verify_result(client->ssl()), X509_V_OK);
}

// The CONNECT still names localhost, so the leaf is for localhost, and verifying it against the
// other server name must fail.
TEST_F(InterceptionTest, CertificateFollowsTheConnectHostNotTheServerName) {
  TestUpstream upstream(upstreamCertificate);
  TlsClientOptions options;
  options.serverName = "api.openai.com";  // SNI and verification name differ from CONNECT
  auto client = connectClient(upstream.port(), options);
  EXPECT_FALSE(client->handshakeOk()) << "a leaf for api.openai.com would have verified";
}

TEST_F(InterceptionTest, OldProtocolVersionsAreRefused) {
  TestUpstream upstream(upstreamCertificate);
  TlsClientOptions options;
  // The CONNECT itself succeeds; only the handshake capped at TLS 1.1 is refused.
  options.maxVersion = TLS1_1_VERSION;
  auto client = connectClient(upstream.port(), options);
  EXPECT_TRUE(client->established());
  EXPECT_FALSE(client->handshakeOk());
}

TEST_F(InterceptionTest, NoApplicationProtocolIsSelectedEvenWhenH2IsOffered) {
  TestUpstream upstream(upstreamCertificate);
  TlsClientOptions options;
  options.alpn = {"h2", "http/1.1"};
  auto client = connectClient(upstream.port(), options);
  ASSERT_TRUE(client->handshakeOk()) << client->handshakeError();
  // An empty result means no protocol was negotiated, even though the client offered h2 first.
  EXPECT_EQ(client->negotiatedAlpn(), "");
}

TEST_F(InterceptionTest, HostWithoutLeafGetsAFailedHandshakeAndNoHttpResponse) {
  // The host is listed, so its CONNECT is accepted, but no leaf is made for it. The client gets a
  // failed handshake and then a close.
  managed.write(R"({"additionalDomains": ["localhost", "bad_host.example"]})");
  testing::TlsTestClient client(proxyPort, "bad_host.example", 443,
                                {ca->caCertFilePath().value_or(""), "", 0, 0, {}});
  EXPECT_TRUE(client.established());
  EXPECT_FALSE(client.handshakeOk());
  EXPECT_TRUE(client.waitForClose());
}

TEST_F(InterceptionTest, BytesSentWithTheConnectLineNeverReachTheTlsLayer) {
  TestUpstream upstream(upstreamCertificate);
  testing::LoopbackClient raw(proxyPort);
  // Header lines and junk in the same write as the request line are dropped; the TLS
  // handshake that follows must still succeed.
  std::string connect = "CONNECT localhost:" + std::to_string(upstream.port()) +
                        " HTTP/1.1\r\nHost: localhost\r\nX-Junk: \x16\x03\x01 not tls\r\n\r\n";
  ASSERT_TRUE(raw.send(connect));
  // 39 is the length of the established answer; reading exactly that leaves the socket at the
  // start of the TLS stream.
  EXPECT_EQ(raw.receiveExactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // A bare handshake on the same socket, trusting only the proxy's CA.
  SSL_CTX_load_verify_locations(context, ca->caCertFilePath()->c_str(), nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set_fd(ssl, raw.descriptor());
  EXPECT_EQ(SSL_connect(ssl), 1);
  SSL_free(ssl);
  SSL_CTX_free(context);
}

}  // namespace
}  // namespace kestrune
