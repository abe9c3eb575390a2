#include "proxy/http_inspection_handler.h"

#include <strings.h>

#include "detection/injection_filter.h"
#include "detection/request_body_scan.h"
#include "proxy/upstream_connector.h"

namespace kestrune {
namespace {

bool namedLike(const std::string& name, const char* wanted) {
  return strcasecmp(name.c_str(), wanted) == 0;
}

std::string payloadTooLargeResponse(size_t limit) {
  std::string body = "Kestrune did not forward this request: its body is larger than the " +
                     std::to_string(limit) + "-byte limit it can inspect.\n";
  return "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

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
      decoder(HTTPRequestDecoder::Handler{[this](RequestHead&& head) {
                                            requestHead = std::move(head);
                                            bodyBuffer.clear();
                                          },
                                          [this](std::string_view chunk) {
                                            if (bodyBuffer.size() + chunk.size() >
                                                this->services->maxRequestBodyBytes) {
                                              rejectOversizedBody();
                                              return;
                                            }
                                            bodyBuffer.append(chunk);
                                          },
                                          [this] { processRequest(); }}) {}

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
    self->upstreamChannel =
        std::make_shared<UpstreamRelayHandler>(std::move(upstream), self->clientChannel);
    for (std::string& buffer : self->pendingRawWrites) {
      self->upstreamChannel->upstream().write(std::move(buffer));
    }
    self->pendingRawWrites.clear();
    self->upstreamChannel->start();
  });
}

void HTTPInspectionHandler::readNext() {
  clientChannel->stream().async_read_some(
      asio::buffer(readChunk), [self = shared_from_this()](std::error_code error, size_t count) {
        if (self->closed)
          return;
        if (error) {
          // The client closed or failed: the upstream connection goes with it.
          self->closeBoth();
          return;
        }
        if (!self->decoder.feed(std::string_view(self->readChunk.data(), count))) {
          self->closeBoth();  // malformed request
          return;
        }
        if (self->closed)
          return;
        self->readNext();
      });
}

void HTTPInspectionHandler::processRequest() {
  if (!requestHead)
    return;

  BodyScanResult result;
  if (services->filter) {
    bool declaredJson = false;
    for (const auto& [name, value] : requestHead->fields) {
      if (namedLike(name, "Content-Type")) {
        declaredJson = isJsonContentType(value);
      }
    }
    result = scanRequestBody(*services->filter, bodyBuffer, declaredJson);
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

  sendToUpstream(serializeRequest(*requestHead, bodyBuffer, result.redactedBody));

  requestHead.reset();
  bodyBuffer.clear();
}

std::string HTTPInspectionHandler::serializeRequest(
    const RequestHead& head, std::string_view receivedBody,
    const std::optional<std::string>& redactedBody) {
  std::string_view body = redactedBody ? std::string_view(*redactedBody) : receivedBody;
  const bool newLength = redactedBody.has_value() || head.chunked;

  std::string out;
  out.reserve(body.size() + 1024);
  out.append(head.method).append(" ").append(head.target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : head.fields) {
    if (newLength && namedLike(name, "Content-Length"))
      continue;
    if (head.chunked && namedLike(name, "Transfer-Encoding"))
      continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (newLength) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n");
  out.append(body);
  return out;
}

void HTTPInspectionHandler::sendToUpstream(std::string buffer) {
  if (upstreamChannel) {
    upstreamChannel->upstream().write(std::move(buffer));
  } else {
    pendingRawWrites.push_back(std::move(buffer));
  }
}

void HTTPInspectionHandler::rejectOversizedBody() {
  decoder.stop();
  requestHead.reset();
  bodyBuffer.clear();
  bodyBuffer.shrink_to_fit();
  clientChannel->write(payloadTooLargeResponse(services->maxRequestBodyBytes));
  closeBoth();
}

void HTTPInspectionHandler::closeBoth() {
  if (closed)
    return;
  closed = true;
  upstreamAttempt->abandon();
  if (upstreamChannel) {
    upstreamChannel->upstream().close();
  }
  clientChannel->close();
}

}  // namespace kestrune
