#include "extension/transparent_proxy_provider.h"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "extension/control_protocol.h"
#include "platform/utf8.h"

namespace kestrune {
namespace {

using asio::ip::tcp;

// A claimed flow and its connection to the proxy. Every pending handler holds it; when
// the last one finishes both sockets close, which the program sees as the end of the flow.
struct Tunnel {
  Tunnel(tcp::socket flow, asio::any_io_executor executor, std::string host, ProxyTarget target)
      : flow(std::move(flow)), connection(executor), host(std::move(host)), target(target) {}

  tcp::socket flow;
  tcp::socket connection;
  std::string host;
  ProxyTarget target;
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

// The connection reached the target's port; it is used only when the listener there is the
// target owner's (another user can listen on the port while the proxy is not running).
// Only one user's listener can take connections for one address and port (the kernel
// refuses a second bind, and shares a port only among sockets of one user), so the owner
// read right after the connection was made is the owner of the socket that took it.
void checkOwnerThenConnect(std::shared_ptr<Tunnel> tunnel) {
  Tunnel& t = *tunnel;
  std::error_code error;
  tcp::endpoint remote = t.connection.remote_endpoint(error);
  if (error) {
    t.cancelConnection();
    return;
  }
  std::optional<uid_t> owner = TransparentProxyProvider::listenerOwner(remote);
  if (owner && *owner == t.target.owner) {
    sendConnect(std::move(tunnel));
    return;
  }
  logExtensionLine("Port " + std::to_string(t.target.port) + " is not the proxy of uid " +
                   std::to_string(t.target.owner) +
                   (owner ? " (its listener belongs to uid " + std::to_string(*owner) + ")" : "") +
                   "; flow to " + t.host + " closed");
  t.cancelConnection();
}

// The "a.b.c.d" or "x:y::z" text of a description's "remote=" field (brackets and port
// removed); empty when there is none.
std::string remoteAddressOf(std::string_view description) {
  size_t at = description.find("remote=");
  if (at == std::string_view::npos)
    return {};
  std::string_view rest = description.substr(at + 7);
  rest = rest.substr(0, rest.find(' '));
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  size_t colon = rest.rfind(':');
  return std::string(colon == std::string_view::npos ? rest : rest.substr(0, colon));
}

// The "hostname=" field of a description, if any.
std::optional<std::string_view> serverNameOf(std::string_view description) {
  size_t at = description.starts_with("hostname=") ? 0 : description.find(" hostname=");
  if (at == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = description.substr(at + (at == 0 ? 9 : 10));
  return rest.substr(0, rest.find(' '));
}

// An address in the canonical text form both DNS answers and flows are compared in.
std::string canonicalAddress(const std::string& text) {
  std::error_code error;
  asio::ip::address address = asio::ip::make_address(text, error);
  return error ? text : address.to_string();
}

// /proc/net/tcp{,6} spell an address as 32-bit words in host byte order.
std::string procNetAddress(const asio::ip::address& address) {
  std::string text;
  auto words = [&](const unsigned char* bytes, size_t size) {
    for (size_t i = 0; i < size; i += 4) {
      uint32_t word;
      std::memcpy(&word, bytes + i, 4);
      char buffer[9];
      std::snprintf(buffer, sizeof buffer, "%08X", word);
      text += buffer;
    }
  };
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    words(bytes.data(), bytes.size());
  } else {
    auto bytes = address.to_v6().to_bytes();
    words(bytes.data(), bytes.size());
  }
  return text;
}

std::string procNetEndpoint(const asio::ip::address& address, uint16_t port) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, ":%04X", port);
  return procNetAddress(address) + buffer;
}

}  // namespace

TransparentProxyProvider::TransparentProxyProvider(asio::any_io_executor executor,
                                                   std::optional<ProxyTarget> target)
    : executor(std::move(executor)), _proxyHost(kProxyHost), _target(target) {}

std::optional<uid_t> TransparentProxyProvider::listenerOwner(const tcp::endpoint& server,
                                                             const std::string& procNet) {
  // The listening sockets that take connections for `server`: bound to its address or to
  // the wildcard, in tcp, or in tcp6 as a v4-mapped address or the dual-stack wildcard.
  // (A connection not yet accepted is listed as root's, so the listener is what counts.)
  std::set<std::string> tcp4Ends;
  std::set<std::string> tcp6Ends;
  const asio::ip::address& address = server.address();
  if (address.is_v4()) {
    tcp4Ends = {procNetEndpoint(address, server.port()),
                procNetEndpoint(asio::ip::address_v4::any(), server.port())};
    tcp6Ends = {procNetEndpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()),
                                server.port()),
                procNetEndpoint(asio::ip::address_v6::any(), server.port())};
  } else {
    tcp6Ends = {procNetEndpoint(address, server.port()),
                procNetEndpoint(asio::ip::address_v6::any(), server.port())};
  }
  std::set<uid_t> owners;
  auto lookIn = [&](const std::string& file, const std::set<std::string>& ends) {
    std::ifstream table(procNet + "/" + file);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
        continue;
      if (state == "0A" && ends.count(local))
        owners.insert(static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10)));
    }
  };
  if (!tcp4Ends.empty())
    lookIn("tcp", tcp4Ends);
  lookIn("tcp6", tcp6Ends);
  // Listeners of two users there (one IPv6-only, say) leave the owner unknown.
  if (owners.size() != 1)
    return std::nullopt;
  return *owners.begin();
}

void TransparentProxyProvider::setTarget(std::optional<ProxyTarget> target) {
  std::lock_guard guard(lock);
  _target = target;
}

std::optional<ProxyTarget> TransparentProxyProvider::target() const {
  std::lock_guard guard(lock);
  return _target;
}

void TransparentProxyProvider::setAddressHosts(
    std::map<std::string, std::set<std::string>> hostsByAddress) {
  std::map<std::string, std::set<std::string>> canonical;
  for (auto& [address, hosts] : hostsByAddress)
    canonical[canonicalAddress(address)].insert(hosts.begin(), hosts.end());
  std::lock_guard guard(lock);
  this->hostsByAddress = std::move(canonical);
}

std::set<std::string> TransparentProxyProvider::hostsAt(const std::string& address) const {
  std::string key = canonicalAddress(address);
  std::lock_guard guard(lock);
  auto found = hostsByAddress.find(key);
  return found == hostsByAddress.end() ? std::set<std::string>() : found->second;
}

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

std::optional<std::string> TransparentProxyProvider::matchServerName(std::string_view serverName) {
  if (serverName.ends_with('.'))
    serverName.remove_suffix(1);
  for (std::string_view domain : interceptedDomains()) {
    if (domain.size() != serverName.size())
      continue;
    bool same = true;
    for (size_t i = 0; i < domain.size() && same; ++i) {
      char c = serverName[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == domain[i];
    }
    if (same)
      return std::string(domain);
  }
  return std::nullopt;
}

std::optional<std::string> TransparentProxyProvider::extractHost(std::string_view description) {
  std::optional<std::string_view> name = serverNameOf(description);
  return name ? matchServerName(*name) : std::nullopt;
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
  if (serverNameOf(flow.description)) {
    std::optional<std::string> host = extractHost(flow.description);
    if (!host) {
      return false;  // another server, named: it goes on untouched
    }
    logExtensionLine("Intercepting: " + *host);
    // The flow is already open: it is an accepted socket.
    routeThroughProxy(std::move(flow.socket), *host);
    return true;
  }
  // Nothing says which server the flow is for: the address it was going to decides, and
  // where that is not one host alone the flow is closed rather than passed on unscanned.
  std::string address = remoteAddressOf(flow.description);
  std::set<std::string> hosts = hostsAt(address);
  if (hosts.size() == 1) {
    logExtensionLine("Intercepting a flow without a server name to " + address + ": " +
                     *hosts.begin());
    routeThroughProxy(std::move(flow.socket), *hosts.begin());
    return true;
  }
  logExtensionLine(
      "Closing a flow without a server name to " +
      (address.empty() ? std::string("an unknown address") : address) +
      (hosts.empty() ? std::string() : " (shared by " + std::to_string(hosts.size()) + " hosts)"));
  std::error_code ignored;
  flow.socket.close(ignored);
  return true;
}

void TransparentProxyProvider::routeThroughProxy(tcp::socket flow, const std::string& host) {
  std::optional<ProxyTarget> proxyTarget = target();
  if (!proxyTarget) {
    logExtensionLine("No proxy has started the configuration; flow to " + host + " closed");
    return;  // the flow closes here
  }
  auto tunnel = std::make_shared<Tunnel>(std::move(flow), executor, host, *proxyTarget);
  std::error_code error;
  tcp::endpoint proxy(asio::ip::make_address(_proxyHost, error), proxyTarget->port);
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
        checkOwnerThenConnect(tunnel);
      });
}

}  // namespace kestrune
