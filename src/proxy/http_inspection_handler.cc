#include "proxy/http_inspection_handler.h"

#include <strings.h>

#include <asio/post.hpp>

#include "detection/injection_filter.h"
#include "detection/request_body_scan.h"
#include "platform/worker_pool.h"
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
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

HTTPInspectionHandler::HTTPInspectionHandler(std::shared_ptr<TlsChannel> clientChannel,
                                             std::string host, int port,
                                             std::shared_ptr<const ProxyServices> services,
                                             std::shared_ptr<UpstreamAttempt> upstreamAttempt)
    : clientChannel(std::move(clientChannel)),
      host(std::move(host)),
      port(port),
      services(std::move(services)),
      upstreamAttempt(std::move(upstreamAttempt)),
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
      parkTimer(this->clientChannel->socket().get_executor()) {}

void HTTPInspectionHandler::start() {
  connectToUpstream();
  readNext();
}

void HTTPInspectionHandler::connectToUpstream() {
  std::weak_ptr<HTTPInspectionHandler> weak = weak_from_this();
  upstreamAttempt->whenDone([weak](std::shared_ptr<TlsChannel> upstream) {
    std::shared_ptr<HTTPInspectionHandler> self = weak.lock();
    if (!self || self->closed) {
      // The client is gone already: nobody will ever use this connection.
      if (upstream)
        upstream->abort();
      return;
    }
    if (!upstream) {
      // Requests collected so far are dropped; their records were already reported.
      self->pendingRawWrites.clear();
      self->closeBoth();
      return;
    }
    UpstreamRelayHandler::Observer observer{
        [weak](std::string_view piece) {
          if (std::shared_ptr<HTTPInspectionHandler> self = weak.lock()) {
            self->responses.observe(piece);
            self->settle();
          }
        },
        [weak] {
          if (std::shared_ptr<HTTPInspectionHandler> self = weak.lock())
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
  clientChannel->stream().async_read_some(
      asio::buffer(readChunk), [self = shared_from_this()](std::error_code error, size_t count) {
        if (self->closed)
          return;
        if (error) {
          if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
            self->clientFinished();
          } else {
            // A reset or a TLS failure: the upstream connection goes with it.
            self->closeBoth();
          }
          return;
        }
        // After a refusal the rest of the client's bytes are read and dropped, so that
        // the answer is not lost to a reset.
        if (!self->refused &&
            !self->decoder.feed(std::string_view(self->readChunk.data(), count))) {
          const RequestRefusal& refusal = *self->decoder.refusal();
          self->refuse(refusal.status, refusal.reason);
        }
        if (self->closed)
          return;
        if (self->decoder.finished() && !self->refused) {
          // The client's last request is in: it sends nothing more that we forward.
          self->clientFinished();
          return;
        }
        self->watchHead();
        self->readNext();
      });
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

void HTTPInspectionHandler::processRequest() {
  if (!requestHead || refused)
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
    result = scanRequestBody(*services->filter, scanned, declaredJson, boundary);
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
  services->scanPool->post([job, executor, weak, filter = services->filter, declaredJson,
                            boundary = std::move(boundary)] {
    std::string_view scanned = job->decoded ? std::string_view(job->decoded->body) : job->body;
    job->result = scanRequestBody(*filter, scanned, declaredJson, boundary);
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

void HTTPInspectionHandler::refuse(int status, std::string reason) {
  if (refused || closed)
    return;
  refused = true;
  decoder.stop();
  stopWatchingHead();

  RequestLog log;
  log.timestamp = std::chrono::system_clock::now();
  log.targetHost = host;
  log.bodySize = decoder.bodyBytes();
  log.refusedStatus = status;
  log.refusalReason = reason;
  if (services->onRequest) {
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

void HTTPInspectionHandler::park() {
  parkTimer.expires_at(asio::steady_timer::time_point::max());
  parkTimer.async_wait([self = shared_from_this()](std::error_code) {});
}

void HTTPInspectionHandler::closeBoth() {
  if (closed)
    return;
  closed = true;
  stopWatchingHead();
  parkTimer.cancel();
  upstreamAttempt->abandon();
  if (upstreamChannel) {
    upstreamChannel->upstream().close();
  }
  clientChannel->close();
}

}  // namespace kestrune
