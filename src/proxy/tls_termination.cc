#include "proxy/tls_termination.h"

#include "proxy/connect_handler.h"
#include "proxy/http_inspection_handler.h"
#include "proxy/server_context_cache.h"
#include "proxy/tls_contexts.h"
#include "trust/certificate_authority.h"

namespace kestrune {

// Switches an accepted CONNECT to TLS: the client is shown a leaf certificate for exactly
// the CONNECT host (the server name in its handshake is not consulted). Without a
// certificate the connection closes and the client's handshake fails.
//
// A leaf not issued yet is issued on the certificate authority's workers, never on this
// loop; the connection waits parked (the client's handshake bytes wait unread) and
// resumes on its own loop.
void ConnectHandler::setupTLS(const std::string& host, int port) {
  if (!services->ca) {
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (std::optional<CertificateAndKey> cached = services->ca->cachedLeaf(host)) {
    continueTLS(host, port, *cached);
    return;
  }
  parkTimer.expires_at(asio::steady_timer::time_point::max());
  parkTimer.async_wait([self = shared_from_this()](std::error_code) {});
  std::weak_ptr<ConnectHandler> weak = weak_from_this();
  services->ca->issueLeaf(host,
                          [weak, loop = poster, host, port](std::optional<CertificateAndKey> leaf) {
                            loop->post([weak, leaf = std::move(leaf), host, port] {
                              std::shared_ptr<ConnectHandler> self = weak.lock();
                              if (!self)
                                return;
                              self->parkTimer.cancel();
                              if (!leaf) {
                                std::error_code ignored;
                                self->socket.close(ignored);
                                return;
                              }
                              self->continueTLS(host, port, *leaf);
                            });
                          });
}

void ConnectHandler::continueTLS(const std::string& host, int port, const CertificateAndKey& leaf) {
  std::shared_ptr<asio::ssl::context> context =
      services->serverContexts ? services->serverContexts->contextFor(host, leaf)
                               : makeServerContext(leaf.cert, leaf.key);
  if (!context) {
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto channel = std::make_shared<TlsChannel>(std::move(socket), std::move(context));
  std::make_shared<HandshakeWaiter>(std::move(channel), host, port, services)->start();
}

HandshakeWaiter::HandshakeWaiter(std::shared_ptr<TlsChannel> channel, std::string host, int port,
                                 std::shared_ptr<const ProxyServices> services)
    : channel(std::move(channel)),
      host(std::move(host)),
      port(port),
      services(std::move(services)),
      timer(this->channel->socket().get_executor()) {}

void HandshakeWaiter::start() {
  timer.expires_after(services->clientHandshakeTimeout);
  timer.async_wait([weak = weak_from_this()](std::error_code error) {
    std::shared_ptr<HandshakeWaiter> self = weak.lock();
    if (!error && self && self->channel)
      self->channel->abort();  // the handshake fails, and the handler below cleans up
  });
  channel->stream().async_handshake(
      asio::ssl::stream_base::server, [self = shared_from_this()](std::error_code error) {
        self->timer.cancel();
        if (error) {
          self->channel->abort();
          return;
        }
        // Installed before anything else reads the stream, so request bytes that came
        // right behind the handshake are read by the inspection stage. The connection to
        // the real host waits for the first request to forward.
        std::make_shared<HTTPInspectionHandler>(std::move(self->channel), std::move(self->host),
                                                self->port, std::move(self->services))
            ->start();
      });
}

}  // namespace kestrune
