#ifndef KESTRUNE_PROXY_HTTP_INSPECTION_HANDLER_H_
#define KESTRUNE_PROXY_HTTP_INSPECTION_HANDLER_H_

#include <array>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detection/request_body_scan.h"
#include "proxy/content_decoding.h"
#include "proxy/http_request_decoder.h"
#include "proxy/proxy_services.h"
#include "proxy/response_tracker.h"
#include "proxy/tls_channel.h"
#include "proxy/upstream_connector.h"
#include "proxy/upstream_relay_handler.h"

namespace kestrune {

// The inspection stage of an intercepted connection, after the client's TLS handshake.
// It decodes each request the client sends, scans its body with the filter, reports one
// RequestLog, and forwards the request (redacted when anything matched) to the real host
// over a verified TLS connection, in order. That connection is opened when the first request
// to forward has been scanned (a connection that carries no request, or only refused ones,
// never opens one) and serves every later request; requests complete before it is up wait in
// pendingRawWrites. A host that cannot be reached over verified TLS gets the client a 502
// answer, and the pair closes.
//
// Idle connections are closed (see ProxyServices::clientIdleTimeout): with no request in
// flight and no byte either way, the upstream connection goes after upstreamIdleTimeout (the
// next request opens a new one, so an idle client holds nothing at the host) and the client
// connection after clientIdleTimeout, with an orderly close (close_notify, or an end of stream
// on the endpoint); a client that went silent in the middle of a request body gets a 408
// answer first. A forwarded request whose response has not ended is never timed.
//
// No byte reaches the host unless it was scanned in the form the host will read. A body
// with content codings (gzip, deflate, br, zstd, stacked up to four) is decoded and the
// decoded text scanned: clean, it is forwarded as received; redacted, it is forwarded
// decoded, without Content-Encoding and with its new length. What cannot be scanned is
// refused: the client is answered with a status and a one-line reason, a RequestLog with
// refusedStatus is reported, and both connections close, but only after every request
// forwarded before it has had its complete response. Refusals: a malformed request (400),
// a request head not complete within the time limit (408), a body over the limit, declared,
// received or decoded (413), a request target over 16 KiB (414), an unknown content coding
// (415), header fields past RequestBounds (431), a transfer coding other than plain
// chunked, an Upgrade, or a CONNECT (501), and a body the scan cannot read in the form its
// reader will (scanRequestBody(): 400, 415).
//
// A body of ProxyServices::kPooledScanBytes or more is scanned on the services' worker pool,
// so that the loop's other connections go on meanwhile; this connection reads and decodes
// nothing more until the request has been finished, so requests still go upstream in order.
//
// "Expect: 100-continue" is answered by the proxy itself (it needs the whole body before
// anything goes upstream) and the field is not forwarded, so the host sends no second 100.
// A client that stops sending (a request that ends the connection, or its end of stream)
// still gets the responses to everything forwarded; then the pair closes. Whichever side
// fails ends the other. Reading from the client pauses while more than
// kMaxQueuedRequestBytes of forwarded requests wait to be written upstream.
//
// On the base-URL endpoint (see endpoint_routes.h) the client channel is plain TCP and the
// handler starts with the bytes the listener already read. Each request's target names its
// host; the connection is bound to the host of its first request. Before anything is decoded
// further, each head is checked: an unknown prefix or a host not intercepted (404), a request from
// a web page (403: a Host field other than this listener's own address, which a page could reach
// only through a rebound name, or an Origin, Sec-Fetch-Site or Sec-Fetch-Dest field), a request for
// another host than the connection's (421). A request that passes has its prefix taken off its
// target and its Host field set to the real host; it is then scanned, recorded and forwarded as any
// other.
class HTTPInspectionHandler : public std::enable_shared_from_this<HTTPInspectionHandler> {
 public:
  static constexpr size_t kMaxQueuedRequestBytes = 4 * 1024 * 1024;
  // Between requests a connection keeps a body buffer of at most this capacity; a larger
  // one is released when its request has been forwarded or refused.
  static constexpr size_t kKeptBodyCapacity = 64 * 1024;

  // A tunnel's connection to `host`:`port`, its TLS handshake done.
  HTTPInspectionHandler(std::shared_ptr<TlsChannel> clientChannel, std::string host, int port,
                        std::shared_ptr<const ProxyServices> services);

  // A connection of the base-URL endpoint: `received` is what the listener read from it
  // so far. `firstHost` and `firstPort` are those named by the first request line's target
  // (see resolveEndpointTarget); they are recorded with a refusal of that first request.
  HTTPInspectionHandler(std::shared_ptr<TlsChannel> plainClient, std::string firstHost,
                        int firstPort, std::shared_ptr<const ProxyServices> services,
                        std::string received);

  // Starts reading requests (and timing the connection's idleness).
  void start();

  // The bytes forwarded for one request: the request line with version HTTP/1.1, the header
  // fields as received except "Expect: 100-continue", and `body`. With `newLength` every
  // Content-Length and Transfer-Encoding field is replaced by one Content-Length at the
  // end carrying the body's length (a body that was rewritten, or arrived chunked and is
  // forwarded de-chunked). With `dropContentEncoding` the Content-Encoding fields go too
  // (the body is forwarded decoded).
  static std::string serializeRequest(const RequestHead& head, std::string_view body,
                                      bool newLength, bool dropContentEncoding);

  // The answer to a refused request: `status` with its reason phrase, a plain-text body
  // carrying `reason`, and "Connection: close".
  static std::string refusalResponse(int status, const std::string& reason);

 private:
  void connectToUpstream();
  void noteActivity() { lastActivity = std::chrono::steady_clock::now(); }
  bool inFlight() const;
  void armIdleTimer(std::chrono::steady_clock::time_point at);
  void checkIdle();
  void closeIdleUpstream();
  bool consume(std::string_view bytes);
  bool routeEndpointRequest(RequestHead& head);
  void readNext();
  void watchHead();
  void stopWatchingHead();
  void handleHead(RequestHead&& head);
  void processRequest();
  // Logs and forwards (or refuses) the request just scanned; `body` is bodyBuffer's bytes.
  void finishRequest(BodyScanResult result, const std::optional<DecodedContent>& decoded);
  // Scans a large body on the services' pool; decoding and reading wait until it is done.
  void scanOnPool(std::optional<DecodedContent> decoded, bool declaredJson, std::string boundary);
  void sendToUpstream(std::string buffer, bool headMethod);
  void releaseBody();
  void refuse(int status, std::string reason, bool record = true);
  void writeWhenSettled(std::string bytes);
  void settle();
  void clientFinished();
  void upstreamEnded();
  size_t queuedUpstreamBytes() const;
  void park();
  void closeBoth();

  std::shared_ptr<TlsChannel> clientChannel;
  std::string host;
  int port;
  std::shared_ptr<const ProxyServices> services;

  // Null until a request is forwarded, and again once an idle upstream connection is closed.
  std::shared_ptr<UpstreamAttempt> upstreamAttempt;
  bool endpoint = false;
  bool hostBound = true;   // false on the endpoint until its first request passed the checks
  std::string earlyBytes;  // the endpoint's bytes read by the listener
  std::shared_ptr<UpstreamRelayHandler> upstreamChannel;  // set once connected
  // Counts upstream connections, so that the end of one closed for idleness is not taken
  // for the end of the next.
  uint64_t upstreamGeneration = 0;
  std::optional<RequestHead> requestHead;
  ContentCodings codings;  // of the request being collected
  std::string bodyBuffer;
  std::vector<std::string> pendingRawWrites;
  size_t pendingBytes = 0;
  HTTPRequestDecoder decoder;
  ResponseTracker responses;
  // The proxy's own answers, held until every forwarded request has had its response.
  std::vector<std::string> ownAnswers;
  asio::steady_timer headTimer;
  std::chrono::steady_clock::time_point headDeadline;  // of the head being read
  bool headTimerArmed = false;
  // The last request sent or byte moved; the idle limits count from it. The timer is armed
  // for the earliest time a limit can run out and checks again when it fires (moving the
  // deadline with every byte would cost a timer update each).
  asio::steady_timer idleTimer;
  std::chrono::steady_clock::time_point lastActivity;
  // While no read from the client is pending, a wait on this timer owns the handler on its
  // loop (so a shutdown of the loop releases it there).
  asio::steady_timer parkTimer;
  std::array<char, 16 * 1024> readChunk;
  bool readPaused = false;  // waiting for queued requests to drain upstream
  bool refused = false;     // a refusal was made: nothing more is decoded or forwarded
  bool closeWhenSettled = false;
  bool closed = false;
  bool scanning = false;         // a body is being scanned on the pool
  bool finishAfterScan = false;  // the client finished while it was
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_HTTP_INSPECTION_HANDLER_H_
