#ifndef KESTRUNE_PROXY_TLS_PROXY_H_
#define KESTRUNE_PROXY_TLS_PROXY_H_

#include <memory>
#include <string>
#include <system_error>

#include "platform/worker_pool.h"
#include "proxy/event_loop_group.h"
#include "proxy/idle_memory_release.h"
#include "proxy/proxy_services.h"

namespace kestrune {

class ListeningSocket;

// The listening side of a started proxy. Closing it stops accepting; connections already
// accepted carry on until the proxy's group shuts down. Safe to use from any thread and to
// outlive the proxy.
class ListeningChannel {
 public:
  explicit ListeningChannel(std::weak_ptr<ListeningSocket> socket, int port)
      : socket(std::move(socket)), boundPort(port) {}

  // The port actually bound (useful when the proxy was asked for port 0).
  int port() const { return boundPort; }

  void close();

 private:
  std::weak_ptr<ListeningSocket> socket;
  int boundPort;
};

// What start() gives back: the listening channel, or the bind error with its description.
struct StartResult {
  std::shared_ptr<ListeningChannel> channel;
  std::error_code error;
  std::string errorDescription;  // e.g. "bind 127.0.0.1:8484: Address already in use"

  explicit operator bool() const { return channel != nullptr; }
};

// The local intercepting proxy: listens on 127.0.0.1 only and hands every accepted
// connection to a ConnectHandler on one of its event-loop threads (one per processor core).
// Once started, it gives freed memory back to the system whenever its traffic pauses (see
// IdleMemoryRelease). One instance per start of protection; it is not restarted.
class TLSProxy {
 public:
  // Bounds and time limits of every connection (see ProxyServices), and the optional
  // adversarial-suffix stage of its scans.
  struct Limits {
    size_t maxRequestBodyBytes = ProxyServices::kDefaultMaxRequestBodyBytes;
    std::chrono::milliseconds clientHandshakeTimeout =
        ProxyServices::kDefaultClientHandshakeTimeout;
    std::chrono::milliseconds requestHeadTimeout = ProxyServices::kDefaultRequestHeadTimeout;
    std::chrono::milliseconds clientIdleTimeout = ProxyServices::kDefaultClientIdleTimeout;
    std::chrono::milliseconds upstreamIdleTimeout = ProxyServices::kDefaultUpstreamIdleTimeout;
    // False spares the system prompts of JSON bodies from the scan (BodyScanOptions).
    bool scanSystemPrompts = true;
    std::shared_ptr<const SuffixDetector> suffixes = nullptr;
  };

  // `maxRequestBodyBytes` bounds the request bodies held for inspection; a value over
  // ProxyServices::kMaxRequestBodyBytesCeiling (or 0) means the ceiling.
  TLSProxy(std::shared_ptr<CertificateAuthority> ca, std::shared_ptr<const InjectionFilter> filter,
           int port, RequestCallback onRequest,
           size_t maxRequestBodyBytes = ProxyServices::kDefaultMaxRequestBodyBytes);
  TLSProxy(std::shared_ptr<CertificateAuthority> ca, std::shared_ptr<const InjectionFilter> filter,
           int port, RequestCallback onRequest, Limits limits);
  ~TLSProxy();

  TLSProxy(const TLSProxy&) = delete;
  TLSProxy& operator=(const TLSProxy&) = delete;

  // Binds 127.0.0.1:port (SO_REUSEADDR, backlog 256) and starts accepting. Blocks only for
  // the bind itself. A bind failure comes back unchanged, with nothing listening.
  StartResult start();

  // Shuts the group down: every connection its threads still serve is closed. It does not
  // close the listening channel; close that first. Must not be called from a loop thread.
  void shutdown();

  int port() const { return listenPort; }
  // The body limit in force, after the ceiling was applied.
  size_t maxRequestBodyBytes() const { return services->maxRequestBodyBytes; }
  bool scanSystemPrompts() const { return services->scanSystemPrompts; }
  EventLoopGroup& group() { return loops; }
  // The tunnels this proxy has opened so far, by origin.
  const ConnectionCounters& counters() const { return *services->counters; }

  // Connections the base-URL endpoint (see endpoint_routes.h) has taken in since this proxy
  // was made; requests that came in that way are reported with RequestLog::throughEndpoint.
  // Safe from any thread.
  uint64_t endpointConnections() const { return endpointCount->load(std::memory_order_relaxed); }

 private:
  EventLoopGroup loops;
  std::shared_ptr<ProxyActivity> activity = std::make_shared<ProxyActivity>(0);
  std::shared_ptr<std::atomic<uint64_t>> endpointCount = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<const ProxyServices> services;
  int listenPort;
  // Scans large bodies off the loops; destroyed (running scans finished) before the loops.
  std::unique_ptr<WorkerPool> scanPool;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_TLS_PROXY_H_
