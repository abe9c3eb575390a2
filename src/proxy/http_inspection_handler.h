#ifndef KESTRUNE_PROXY_HTTP_INSPECTION_HANDLER_H_
#define KESTRUNE_PROXY_HTTP_INSPECTION_HANDLER_H_

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/http_request_decoder.h"
#include "proxy/proxy_services.h"
#include "proxy/tls_channel.h"
#include "proxy/upstream_connector.h"
#include "proxy/upstream_relay_handler.h"

namespace kestrune {

// The inspection stage of an intercepted connection, after the client's TLS handshake.
// It takes over the one verified TLS connection to the real host (opened while the client
// handshake ran), decodes each request the client sends, scans its body with the filter,
// reports one RequestLog, and forwards the request (redacted when anything matched) on that
// one upstream connection, in order.
// Requests complete before the upstream connection is up wait in pendingRawWrites.
// Whichever side ends first ends the other.
//
// A body larger than the proxy's limit is never forwarded: the client gets a 413 response
// and both connections close.
class HTTPInspectionHandler : public std::enable_shared_from_this<HTTPInspectionHandler> {
 public:
  // `upstreamAttempt` is the connection to the real host, already under way.
  HTTPInspectionHandler(std::shared_ptr<TlsChannel> clientChannel, std::string host, int port,
                        std::shared_ptr<const ProxyServices> services,
                        std::shared_ptr<UpstreamAttempt> upstreamAttempt);

  // Starts the upstream connection and reading requests.
  void start();

  // The bytes forwarded for one request: the request line with version HTTP/1.1, the header
  // fields as received, and the body. When `redactedBody` is given (something matched) every
  // Content-Length field is replaced by one at the end carrying the new length. A request
  // that arrived chunked is forwarded de-chunked: its Transfer-Encoding and Content-Length
  // fields are replaced by one Content-Length at the end.
  static std::string serializeRequest(const RequestHead& head, std::string_view receivedBody,
                                      const std::optional<std::string>& redactedBody);

 private:
  void connectToUpstream();
  void readNext();
  void processRequest();
  void sendToUpstream(std::string buffer);
  void rejectOversizedBody();
  void closeBoth();

  std::shared_ptr<TlsChannel> clientChannel;
  std::string host;
  int port;
  std::shared_ptr<const ProxyServices> services;

  std::shared_ptr<UpstreamAttempt> upstreamAttempt;
  std::shared_ptr<UpstreamRelayHandler> upstreamChannel;  // set once connected
  std::optional<RequestHead> requestHead;
  std::string bodyBuffer;
  std::vector<std::string> pendingRawWrites;
  HTTPRequestDecoder decoder;
  std::array<char, 16 * 1024> readChunk;
  bool closed = false;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_HTTP_INSPECTION_HANDLER_H_
