#ifndef KESTRUNE_PROXY_TLS_TERMINATION_H_
#define KESTRUNE_PROXY_TLS_TERMINATION_H_

#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "proxy/proxy_services.h"
#include "proxy/tls_channel.h"
#include "proxy/upstream_connector.h"

namespace kestrune {

// Waits for the client's TLS handshake on an accepted CONNECT and then hands the decrypted
// stream to the inspection stage. A failed handshake just ends the connection.
class HandshakeWaiter : public std::enable_shared_from_this<HandshakeWaiter> {
 public:
  HandshakeWaiter(std::shared_ptr<TlsChannel> channel, std::string host, int port,
                  std::shared_ptr<const ProxyServices> services);

  void start();

 private:
  std::shared_ptr<TlsChannel> channel;
  std::string host;
  int port;
  std::shared_ptr<const ProxyServices> services;
  std::shared_ptr<UpstreamAttempt> upstream;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_TLS_TERMINATION_H_
