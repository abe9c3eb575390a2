#ifndef KESTRUNE_PROXY_TLS_TERMINATION_H_
#define KESTRUNE_PROXY_TLS_TERMINATION_H_

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "proxy/proxy_services.h"
#include "proxy/tls_channel.h"

namespace kestrune {

// Waits for the client's TLS handshake on an accepted CONNECT and then hands the decrypted
// stream to the inspection stage. A failed handshake, or one not finished within the
// proxy's handshake time limit, ends the connection. Nothing is opened to the real host
// here: the inspection stage does that for the first request it forwards.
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
  asio::steady_timer timer;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_TLS_TERMINATION_H_
