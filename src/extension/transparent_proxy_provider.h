#ifndef KESTRUNE_EXTENSION_TRANSPARENT_PROXY_PROVIDER_H_
#define KESTRUNE_EXTENSION_TRANSPARENT_PROXY_PROVIDER_H_

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// claims the flow, opens a TCP connection to the loopback proxy at 127.0.0.1:8484, asks it
// with CONNECT to tunnel to that host on port 443, and then copies bytes both ways without
// looking at them. Log lines ("[kestrune-ext] ...") go to standard error.
//
// Each claimed flow's chain of handlers owns that flow and its proxy connection alone; the
// provider itself holds only constants, so handleNewFlow may be called from any thread.
// Handlers run on the executor given at construction.
class TransparentProxyProvider {
 public:
  static constexpr const char kProxyHost[] = "127.0.0.1";
  static constexpr uint16_t kProxyPort = 8484;
  static constexpr size_t kMinReplyRead = 12;
  static constexpr size_t kMaxReplyRead = 4096;
  static constexpr size_t kMaxRelayRead = 65536;

  // The proxy port is fixed; `proxyPort` exists only so tests can run beside a real proxy.
  explicit TransparentProxyProvider(asio::any_io_executor executor,
                                    uint16_t proxyPort = kProxyPort);

  // The same ten lower-case hosts as the proxy's built-in list, in a fixed order.
  static const std::array<std::string_view, 10>& interceptedDomains();

  // The first intercepted domain that occurs in `description` (case-sensitive substring).
  static std::optional<std::string> extractHost(std::string_view description);

  // The CONNECT request for `host`, always on port 443.
  static std::string connectRequest(std::string_view host);

  // Whether the first read from the proxy accepts the tunnel: valid UTF-8 that begins
  // with "HTTP/1.1 200" or "HTTP/1.0 200".
  static bool acceptsReply(std::string_view firstRead);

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
  uint16_t proxyPort() const { return _proxyPort; }

 private:
  void routeThroughProxy(asio::ip::tcp::socket flow, const std::string& host);

  asio::any_io_executor executor;
  const std::string _proxyHost;
  const uint16_t _proxyPort;
  std::function<void()> proxyGone;
};

}  // namespace kestrune

#endif  // KESTRUNE_EXTENSION_TRANSPARENT_PROXY_PROVIDER_H_
