#ifndef KESTRUNE_EXTENSION_CONTROL_PROTOCOL_H_
#define KESTRUNE_EXTENSION_CONTROL_PROTOCOL_H_

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// The service's control socket: one request and one reply per connection, each a JSON
// object preceded by its length (4 bytes, big-endian), at most kMaxControlMessage bytes.
//
// Requests: {"op": "load"} | {"op": "save", "configuration": {...}} |
// {"op": "start", "id": "...", "proxyPort": N} | {"op": "stop", "id": "..."} |
// {"op": "exemptSocket", "family": 4 or 6}. Replies: {"ok": true, ...} or {"ok": false,
// "error": "text"}; an exemptSocket reply carries the socket as SCM_RIGHTS ancillary data.
// "proxyPort" (default 8484) is the port of the proxy that starts the configuration; the
// service tunnels claimed flows only to that port, and only while the listener there
// belongs to the user who sent the start (the peer's credentials).
inline constexpr const char kDefaultControlSocket[] = "/run/kestrune/control.sock";
inline constexpr size_t kMaxControlMessage = 64 * 1024;
// The loopback address the service's tunnels to the proxy come from, so that the proxy
// can tell them from other clients' CONNECTs (it counts them apart; nothing else).
inline constexpr const char kTunnelSourceAddress[] = "127.0.0.2";

// The proxy a running configuration serves: the loopback port it listens on and the user
// it runs as (the peer that started the configuration).
struct ProxyTarget {
  uint16_t port = 8484;
  uid_t owner = 0;

  bool operator==(const ProxyTarget&) const = default;
};

// The "proxyPort" of a start request: 8484 when absent, nothing when present but not a
// port number.
std::optional<uint16_t> requestedProxyPort(const nlohmann::json& request);

// One saved transparent-proxy configuration.
struct ProxyConfiguration {
  static constexpr const char kDescription[] = "Kestrune AI Traffic Scanner";
  static constexpr const char kServerAddress[] = "127.0.0.1";
  static constexpr const char kProviderIdentifier[] = "com.kestrune.app.extension";

  std::string id;  // assigned by the service on first save
  std::string description;
  std::string serverAddress;
  std::string providerIdentifier;
  bool enabled = false;
  std::string status = "disconnected";  // "connected" while its redirection runs

  nlohmann::json toJson() const;
  // Nothing when a field is missing or of the wrong type.
  static std::optional<ProxyConfiguration> fromJson(const nlohmann::json& value);
};

// Framing on a connected, blocking stream socket. Each call waits at most `timeoutMs`.
bool writeControlMessage(int descriptor, const nlohmann::json& message, int fdToPass = -1);
// Nothing on a short, oversized or non-JSON-object message, or on time-out.
std::optional<nlohmann::json> readControlMessage(int descriptor, int timeoutMs,
                                                 int* receivedFd = nullptr);

// A client call: connects to `socketPath`, sends `request`, returns the reply object; on
// failure an {"ok": false, "error": ...} object of its own. `receivedFd`, when given, gets
// a passed descriptor or -1.
nlohmann::json callControlSocket(const std::string& socketPath, const nlohmann::json& request,
                                 int* receivedFd = nullptr, int timeoutMs = 30000);

// Whether a reply says "ok": true.
bool replyOk(const nlohmann::json& reply);
// A reply's "error" text, or `fallback`.
std::string replyError(const nlohmann::json& reply, const std::string& fallback);

// A TCP socket of `family` (4 or 6) that the service marked so the redirection passes it
// by; -1 when the service is not there or refuses.
int requestExemptSocket(const std::string& socketPath, int family);

// The outcome of asking the service for a marked socket without blocking.
struct ExemptSocketResult {
  enum class Outcome {
    marked,         // `fd` is the marked socket (the receiver owns it)
    serviceAbsent,  // nothing listens on the control socket (no file, or refused)
    refused,        // the service answered {"ok": false}: this user may not have one
    failed          // the service is there but did not answer in time, or answered wrongly
  };
  Outcome outcome = Outcome::failed;
  int fd = -1;
};

// requestExemptSocket on `executor` without blocking its thread: connects, asks and reads
// the reply asynchronously, giving up after `timeout`. `done` is called exactly once, on
// `executor`.
void requestExemptSocketAsync(asio::any_io_executor executor, const std::string& socketPath,
                              int family, std::chrono::milliseconds timeout,
                              std::function<void(ExemptSocketResult)> done);

}  // namespace kestrune

#endif  // KESTRUNE_EXTENSION_CONTROL_PROTOCOL_H_
