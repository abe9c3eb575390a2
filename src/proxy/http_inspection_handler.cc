#include "proxy/http_inspection_handler.h"

#include <strings.h>

#include <asio/post.hpp>

#include "detection/injection_filter.h"
#include "detection/request_body_scan.h"
#include "platform/worker_pool.h"
#include "proxy/endpoint_routes.h"
#include "proxy/http_field_value.h"
#include "proxy/upstream_connector.h"

namespace kestrune {
namespace {

bool namedLike(const std::string& name, const char* wanted) {
  return strcasecmp(name.c_str(), wanted) == 0;
}

bool isContinueExpectation(const std::string& name, const std::string& value) {
  if (!namedLike(name, "Expect"))
    return false;
  return strcasecmp(std::string(trimmedFieldValue(value)).c_str(), "100-continue") == 0;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    default:
      return "Error";
  }
}

constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

// The Host field of a request to the listener itself: its loopback address or "localhost",
// with its port (which a client leaves out only for port 80).
bool namesOwnListener(std::string_view value, int port) {
  std::string host = lowercasedAscii(trimmedFieldValue(value));
  for (const char* name : {"127.0.0.1", "localhost"}) {
    if (host == std::string(name) + ":" + std::to_string(port) || (port == 80 && host == name))
      return true;
  }
  return false;
}

std::string authorityOf(const std::string& host, int port) {
  return port == 443 ? host : host + ":" + std::to_string(port);
}

}  // namespace

HTTPInspectionHandler::HTTPInspectionHandler(std::shared_ptr<TlsChannel> clientChannel,
                                             std::string host, int port,
                                             std::shared_ptr<const ProxyServices> services)
    : clientChannel(std::move(clientChannel)),
      host(std::move(host)),
      port(port),
      services(std::move(services)),
      decoder(
          HTTPRequestDecoder::Handler{[this](RequestHead&& head) { handleHead(std::move(head)); },
                                      [this](std::string_view chunk) { bodyBuffer.append(chunk); },
                                      [this] { processRequest(); },
                                      [this] {
                                        // Timed from the head's first byte (see watchHead()).
                                        headDeadline = std::chrono::steady_clock::now() +
                                                       this->services->requestHeadTimeout;
                                      }},
          RequestBounds{this->services->maxRequestBodyBytes}),
      headTimer(this->clientChannel->socket().get_executor()),
      idleTimer(this->clientChannel->socket().get_executor()),
      parkTimer(this->clientChannel->socket().get_executor()) {}

HTTPInspectionHandler::HTTPInspectionHandler(std::shared_ptr<TlsChannel> plainClient,
                                             std::string firstHost, int firstPort,
                                             std::shared_ptr<const ProxyServices> services,
                                             std::string received)
    : HTTPInspectionHandler(std::move(plainClient), std::move(firstHost), firstPort,
                            std::move(services)) {
  endpoint = true;
  hostBound = false;
  earlyBytes = std::move(received);
}

void HTTPInspectionHandler::start() {
  noteActivity();
  armIdleTimer(lastActivity + services->clientIdleTimeout);
  if (!earlyBytes.empty()) {
    std::string bytes = std::move(earlyBytes);
    if (!consume(bytes))
      return;
  }
  readNext();
}

// Opens the connection to the real host for the requests forwarded from now on.
void HTTPInspectionHandler::connectToUpstream() {
  upstreamAttempt = UpstreamAttempt::start(clientChannel->socket().get_executor(), host, port,
                                           services->upstreamContext.get(),
                                           services->listeningPort);
  const uint64_t generation = ++upstreamGeneration;
  // An open upstream connection is looked at by the shorter limit.
  const auto upstreamDeadline = lastActivity + services->upstreamIdleTimeout;
  if (idleTimer.expiry() > upstreamDeadline)
    armIdleTimer(upstreamDeadline);
  std::weak_ptr<HTTPInspectionHandler> weak = weak_from_this();
  upstreamAttempt->whenDone([weak, generation](std::shared_ptr<TlsChannel> upstream) {
    std::shared_ptr<HTTPInspectionHandler> self = weak.lock();
    if (!self || self->closed || generation != self->upstreamGeneration) {
      // The client is gone already: nobody will ever use this connection.
      if (upstream)
        upstream->abort();
      return;
    }
    if (!upstream) {
      // Requests collected so far are dropped; their records were already reported. The
      // client is told why (it has sent a request and waits for its answer).
      self->pendingRawWrites.clear();
      if (!self->refused) {
        self->clientChannel->write(
            refusalResponse(502, "Kestrune could not open a verified TLS connection to " +
                                     authorityOf(self->host, self->port)));
      }
      self->closeBoth();
      return;
    }
    UpstreamRelayHandler::Observer observer{
        [weak, generation](std::string_view piece) {
          std::shared_ptr<HTTPInspectionHandler> self = weak.lock();
          if (self && generation == self->upstreamGeneration) {
            self->noteActivity();
            self->responses.observe(piece);
            self->settle();
          }
        },
        [weak, generation] {
          std::shared_ptr<HTTPInspectionHandler> self = weak.lock();
          if (self && generation == self->upstreamGeneration)
            self->upstreamEnded();
        }};
    self->upstreamChannel = std::make_shared<UpstreamRelayHandler>(
        std::move(upstream), self->clientChannel, std::move(observer));
    for (std::string& buffer : self->pendingRawWrites) {
      self->upstreamChannel->upstream().write(std::move(buffer));
    }
    self->pendingRawWrites.clear();
    self->pendingBytes = 0;
    self->upstreamChannel->start();
    if (self->readPaused) {
      self->readPaused = false;
      self->readNext();
    }
  });
}

void HTTPInspectionHandler::readNext() {
  if (closed || scanning)
    return;
  if (!refused && queuedUpstreamBytes() > kMaxQueuedRequestBytes) {
    // The host (or the way to it) is slower than the client: hold the client back instead
    // of queueing without bound. Resumed when the queue drains or the connection is made.
    readPaused = true;
    park();
    if (upstreamChannel) {
      std::weak_ptr<HTTPInspectionHandler> weak = weak_from_this();
      upstreamChannel->upstream().whenDrained([weak] {
        std::shared_ptr<HTTPInspectionHandler> self = weak.lock();
        if (self && self->readPaused) {
          self->readPaused = false;
          self->readNext();
        }
      });
    }
    return;
  }
  clientChannel->readSome(
      asio::buffer(readChunk), [self = shared_from_this()](std::error_code error, size_t count) {
        if (self->closed)
          return;
        self->noteActivity();
        if (error) {
          if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
            self->clientFinished();
          } else {
            // A reset or a TLS failure: the upstream connection goes with it.
            self->closeBoth();
          }
          return;
        }
        if (self->consume(std::string_view(self->readChunk.data(), count)))
          self->readNext();
      });
}

// Decodes bytes from the client; false when nothing more is to be read.
bool HTTPInspectionHandler::consume(std::string_view bytes) {
  // After a refusal the rest of the client's bytes are read and dropped, so that the
  // answer is not lost to a reset.
  if (!refused && !decoder.feed(bytes)) {
    const RequestRefusal& refusal = *decoder.refusal();
    refuse(refusal.status, refusal.reason);
  }
  if (closed)
    return false;
  if (decoder.finished() && !refused) {
    // The client's last request is in: it sends nothing more that we forward.
    clientFinished();
    return false;
  }
  watchHead();
  return true;
}

// A head that never completes (slowloris) would hold the connection pair for ever. Most
// heads arrive whole in one read, so the timer is armed only for one still incomplete after
// a read: arming and cancelling it for every request would cost two system calls each.
void HTTPInspectionHandler::watchHead() {
  if (refused || headTimerArmed || !decoder.inHead()) {
    return;
  }
  headTimerArmed = true;
  headTimer.expires_at(headDeadline);
  headTimer.async_wait([weak = weak_from_this()](std::error_code error) {
    std::shared_ptr<HTTPInspectionHandler> self = weak.lock();
    // A wait that ran out just as its head completed may come in after the next head
    // started: only a head past its own deadline is refused.
    if (!error && self && self->headTimerArmed && self->decoder.inHead() &&
        std::chrono::steady_clock::now() >= self->headDeadline) {
      self->refuse(408, "the request head did not arrive within " +
                            std::to_string(self->services->requestHeadTimeout.count()) + " ms");
    }
  });
}

void HTTPInspectionHandler::stopWatchingHead() {
  if (headTimerArmed) {
    headTimerArmed = false;
    headTimer.cancel();
  }
}

void HTTPInspectionHandler::handleHead(RequestHead&& head) {
  stopWatchingHead();
  if (endpoint && !routeEndpointRequest(head))
    return;
  codings = readContentCodings(head.fields);
  if (codings.unsupported) {
    refuse(415, "Content-Encoding \"" + *codings.unsupported +
                    "\" is not supported; gzip, deflate, br and zstd are");
    return;
  }
  if (head.versionMinor >= 1) {
    for (const auto& [name, value] : head.fields) {
      if (isContinueExpectation(name, value)) {
        writeWhenSettled(std::string(kContinueResponse));
        break;
      }
    }
  }
  requestHead = std::move(head);
  bodyBuffer.clear();
}

// Checks one request of the base-URL endpoint and rewrites its target and Host field for
// the real host; false when it was refused.
bool HTTPInspectionHandler::routeEndpointRequest(RequestHead& head) {
  EndpointTarget route = resolveEndpointTarget(head.target);
  if (route.kind != EndpointTarget::Kind::kRouted) {
    // Nothing for an AI host: like a CONNECT to another host, it is not recorded.
    refuse(404, unroutedReason(head.target, route), /*record=*/false);
    return false;
  }
  std::string* hostField = nullptr;
  int hostFields = 0;
  bool fromWebPage = false;
  for (auto& [name, value] : head.fields) {
    if (namedLike(name, "Host")) {
      ++hostFields;
      hostField = &value;
    } else if (namedLike(name, "Origin") || namedLike(name, "Sec-Fetch-Site") ||
               namedLike(name, "Sec-Fetch-Dest")) {
      // What browsers send with a page's requests. (Node's fetch sends Sec-Fetch-Mode too,
      // so that one tells nothing.)
      fromWebPage = true;
    }
  }
  const std::string ownAddress = "127.0.0.1:" + std::to_string(services->listeningPort);
  if (hostFields != 1 || !namesOwnListener(*hostField, services->listeningPort)) {
    refuse(403, "the base-URL endpoint takes only requests addressed to " + ownAddress +
                    " (or localhost) in their Host field");
    return false;
  }
  if (fromWebPage) {
    refuse(403,
           "the base-URL endpoint does not take requests from web pages (Origin, "
           "Sec-Fetch-Site or Sec-Fetch-Dest fields)");
    return false;
  }
  if (hostBound && (route.host != host || route.port != port)) {
    refuse(421, "this connection carries requests for " + authorityOf(host, port) +
                    "; send requests for " + authorityOf(route.host, route.port) +
                    " on a connection of their own");
    return false;
  }
  if (!hostBound) {
    host = route.host;
    port = route.port;
    hostBound = true;
  }
  head.target = std::move(route.target);
  *hostField = authorityOf(host, port);
  return true;
}

void HTTPInspectionHandler::processRequest() {
  if (!requestHead || refused || closed)
    return;

  // The text the host will read: the body with its content codings undone.
  // An empty body has nothing to decode (and nothing to hide), whatever its fields say.
  std::optional<DecodedContent> decoded;
  if (!codings.codings.empty() && !bodyBuffer.empty()) {
    decoded = decodeContent(bodyBuffer, codings.codings, services->maxRequestBodyBytes);
    if (decoded->status == DecodedContent::Status::kTooLarge) {
      refuse(413, decoded->detail);
      return;
    }
    if (decoded->status == DecodedContent::Status::kCorrupt) {
      refuse(400, "the body could not be decoded: " + decoded->detail);
      return;
    }
  }
  std::string_view scanned = decoded ? std::string_view(decoded->body) : bodyBuffer;

  BodyScanResult result;
  if (services->filter) {
    bool declaredJson = false;
    std::string boundary;
    for (const auto& [name, value] : requestHead->fields) {
      if (namedLike(name, "Content-Type")) {
        declaredJson = isJsonContentType(value);
        boundary = multipartBoundary(value);
      }
    }
    if (services->scanPool != nullptr && scanned.size() >= ProxyServices::kPooledScanBytes) {
      scanOnPool(std::move(decoded), declaredJson, std::move(boundary));
      return;
    }
    result = scanRequestBody(*services->filter, scanned, declaredJson, boundary,
                             BodyScanOptions{services->scanSystemPrompts, services->suffixes.get()});
  }
  finishRequest(std::move(result), decoded);
}

// A large body would hold this loop's other connections for as long as its scan takes. It
// is scanned on the pool while this connection decodes and reads nothing more; the request
// is then finished on the loop, in order, and decoding resumes with the bytes after it.
void HTTPInspectionHandler::scanOnPool(std::optional<DecodedContent> decoded, bool declaredJson,
                                       std::string boundary) {
  struct Job {
    std::string body;
    std::optional<DecodedContent> decoded;
    BodyScanResult result;
  };
  auto job = std::make_shared<Job>();
  job->body = std::move(bodyBuffer);
  bodyBuffer.clear();
  job->decoded = std::move(decoded);
  scanning = true;
  decoder.pause();
  park();
  auto executor = clientChannel->socket().get_executor();
  std::weak_ptr<HTTPInspectionHandler> weak = weak_from_this();
  services->scanPool->post([job, executor, weak, filter = services->filter,
                            suffixes = services->suffixes, declaredJson,
                            boundary = std::move(boundary),
                            scanSystemPrompts = services->scanSystemPrompts] {
    std::string_view scanned = job->decoded ? std::string_view(job->decoded->body) : job->body;
    job->result = scanRequestBody(*filter, scanned, declaredJson, boundary,
                                  BodyScanOptions{scanSystemPrompts, suffixes.get()});
    asio::post(executor, [job, weak] {
      std::shared_ptr<HTTPInspectionHandler> self = weak.lock();
      if (!self || self->closed) {
        return;
      }
      self->scanning = false;
      self->bodyBuffer = std::move(job->body);
      self->finishRequest(std::move(job->result), job->decoded);
      if (self->closed) {
        return;
      }
      if (!self->refused && !self->decoder.resume()) {
        const RequestRefusal& refusal = *self->decoder.refusal();
        self->refuse(refusal.status, refusal.reason);
      }
      if (self->closed || self->scanning) {
        return;
      }
      if (self->finishAfterScan || (self->decoder.finished() && !self->refused)) {
        self->clientFinished();
        return;
      }
      self->watchHead();
      self->readNext();
    });
  });
}

void HTTPInspectionHandler::finishRequest(BodyScanResult result,
                                          const std::optional<DecodedContent>& decoded) {
  if (result.refusalStatus != 0) {
    refuse(result.refusalStatus, result.refusalReason);
    return;
  }

  RequestLog log;
  log.timestamp = std::chrono::system_clock::now();
  log.targetHost = host;
  log.throughEndpoint = endpoint;
  log.detected = result.matchCount > 0;
  log.matchCount = result.matchCount;
  log.patternNames = result.patternNames;
  log.bodySize = bodyBuffer.size();
  if (services->onRequest) {
    services->onRequest(log);
  }

  bool headMethod = requestHead->method == "HEAD";
  if (result.redactedBody) {
    sendToUpstream(serializeRequest(*requestHead, *result.redactedBody, true, decoded.has_value()),
                   headMethod);
  } else {
    // Clean: the bytes as received, still encoded.
    sendToUpstream(serializeRequest(*requestHead, bodyBuffer, requestHead->chunked, false),
                   headMethod);
  }

  requestHead.reset();
  releaseBody();
}

void HTTPInspectionHandler::releaseBody() {
  // A connection lives for many requests: one long body must not keep its buffer's size
  // for the rest of it.
  if (bodyBuffer.capacity() > kKeptBodyCapacity) {
    std::string().swap(bodyBuffer);
  } else {
    bodyBuffer.clear();
  }
}

std::string HTTPInspectionHandler::serializeRequest(const RequestHead& head, std::string_view body,
                                                    bool newLength, bool dropContentEncoding) {
  std::string out;
  out.reserve(body.size() + 1024);
  out.append(head.method).append(" ").append(head.target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : head.fields) {
    if (newLength && (namedLike(name, "Content-Length") || namedLike(name, "Transfer-Encoding")))
      continue;
    if (dropContentEncoding && namedLike(name, "Content-Encoding"))
      continue;
    if (isContinueExpectation(name, value))
      continue;  // answered here; the host would send a second 100
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (newLength) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n");
  out.append(body);
  return out;
}

std::string HTTPInspectionHandler::refusalResponse(int status, const std::string& reason) {
  std::string body = "Kestrune did not forward this request: " + reason + ".\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void HTTPInspectionHandler::sendToUpstream(std::string buffer, bool headMethod) {
  responses.requestForwarded(headMethod);
  noteActivity();
  if (!upstreamAttempt)
    connectToUpstream();
  if (upstreamChannel) {
    upstreamChannel->upstream().write(std::move(buffer));
  } else {
    pendingBytes += buffer.size();
    pendingRawWrites.push_back(std::move(buffer));
  }
}

size_t HTTPInspectionHandler::queuedUpstreamBytes() const {
  return pendingBytes + (upstreamChannel ? upstreamChannel->upstream().queuedBytes() : 0);
}

void HTTPInspectionHandler::refuse(int status, std::string reason, bool record) {
  if (refused || closed)
    return;
  refused = true;
  decoder.stop();
  stopWatchingHead();

  RequestLog log;
  log.timestamp = std::chrono::system_clock::now();
  log.targetHost = host;
  log.throughEndpoint = endpoint;
  log.bodySize = decoder.bodyBytes();
  log.refusedStatus = status;
  log.refusalReason = reason;
  if (record && services->onRequest) {
    services->onRequest(log);
  }

  requestHead.reset();
  std::string().swap(bodyBuffer);
  closeWhenSettled = true;
  writeWhenSettled(refusalResponse(status, reason));
  if (readPaused) {
    // Nothing more goes upstream: read on to drop what the client still sends.
    readPaused = false;
    readNext();
  }
}

// The proxy's own answers go out only once every forwarded request has had its final
// response, so that none can be taken for (or cut into) the host's answer to an earlier
// request.
void HTTPInspectionHandler::writeWhenSettled(std::string bytes) {
  ownAnswers.push_back(std::move(bytes));
  settle();
}

void HTTPInspectionHandler::settle() {
  if (closed || !responses.settled())
    return;
  for (std::string& answer : ownAnswers) {
    clientChannel->write(std::move(answer));
  }
  ownAnswers.clear();
  if (closeWhenSettled)
    closeBoth();
}

void HTTPInspectionHandler::clientFinished() {
  if (scanning) {
    finishAfterScan = true;  // the request being scanned still goes upstream first
    return;
  }
  stopWatchingHead();
  park();
  closeWhenSettled = true;
  settle();
}

void HTTPInspectionHandler::upstreamEnded() {
  if (closed)
    return;
  responses.upstreamEnded();
  // Our own answers go out only when nothing forwarded is left without its response;
  // otherwise they would stand in for it.
  if (responses.settled()) {
    for (std::string& answer : ownAnswers) {
      clientChannel->write(std::move(answer));
    }
  }
  ownAnswers.clear();
  closeBoth();
}

// Every forwarded request has had its whole response, nothing is being scanned, nothing
// waits to be written to either side.
bool HTTPInspectionHandler::inFlight() const {
  return scanning || !responses.settled() || queuedUpstreamBytes() > 0 ||
         clientChannel->queuedBytes() > 0;
}

void HTTPInspectionHandler::armIdleTimer(std::chrono::steady_clock::time_point at) {
  idleTimer.expires_at(at);
  idleTimer.async_wait([weak = weak_from_this()](std::error_code error) {
    std::shared_ptr<HTTPInspectionHandler> self = weak.lock();
    if (!error && self && !self->closed)
      self->checkIdle();
  });
}

void HTTPInspectionHandler::checkIdle() {
  const auto now = std::chrono::steady_clock::now();
  const auto upstreamLimit = services->upstreamIdleTimeout;
  const auto clientLimit = services->clientIdleTimeout;
  if (inFlight()) {
    // Never timed; the silence counts from when it is over (at the latest from now).
    noteActivity();
    armIdleTimer(now + std::min(upstreamLimit, clientLimit));
    return;
  }
  if (upstreamAttempt && now >= lastActivity + upstreamLimit)
    closeIdleUpstream();
  if (now >= lastActivity + clientLimit) {
    if (decoder.inHead() || requestHead) {
      // Refused like a head that does not complete, so the client learns why.
      refuse(408, "the request stopped for " + std::to_string(clientLimit.count()) +
                      " ms before its end");
    }
    closeBoth();
    return;
  }
  auto next = lastActivity + clientLimit;
  if (upstreamAttempt)
    next = std::min(next, lastActivity + upstreamLimit);
  armIdleTimer(next);
}

// The host's connection goes; the client's stays, and its next request opens a new one.
void HTTPInspectionHandler::closeIdleUpstream() {
  ++upstreamGeneration;  // its end is no longer this pair's end
  upstreamAttempt->abandon();
  upstreamAttempt.reset();
  if (upstreamChannel) {
    upstreamChannel->detach();
    upstreamChannel->upstream().close();
    upstreamChannel.reset();
  }
}

void HTTPInspectionHandler::park() {
  parkTimer.expires_at(asio::steady_timer::time_point::max());
  parkTimer.async_wait([self = shared_from_this()](std::error_code) {});
}

void HTTPInspectionHandler::closeBoth() {
  if (closed)
    return;
  closed = true;
  stopWatchingHead();
  idleTimer.cancel();
  parkTimer.cancel();
  if (upstreamAttempt)
    upstreamAttempt->abandon();
  if (upstreamChannel) {
    upstreamChannel->upstream().close();
  }
  clientChannel->close();
}

}  // namespace kestrune
