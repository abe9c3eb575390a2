#include "proxy/connect_handler.h"

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>

#include "extension/control_protocol.h"
#include "proxy/connect_request.h"
#include "proxy/endpoint_routes.h"
#include "proxy/http_inspection_handler.h"
#include "proxy/tls_channel.h"
#include "system/system_proxy.h"

namespace kestrune {
namespace {

// How long a closing connection is drained before it is closed regardless.
constexpr std::chrono::seconds kLingerTime{2};

}  // namespace

std::string ConnectHandler::statusResponse() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(kStatusBody.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(kStatusBody);
}

std::string ConnectHandler::pacResponse(int port) {
  std::string script = SystemProxy::pacFileContent(port);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
         std::to_string(script.size()) + "\r\nConnection: close\r\n\r\n" + script;
}

ConnectHandler::ConnectHandler(asio::ip::tcp::socket socket,
                               std::shared_ptr<const ProxyServices> services,
                               std::shared_ptr<LoopPoster> poster)
    : socket(std::move(socket)),
      services(std::move(services)),
      lingerTimer(this->socket.get_executor()),
      lineTimer(this->socket.get_executor()),
      poster(std::move(poster)),
      parkTimer(this->socket.get_executor()) {}

void ConnectHandler::start() {
  lineTimer.expires_after(services->requestHeadTimeout);
  lineTimer.async_wait([weak = weak_from_this()](std::error_code error) {
    std::shared_ptr<ConnectHandler> self = weak.lock();
    if (error || !self)
      return;
    self->timedOut = true;
    std::error_code ignored;
    self->socket.cancel(ignored);  // the pending read ends; the answer follows
    self->answerAndClose(std::string(kTimeoutResponse));
  });
  readMore();
}

void ConnectHandler::readMore() {
  socket.async_read_some(asio::buffer(readChunk),
                         [self = shared_from_this()](std::error_code error, size_t count) {
                           if (self->timedOut)
                             return;
                           if (error) {
                             // The peer went away (the socket closes with us), or the
                             // time limit ran out and answers.
                             if (error != asio::error::operation_aborted)
                               self->lineTimer.cancel();
                             return;
                           }
                           self->buffer.append(self->readChunk.data(), count);
                           self->handleReceived();
                         });
}

void ConnectHandler::handleReceived() {
  FirstLine line = parseFirstLine(buffer);
  if (line.kind != FirstLine::Kind::kIncomplete)
    lineTimer.cancel();
  switch (line.kind) {
    case FirstLine::Kind::kIncomplete:
      if (buffer.size() >= kMaxFirstPhaseBytes) {
        lineTimer.cancel();
        std::error_code ignored;
        socket.close(ignored);
        return;
      }
      readMore();
      return;
    case FirstLine::Kind::kOther:
      answerAndClose(statusResponse());
      return;
    case FirstLine::Kind::kPacFile: {
      std::error_code error;
      int port = socket.local_endpoint(error).port();
      answerAndClose(error ? statusResponse() : pacResponse(port));
      return;
    }
    case FirstLine::Kind::kEndpoint:
      startEndpoint(line.target);
      return;
    case FirstLine::Kind::kConnect:
      break;
  }

  if (!SystemProxy::interceptedDomains().contains(line.host)) {
    answerAndClose(std::string(kForbiddenResponse));
    return;
  }
  if (services->counters) {
    std::error_code ignored;
    asio::ip::tcp::endpoint peer = socket.remote_endpoint(ignored);
    bool fromService =
        peer.address().is_v4() && peer.address().to_v4().to_string() == kTunnelSourceAddress;
    (fromService ? services->counters->transparentService : services->counters->proxyClients)
        .fetch_add(1, std::memory_order_relaxed);
  }
  // Whatever else arrived with the request line (header lines, early handshake bytes) is
  // dropped with this phase.
  buffer.clear();
  buffer.shrink_to_fit();
  asio::async_write(socket, asio::buffer(kEstablishedResponse),
                    [self = shared_from_this(), host = std::move(line.host), port = line.port](
                        std::error_code error, size_t) {
                      if (error) {
                        return;
                      }
                      self->setupTLS(host, port);
                    });
}

// A request for the base-URL endpoint. A target that names no intercepted host is answered
// here; otherwise the connection, with everything read so far, goes to the inspection stage,
// which checks and routes every request it carries.
void ConnectHandler::startEndpoint(const std::string& target) {
  EndpointTarget route = resolveEndpointTarget(target);
  if (route.kind != EndpointTarget::Kind::kRouted) {
    answerAndClose(HTTPInspectionHandler::refusalResponse(404, unroutedReason(target, route)));
    return;
  }
  if (services->endpointConnections)
    services->endpointConnections->fetch_add(1, std::memory_order_relaxed);
  auto channel = std::make_shared<TlsChannel>(std::move(socket));
  std::make_shared<HTTPInspectionHandler>(std::move(channel), std::move(route.host), route.port,
                                          services, std::move(buffer))
      ->start();
}

void ConnectHandler::answerAndClose(std::string text) {
  response = std::move(text);
  asio::async_write(socket, asio::buffer(response),
                    [self = shared_from_this()](std::error_code error, size_t) {
                      if (error) {
                        return;
                      }
                      self->closeAfterDraining();
                    });
}

// Half-closes, then reads and drops what the client still sends until it closes too (or
// the linger time runs out), so that unread input never turns our close into a reset that
// could destroy the response before the client reads it.
void ConnectHandler::closeAfterDraining() {
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  lingerTimer.expires_after(kLingerTime);
  lingerTimer.async_wait([self = shared_from_this()](std::error_code error) {
    if (!error) {
      std::error_code ignored;
      self->socket.close(ignored);
    }
  });
  struct Drain {
    std::shared_ptr<ConnectHandler> self;
    void operator()(std::error_code error = {}, size_t = 0) {
      if (error) {
        self->lingerTimer.cancel();
        std::error_code ignored;
        self->socket.close(ignored);
        return;
      }
      self->socket.async_read_some(asio::buffer(self->readChunk), std::move(*this));
    }
  };
  Drain{shared_from_this()}();
}

}  // namespace kestrune
