/*
 * Opens a TCP connection to the proxy, asks it for a CONNECT tunnel, and runs a verifying OpenSSL
 * client handshake through that tunnel on the same socket. The constructor does all of this and
 * records in `failure` which stage failed. The read and write methods refuse to run unless the
 * handshake succeeded. Reads poll the socket against a deadline, and the close helpers end the
 * connection with a close_notify, without one, or with a reset.
 */
#include "support/tls_test_client.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

namespace kestrune::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The constructor reads exactly this many bytes and compares them, so any other status line or an
// extra header fails the tunnel step.
constexpr char kEstablished[] = "HTTP/1.1 200 Connection Established\r\n\r\n";

// A deadline that has already passed returns false without polling. A poll error also counts as
// not readable.
bool waitReadable(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0)
    return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

std::string openSslErrors() {
  std::string text;
  // Drains the OpenSSL error queue oldest first, joining each message with "; ".
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += buffer;
    text += "; ";
  }
  return text;
}

}  // namespace

TlsTestClient::TlsTestClient(int proxyPort, const std::string& host, int port,
                             TlsClientOptions options)
    : tcp(proxyPort) {
  if (!tcp.connected()) {
    failure = "cannot connect to the proxy";
    return;
  }
  tcp.send("CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\nHost: " + host + ":" +
           std::to_string(port) + "\r\n\r\n");
  // sizeof counts the terminating NUL, hence the minus one.
  std::string answer = tcp.receiveExactly(sizeof kEstablished - 1);
  gotEstablished = answer == kEstablished;
  if (!gotEstablished) {
    failure = "no established response: " + answer;
    return;
  }

  context = SSL_CTX_new(TLS_client_method());
  if (options.minVersion)
    SSL_CTX_set_min_proto_version(context, options.minVersion);
  if (options.maxVersion) {
    SSL_CTX_set_max_proto_version(context, options.maxVersion);
    SSL_CTX_set_security_level(context, 0);  // let old protocol versions be offered at all
  }
  SSL_CTX_load_verify_locations(context, options.trustedCaFile.c_str(), nullptr);
  // The handshake then fails unless the chain verifies against trustedCaFile and, through
  // SSL_set1_host below, the certificate matches the name.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (!options.alpn.empty()) {
    std::string wire;
    for (const std::string& protocol : options.alpn) {
      // ALPN wire format prefixes each protocol with its length byte, so {"h2", "http/1.1"}
      // becomes "\x02h2\x08http/1.1".
      wire.push_back(static_cast<char>(protocol.size()));
      wire += protocol;
    }
    SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  connection = SSL_new(context);
  // The same name is sent as SNI and checked against the server certificate.
  std::string name = options.serverName.empty() ? host : options.serverName;
  SSL_set_tlsext_host_name(connection, name.c_str());
  SSL_set1_host(connection, name.c_str());
  SSL_set_fd(connection, tcp.descriptor());

  timeval timeout{10, 0};
  // Bounds each blocking socket read and write, so a handshake with a silent server fails after 10
  // seconds instead of hanging.
  setsockopt(tcp.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(tcp.descriptor(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Clears earlier errors, so `failure` reports only errors from this handshake.
  ERR_clear_error();
  int result = SSL_connect(connection);
  handshakeSucceeded = result == 1;
  if (!handshakeSucceeded) {
    failure = "handshake failed: " + openSslErrors();
  }
}

TlsTestClient::~TlsTestClient() {
  if (connection)
    SSL_free(connection);
  if (context)
    SSL_CTX_free(context);
}

int TlsTestClient::peerChainLength() const {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(connection);
  // On the client side, this chain includes the server's own certificate, so a leaf plus the root
  // counts as 2.
  return chain ? sk_X509_num(chain) : 0;
}

std::string TlsTestClient::peerCommonName() const {
  X509* peer = SSL_get0_peer_certificate(connection);
  if (!peer)
    return "";
  char name[256] = {0};
  // The name is cut to 255 characters. A subject without a CN leaves the buffer empty.
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
  return name;
}

std::string TlsTestClient::negotiatedAlpn() const {
  const unsigned char* data = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(connection, &data, &length);
  // When nothing was negotiated, length stays 0 and the result is empty.
  return std::string(reinterpret_cast<const char*>(data), length);
}

bool TlsTestClient::send(const std::string& bytes) {
  if (!handshakeSucceeded)
    return false;
  size_t offset = 0;
  while (offset < bytes.size()) {
    // SSL_write may take only part of the data, so the loop resumes from the offset until
    // everything is sent or a call returns zero or less.
    int n = SSL_write(connection, bytes.data() + offset, static_cast<int>(bytes.size() - offset));
    if (n <= 0)
      return false;
    offset += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> TlsTestClient::receiveSome(std::chrono::milliseconds timeout) {
  if (!handshakeSucceeded)
    return std::nullopt;
  Clock::time_point deadline = Clock::now() + timeout;
  char buffer[16384];
  while (true) {
    // Bytes that OpenSSL has already decrypted are not visible to poll, so poll is skipped while
    // SSL_pending reports some.
    if (SSL_pending(connection) == 0 && !waitReadable(tcp.descriptor(), deadline)) {
      return std::nullopt;
    }
    int n = SSL_read(connection, buffer, sizeof buffer);
    if (n > 0)
      return std::string(buffer, static_cast<size_t>(n));
    int error = SSL_get_error(connection, n);
    if (error == SSL_ERROR_WANT_READ)
      continue;  // a handshake message, no data yet
    // Any other outcome, including close_notify or end of file, gives nothing, just as a time-out
    // does.
    return std::nullopt;
  }
}

std::string TlsTestClient::receiveExactly(size_t count, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  std::string data;
  while (data.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Once the time has run out, receiveSome returns nothing at once, which ends the loop.
    std::optional<std::string> piece = receiveSome(left);
    if (!piece)
      break;
    data += *piece;
  }
  return data;
}

std::string TlsTestClient::receiveUntilClosed(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  std::string data;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::optional<std::string> piece = receiveSome(left);
    // Close and time-out end the same way, so the caller cannot tell them apart.
    if (!piece)
      return data;
    data += *piece;
  }
}

std::optional<int> TlsTestClient::readUntilEnd(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  char buffer[16384];
  while (true) {
    if (SSL_pending(connection) == 0 && !waitReadable(tcp.descriptor(), deadline)) {
      return std::nullopt;
    }
    int n = SSL_read(connection, buffer, sizeof buffer);
    if (n > 0)
      continue;
    int error = SSL_get_error(connection, n);
    // Gives SSL_ERROR_ZERO_RETURN for a close_notify, and another code such as SSL_ERROR_SYSCALL
    // for a bare end of file or reset.
    if (error != SSL_ERROR_WANT_READ)
      return error;
  }
}

bool TlsTestClient::waitForClose(std::chrono::milliseconds timeout) {
  if (!handshakeSucceeded)
    return tcp.waitForClose(timeout);
  return readUntilEnd(timeout).has_value();  // close_notify, end of file or reset
}

bool TlsTestClient::waitForCloseNotify(std::chrono::milliseconds timeout) {
  if (!handshakeSucceeded)
    return false;
  return readUntilEnd(timeout) == SSL_ERROR_ZERO_RETURN;
}

void TlsTestClient::reset() {
  // Linger on with a zero time makes close drop unsent data and send a reset instead of a normal
  // close.
  linger abortive{1, 0};
  ::setsockopt(tcp.descriptor(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  tcp.close();
}

void TlsTestClient::close() {
  if (connection && handshakeSucceeded)
    SSL_shutdown(connection);
  tcp.close();
}

}  // namespace kestrune::testing
