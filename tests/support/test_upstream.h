#ifndef KESTRUNE_TESTS_SUPPORT_TEST_UPSTREAM_H_
#define KESTRUNE_TESTS_SUPPORT_TEST_UPSTREAM_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/test_pki.h"

namespace kestrune::testing {

using namespace std::chrono_literals;

// A TLS server (on 127.0.0.1 unless told otherwise) standing in for a real AI provider's host. It
// records every byte each connection receives, counts Content-Length-framed requests, and answers
// each complete request with a fixed response (unless told not to). Tests can also write to a
// connection and close it. Runs on its own thread.
class TestUpstream {
 public:
  static constexpr const char kDefaultResponse[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
      "11\r\n\r\n{\"ok\":true}";

  // With `accepting` false, connections wait in the listen queue (their TCP connect
  // succeeds, their TLS handshake does not progress) until startAccepting().
  explicit TestUpstream(const TestCertificate& certificate, bool accepting = true);
  // Listens on `address`:`port` instead ("::" takes both families).
  TestUpstream(const TestCertificate& certificate, const std::string& address, int port);
  void startAccepting();
  ~TestUpstream();
  TestUpstream(const TestUpstream&) = delete;
  TestUpstream& operator=(const TestUpstream&) = delete;

  int port() const;

  // The response to each complete request; an empty text means no automatic answer.
  void setResponse(std::string response);

  // Connections whose TLS handshake completed.
  size_t connectionCount();
  // TCP connections accepted, whether or not their handshake completed.
  size_t acceptedCount();
  bool waitForConnections(size_t count, std::chrono::milliseconds timeout = 10s);

  // Waits until connection `index` has received `requests` complete requests and returns
  // everything it received; nothing on time-out.
  std::optional<std::string> waitForRequests(size_t index, size_t requests,
                                             std::chrono::milliseconds timeout = 10s);
  std::string received(size_t index);

  // Whether connection `index` resumed an earlier TLS session.
  bool resumed(size_t index);

  void send(size_t index, std::string bytes);
  void close(size_t index);

  // True once the peer (the proxy) has closed connection `index`.
  bool waitForPeerClose(size_t index, std::chrono::milliseconds timeout = 10s);

 private:
  TestUpstream(const TestCertificate& certificate, const std::string& address, int port,
               bool accepting);
  struct State;
  std::shared_ptr<State> state;
};

// Counts the complete requests at the start of `bytes` (head plus Content-Length body).
size_t countCompleteRequests(const std::string& bytes);

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_TEST_UPSTREAM_H_
