#ifndef KESTRUNE_EXTENSION_FLOW_LISTENER_H_
#define KESTRUNE_EXTENSION_FLOW_LISTENER_H_

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "extension/transparent_proxy_provider.h"

namespace kestrune {

// The mark the extension's own sockets carry; the redirection rules let marked packets
// pass, so the extension's relays (and the proxy's upstream sockets it hands out) are
// never redirected back to it.
inline constexpr uint32_t kExtensionSocketMark = 0x4b53;

// Sets SO_MARK on `descriptor` (needs CAP_NET_ADMIN). False when the kernel refused.
bool markSocket(int descriptor, uint32_t mark);

// The destination a redirected connection was going to before the redirection
// (SO_ORIGINAL_DST / IP6T_SO_ORIGINAL_DST); nothing when it was not redirected.
std::optional<asio::ip::tcp::endpoint> originalDestination(asio::ip::tcp::socket& socket);

// "TCP remote=<address>:<port>" plus " hostname=<server name>" when the client named one.
std::string flowDescription(const asio::ip::tcp::endpoint& destination,
                            const std::optional<std::string>& serverName);

// Where the redirection rules send claimed connections: listens on 127.0.0.1 and ::1 at
// one port. For each connection it reads the original destination, peeks the TLS
// ClientHello's server name without consuming it (waiting at most helloWait, reading at
// most a bounded ClientHello), builds the flow's description and offers the flow to the
// provider. Flows the provider declines are relayed untouched to their original
// destination from a socket carrying socketMark.
//
// Runs on the io_context given; start and stop are called from that context's thread or
// before it runs.
class FlowListener {
 public:
  struct Options {
    uint16_t port = 8485;
    std::chrono::milliseconds helloWait = std::chrono::seconds(2);
    uint32_t socketMark = kExtensionSocketMark;
    // Tests only: where a flow was going, in place of the redirection's record of it.
    std::function<std::optional<asio::ip::tcp::endpoint>(asio::ip::tcp::socket&)> destinationLookup;
  };

  FlowListener(asio::io_context& context, TransparentProxyProvider& provider, Options options);
  ~FlowListener();

  // Binds and starts accepting. IPv6 loopback is best effort (a host without it still
  // serves IPv4). False with `error` set when 127.0.0.1 cannot be bound.
  bool start(std::string& error);
  void stop();

  // The bound port (the configured one, or the one chosen for port 0).
  uint16_t port() const { return boundPort; }

 private:
  struct State;
  std::shared_ptr<State> state;
  uint16_t boundPort = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_EXTENSION_FLOW_LISTENER_H_
