#ifndef KESTRUNE_TESTS_SUPPORT_TLS_TEST_CLIENT_H_
#define KESTRUNE_TESTS_SUPPORT_TLS_TEST_CLIENT_H_

#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace kestrune::testing {

struct TlsClientOptions {
  std::filesystem::path trustedCaFile;  // verify the server against this CA
  std::string serverName;               // SNI and name checked; defaults to the CONNECT host
  int maxVersion = 0;                   // e.g. TLS1_1_VERSION; 0 = library default
  int minVersion = 0;
  std::vector<std::string> alpn;  // protocols offered, e.g. {"h2", "http/1.1"}
};

// A blocking TLS client for tests: sends CONNECT host:port to the proxy, expects the
// established response, then runs a verified TLS handshake inside the tunnel.
class TlsTestClient {
 public:
  TlsTestClient(int proxyPort, const std::string& host, int port, TlsClientOptions options);
  ~TlsTestClient();
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;

  bool established() const { return gotEstablished; }
  bool handshakeOk() const { return handshakeSucceeded; }
  const std::string& handshakeError() const { return failure; }

  SSL* ssl() { return connection; }
  // Number of certificates the server sent.
  int peerChainLength() const;
  // The subject CN of the server's certificate.
  std::string peerCommonName() const;
  std::string negotiatedAlpn() const;

  bool send(const std::string& bytes);
  // Reads until `count` bytes, close or time-out.
  std::string receiveExactly(size_t count, std::chrono::milliseconds timeout = 10s);
  // Reads until the server closes or the time-out passes.
  std::string receiveUntilClosed(std::chrono::milliseconds timeout = 10s);
  // Reads one chunk (whatever one TLS read returns), or nothing on time-out/close.
  std::optional<std::string> receiveSome(std::chrono::milliseconds timeout = 10s);
  // True when the connection ended (close_notify, end of file or reset) within `timeout`.
  bool waitForClose(std::chrono::milliseconds timeout = 10s);
  // True when the server ended the connection with a close_notify within `timeout` (data
  // read on the way is discarded); false on an end without one, a reset or the time-out.
  bool waitForCloseNotify(std::chrono::milliseconds timeout = 10s);
  void close();
  // Closes with a reset, without a close_notify: a program that crashed or was killed.
  void reset();

 private:
  // Reads and drops data until the connection ends: the SSL_get_error() code that ended it,
  // or nothing when `timeout` passes first.
  std::optional<int> readUntilEnd(std::chrono::milliseconds timeout);

  LoopbackClient tcp;
  SSL_CTX* context = nullptr;
  SSL* connection = nullptr;
  bool gotEstablished = false;
  bool handshakeSucceeded = false;
  std::string failure;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_TLS_TEST_CLIENT_H_
