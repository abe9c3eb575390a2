#include "proxy/tls_termination.h"

#include "proxy/connect_handler.h"
#include "proxy/http_inspection_handler.h"
#include "proxy/tls_contexts.h"
#include "trust/certificate_authority.h"

namespace kestrune {

// Switches an accepted CONNECT to TLS: the client is shown a leaf certificate for exactly
// the CONNECT host (the server name in its handshake is not consulted). Without a
// certificate the connection closes and the client's handshake fails.
void ConnectHandler::setupTLS(const std::string& host, int port) {
  std::optional<CertificateAndKey> pair;
  if (services->ca) {
    pair = services->ca->leafCertAndKey(host);
  }
  std::shared_ptr<asio::ssl::context> context;
  if (pair) {
    context = makeServerContext(pair->cert, pair->key);
  }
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
      services(std::move(services)) {}

void HandshakeWaiter::start() {
  channel->stream().async_handshake(
      asio::ssl::stream_base::server, [self = shared_from_this()](std::error_code error) {
        if (error) {
          self->channel->abort();
          return;
        }
        // Installed before anything else reads the stream, so request bytes that came
        // right behind the handshake are read by the inspection stage.
        std::make_shared<HTTPInspectionHandler>(std::move(self->channel), std::move(self->host),
                                                self->port, std::move(self->services))
            ->start();
      });
}

}  // namespace kestrune
