#ifndef KESTRUNE_PROXY_TLS_TERMINATION_H_
#define KESTRUNE_PROXY_TLS_TERMINATION_H_

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "proxy/proxy_services.h"
#include "proxy/tls_channel.h"
#include "proxy/upstream_connector.h"

namespace kestrune {

// Waits for the client's TLS handshake on an accepted CONNECT and then hands the decrypted
// stream to the inspection stage. A failed handshake, or one not finished within the
// proxy's handshake time limit, ends the connection and cancels the upstream attempt.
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
  asio::steady_timer timer;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_TLS_TERMINATION_H_
