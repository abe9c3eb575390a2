#ifndef KESTRUNE_PROXY_CONNECT_HANDLER_H_
#define KESTRUNE_PROXY_CONNECT_HANDLER_H_

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "proxy/event_loop_group.h"
#include "proxy/proxy_services.h"

namespace kestrune {

struct CertificateAndKey;

// The first phase of every accepted connection. It collects bytes until the first request
// line is complete and then either
//  - answers a CONNECT to an intercepted host with the 39-byte established response and
//    switches the connection to TLS termination (setupTLS),
//  - answers a CONNECT to any other host with the 45-byte 403 response and closes, or
//  - answers a GET of /proxy.pac with the auto-proxy script for the port it was reached on
//    (browsers refuse file:// script addresses, so the desktop is given this one), or
//  - hands a request whose target starts with a route prefix to the inspection stage as a
//    connection of the base-URL endpoint (see endpoint_routes.h), answering one that names
//    no intercepted host with 404 and closing, or
//  - answers anything else with the JSON status response and closes.
// Bytes received in this phase are never forwarded. The line must arrive within
// kMaxFirstPhaseBytes and within the proxy's request-head time limit; a client that sends
// more without a line end is closed, one that takes longer gets a 408 response.
class ConnectHandler : public std::enable_shared_from_this<ConnectHandler> {
 public:
  static constexpr size_t kMaxFirstPhaseBytes = 64 * 1024;

  static constexpr std::string_view kEstablishedResponse =
      "HTTP/1.1 200 Connection Established\r\n\r\n";
  static constexpr std::string_view kForbiddenResponse =
      "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
  static constexpr std::string_view kTimeoutResponse =
      "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  static constexpr std::string_view kStatusBody =
      "{\"service\":\"Kestrune\",\"status\":\"running\"}";

  // The status response, with the body's byte length as Content-Length.
  static std::string statusResponse();

  // The auto-proxy script response for a listener on `port`.
  static std::string pacResponse(int port);

  // `poster` leads back to this connection's loop from the certificate authority's worker
  // threads (see setupTLS).
  ConnectHandler(asio::ip::tcp::socket socket, std::shared_ptr<const ProxyServices> services,
                 std::shared_ptr<LoopPoster> poster);

  // Starts reading; the handler keeps itself alive through its pending operations.
  void start();

 private:
  void readMore();
  void handleReceived();
  void startEndpoint(const std::string& target);
  void answerAndClose(std::string response);
  void closeAfterDraining();
  void setupTLS(const std::string& host, int port);
  void continueTLS(const std::string& host, int port, const CertificateAndKey& leaf);

  asio::ip::tcp::socket socket;
  std::shared_ptr<const ProxyServices> services;
  std::string buffer;
  std::array<char, 16 * 1024> readChunk;
  std::string response;
  asio::steady_timer lingerTimer;
  asio::steady_timer lineTimer;
  bool timedOut = false;
  std::shared_ptr<LoopPoster> poster;
  // Keeps the connection owned by its loop while its leaf is issued elsewhere, so that a
  // shutdown of the loop in the meantime releases it there.
  asio::steady_timer parkTimer;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_CONNECT_HANDLER_H_
