#include "extension/transparent_proxy_provider.h"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <memory>
#include <vector>

#include "extension/control_protocol.h"
#include "platform/utf8.h"

namespace kestrune {
namespace {

using asio::ip::tcp;

// A claimed flow and its connection to the proxy. Every pending handler holds it; when
// the last one finishes both sockets close, which the program sees as the end of the flow.
struct Tunnel {
  Tunnel(tcp::socket flow, asio::any_io_executor executor, std::string host)
      : flow(std::move(flow)), connection(executor), host(std::move(host)) {}

  tcp::socket flow;
  tcp::socket connection;
  std::string host;
  std::string request;
  std::vector<char> reply = std::vector<char>(TransparentProxyProvider::kMaxReplyRead);
  std::vector<char> toProxy = std::vector<char>(TransparentProxyProvider::kMaxRelayRead);
  std::vector<char> toFlow = std::vector<char>(TransparentProxyProvider::kMaxRelayRead);

  void cancelConnection() {
    std::error_code ignored;
    connection.shutdown(tcp::socket::shutdown_both, ignored);
    connection.close(ignored);
  }

  // We read nothing more from the program. The pending read is cancelled so the other
  // direction ends at once; the flow then closes with the tunnel and the program sees the
  // end of the stream.
  void closeFlowRead() {
    std::error_code ignored;
    flow.shutdown(tcp::socket::shutdown_receive, ignored);
    flow.cancel(ignored);
  }
};

// Application -> proxy. Read errors and end of stream both end this direction with a
// final (half-closing) message to the proxy.
void relayFlowToConnection(std::shared_ptr<Tunnel> tunnel) {
  Tunnel& t = *tunnel;
  t.flow.async_read_some(asio::buffer(t.toProxy),
                         [tunnel = std::move(tunnel)](std::error_code, size_t read) {
                           Tunnel& t = *tunnel;
                           if (read == 0) {
                             std::error_code ignored;
                             t.connection.shutdown(tcp::socket::shutdown_send, ignored);
                             return;
                           }
                           asio::async_write(t.connection, asio::buffer(t.toProxy.data(), read),
                                             [tunnel](std::error_code error, size_t) {
                                               if (!error) {
                                                 relayFlowToConnection(tunnel);
                                               }
                                               // A failed send stops this direction silently.
                                             });
                         });
}

// Proxy -> application, one chunk of at most 64 KiB in flight.
void relayConnectionToFlow(std::shared_ptr<Tunnel> tunnel) {
  Tunnel& t = *tunnel;
  t.connection.async_read_some(asio::buffer(t.toFlow),
                               [tunnel = std::move(tunnel)](std::error_code, size_t read) {
                                 Tunnel& t = *tunnel;
                                 if (read == 0) {
                                   t.closeFlowRead();
                                   t.cancelConnection();
                                   return;
                                 }
                                 asio::async_write(t.flow, asio::buffer(t.toFlow.data(), read),
                                                   [tunnel](std::error_code error, size_t) {
                                                     if (error) {
                                                       tunnel->closeFlowRead();
                                                       tunnel->cancelConnection();
                                                       return;
                                                     }
                                                     relayConnectionToFlow(tunnel);
                                                   });
                               });
}

void sendConnect(std::shared_ptr<Tunnel> tunnel) {
  Tunnel& t = *tunnel;
  t.request = TransparentProxyProvider::connectRequest(t.host);
  asio::async_write(t.connection, asio::buffer(t.request),
                    [tunnel = std::move(tunnel)](std::error_code error, size_t) {
                      Tunnel& t = *tunnel;
                      if (error) {
                        t.cancelConnection();
                        return;
                      }
                      asio::async_read(
                          t.connection, asio::buffer(t.reply),
                          asio::transfer_at_least(TransparentProxyProvider::kMinReplyRead),
                          [tunnel](std::error_code, size_t read) {
                            Tunnel& t = *tunnel;
                            if (read > 0 && TransparentProxyProvider::acceptsReply(
                                                std::string_view(t.reply.data(), read))) {
                              relayFlowToConnection(tunnel);
                              relayConnectionToFlow(tunnel);
                              return;
                            }
                            logExtensionLine("CONNECT rejected for " + t.host);
                            t.cancelConnection();
                          });
                    });
}

}  // namespace

TransparentProxyProvider::TransparentProxyProvider(asio::any_io_executor executor,
                                                   uint16_t proxyPort)
    : executor(std::move(executor)), _proxyHost(kProxyHost), _proxyPort(proxyPort) {}

const std::array<std::string_view, 10>& TransparentProxyProvider::interceptedDomains() {
  static const std::array<std::string_view, 10> domains = {
      "api.openai.com",
      "api.anthropic.com",
      "api.cohere.com",
      "api.mistral.ai",
      "generativelanguage.googleapis.com",
      "api.together.xyz",
      "api.groq.com",
      "api.perplexity.ai",
      "api.fireworks.ai",
      "openrouter.ai",
  };
  return domains;
}

std::optional<std::string> TransparentProxyProvider::extractHost(std::string_view description) {
  for (std::string_view domain : interceptedDomains()) {
    if (description.find(domain) != std::string_view::npos) {
      return std::string(domain);
    }
  }
  return std::nullopt;
}

std::string TransparentProxyProvider::connectRequest(std::string_view host) {
  std::string request = "CONNECT ";
  request.append(host);
  request.append(":443 HTTP/1.1\r\nHost: ");
  request.append(host);
  request.append(":443\r\n\r\n");
  return request;
}

bool TransparentProxyProvider::acceptsReply(std::string_view firstRead) {
  if (!isValidUtf8(firstRead)) {
    return false;
  }
  return firstRead.starts_with("HTTP/1.1 200") || firstRead.starts_with("HTTP/1.0 200");
}

void TransparentProxyProvider::startProxy() {
  logExtensionLine("Proxy provider started");
}

void TransparentProxyProvider::stopProxy() {
  logExtensionLine("Proxy provider stopped");
}

bool TransparentProxyProvider::handleNewFlow(AppProxyFlow& flow) {
  if (flow.protocol != AppProxyFlow::Protocol::tcp) {
    return false;
  }
  std::optional<std::string> host = extractHost(flow.description);
  if (!host) {
    return false;
  }
  logExtensionLine("Intercepting: " + *host);
  // The flow is already open: it is an accepted socket.
  routeThroughProxy(std::move(flow.socket), *host);
  return true;
}

void TransparentProxyProvider::routeThroughProxy(tcp::socket flow, const std::string& host) {
  auto tunnel = std::make_shared<Tunnel>(std::move(flow), executor, host);
  std::error_code error;
  tcp::endpoint proxy(asio::ip::make_address(_proxyHost, error), _proxyPort);
  Tunnel& t = *tunnel;
  if (proxy.address().is_loopback() && proxy.address().is_v4()) {
    // From an address of our own, so the proxy can count our tunnels apart from other
    // clients'. Without it the tunnel works all the same.
    std::error_code ignored;
    t.connection.open(tcp::v4(), ignored);
    if (!ignored)
      t.connection.bind(tcp::endpoint(asio::ip::make_address(kTunnelSourceAddress, ignored), 0),
                        ignored);
  }
  t.connection.async_connect(
      proxy, [tunnel = std::move(tunnel), proxyGone = proxyGone](std::error_code error) {
        if (error) {
          logExtensionLine("Proxy connection failed: " + error.message());
          if (error == asio::error::connection_refused && proxyGone)
            proxyGone();
          tunnel->cancelConnection();
          // Nothing will serve the flow; it closes with the tunnel rather than hanging on.
          return;
        }
        // Relays pass each chunk on as it comes: waiting to fill segments (Nagle) would hold a
        // TLS handshake's last small record until the peer's delayed acknowledgement, tens of
        // milliseconds on every new flow.
        std::error_code ignored;
        tunnel->connection.set_option(tcp::no_delay(true), ignored);
        tunnel->flow.set_option(tcp::no_delay(true), ignored);
        sendConnect(tunnel);
      });
}

}  // namespace kestrune
