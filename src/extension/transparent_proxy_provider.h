#ifndef KESTRUNE_EXTENSION_TRANSPARENT_PROXY_PROVIDER_H_
#define KESTRUNE_EXTENSION_TRANSPARENT_PROXY_PROVIDER_H_

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "extension/control_protocol.h"
#include "extension/log_line.h"

namespace kestrune {

// One connection a local program opened that the system handed to the extension: the
// accepted (redirected) socket and its description, which names the original destination
// and, when the program sent one, the TLS server name.
struct AppProxyFlow {
  enum class Protocol { tcp, udp };

  Protocol protocol = Protocol::tcp;
  std::string description;
  asio::ip::tcp::socket socket;
};

// Decides for every new flow whether it goes to one of the ten built-in AI hosts; if so it
// claims the flow, opens a TCP connection to the loopback proxy that started the
// configuration (its target: port and owner), asks it with CONNECT to tunnel to that host
// on port 443, and then copies bytes both ways without looking at them. Log lines
// ("[kestrune-ext] ...") go to standard error.
//
// A flow that names a server (TLS server name) is claimed when that name is one of the
// hosts, compared exactly and without regard to case or a trailing dot; other names are
// declined. A flow that names none (no ClientHello in time, none with a server name, not
// TLS) is never declined: it is tunnelled to the host whose addresses hold its destination
// when exactly one does, and closed otherwise. The proxy connection is used only when the
// listener that accepted it belongs to the target's owner; otherwise, or with no target,
// the flow is closed.
//
// Each claimed flow's chain of handlers owns that flow and its proxy connection alone. The
// target and the address table are guarded by a lock, so handleNewFlow and the setters may
// be called from any thread. Handlers run on the executor given at construction.
class TransparentProxyProvider {
 public:
  static constexpr const char kProxyHost[] = "127.0.0.1";
  static constexpr uint16_t kProxyPort = 8484;
  static constexpr size_t kMinReplyRead = 12;
  static constexpr size_t kMaxReplyRead = 4096;
  static constexpr size_t kMaxRelayRead = 65536;

  // `target`: the proxy to tunnel to until setTarget changes it (none: flows are closed).
  explicit TransparentProxyProvider(asio::any_io_executor executor,
                                    std::optional<ProxyTarget> target = std::nullopt);

  // The same ten lower-case hosts as the proxy's built-in list, in a fixed order.
  static const std::array<std::string_view, 10>& interceptedDomains();

  // The intercepted domain `serverName` names: equal to it ignoring ASCII case and one
  // trailing dot. Nothing for any other name, a longer one included.
  static std::optional<std::string> matchServerName(std::string_view serverName);

  // The intercepted domain the description's "hostname=" names (see matchServerName).
  static std::optional<std::string> extractHost(std::string_view description);

  // The CONNECT request for `host`, always on port 443.
  static std::string connectRequest(std::string_view host);

  // Whether the first read from the proxy accepts the tunnel: valid UTF-8 that begins
  // with "HTTP/1.1 200" or "HTTP/1.0 200".
  static bool acceptsReply(std::string_view firstRead);

  // The uid owning the listening TCP socket that takes connections for `server`, read from
  // the kernel's socket tables (`procNet`: the directory holding tcp and tcp6); nothing
  // when none listens there or listeners of more than one user do.
  static std::optional<uid_t> listenerOwner(const asio::ip::tcp::endpoint& server,
                                            const std::string& procNet = "/proc/net");

  // The proxy claimed flows go to; nothing while no configuration runs.
  void setTarget(std::optional<ProxyTarget> target);
  std::optional<ProxyTarget> target() const;

  // Which intercepted hosts each address (text form) belongs to, as DNS last said.
  void setAddressHosts(std::map<std::string, std::set<std::string>> hostsByAddress);
  // The hosts `address` belongs to.
  std::set<std::string> hostsAt(const std::string& address) const;

  void startProxy();
  void stopProxy();

  // Called (on the flows' executor) when a claimed flow finds nothing listening on the
  // proxy's port: the proxy is gone, and the redirection should not point at it. Set before
  // any flow arrives.
  void setProxyGoneHandler(std::function<void()> handler) { proxyGone = std::move(handler); }

  // True when the flow is claimed; its socket then belongs to the provider. A declined
  // flow is left untouched with the caller.
  bool handleNewFlow(AppProxyFlow& flow);

  const std::string& proxyHost() const { return _proxyHost; }

 private:
  void routeThroughProxy(asio::ip::tcp::socket flow, const std::string& host);

  asio::any_io_executor executor;
  const std::string _proxyHost;
  mutable std::mutex lock;
  std::optional<ProxyTarget> _target;
  std::map<std::string, std::set<std::string>> hostsByAddress;
  std::function<void()> proxyGone;
};

}  // namespace kestrune

#endif  // KESTRUNE_EXTENSION_TRANSPARENT_PROXY_PROVIDER_H_
