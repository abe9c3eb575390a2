#ifndef KESTRUNE_PROXY_PROXY_SERVICES_H_
#define KESTRUNE_PROXY_PROXY_SERVICES_H_

#include <asio/ssl/context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>

#include "proxy/request_log.h"

namespace kestrune {

class WorkerPool;

class CertificateAuthority;
class InjectionFilter;
class ServerContextCache;
class SuffixDetector;

// The intercepted tunnels one proxy has opened, by where they came from. Counted on the
// event-loop threads, read from any thread.
struct ConnectionCounters {
  // CONNECTs from the transparent service (it connects from kTunnelSourceAddress).
  std::atomic<uint64_t> transparentService{0};
  // CONNECTs from every other client: programs that follow the desktop proxy settings or
  // were given the proxy in their environment.
  std::atomic<uint64_t> proxyClients{0};
};

// What every connection of one proxy shares; fixed for the life of the proxy. The
// certificate authority and the filter are safe to use from several threads at once.
struct ProxyServices {
  std::shared_ptr<CertificateAuthority> ca;
  std::shared_ptr<const InjectionFilter> filter;
  // Besides the filter's patterns, request bodies are searched for adversarial suffixes with
  // this (suffix_detector.h); nothing: they are not.
  std::shared_ptr<const SuffixDetector> suffixes;
  RequestCallback onRequest;
  // Server contexts per host, reused across connections.
  std::shared_ptr<ServerContextCache> serverContexts;
  // One client context for every upstream connection of this proxy: the trust roots are
  // loaded once, when protection starts (a changed system bundle applies from the next start),
  // on a thread of their own so that the listener does not wait for them; the first upstream
  // connection waits if they are not loaded yet. Holds nullptr when they cannot be loaded.
  std::shared_future<std::shared_ptr<asio::ssl::context>> upstreamContext;
  // The largest request body the proxy holds for inspection, before and after undoing its
  // content codings; larger ones are refused with 413 and never forwarded. Never more than
  // kMaxRequestBodyBytesCeiling.
  size_t maxRequestBodyBytes = kDefaultMaxRequestBodyBytes;
  // How long a client may take over its TLS handshake, and over a request head (timed
  // from the head's first byte, and for the CONNECT line from the connection's start).
  std::chrono::milliseconds clientHandshakeTimeout = kDefaultClientHandshakeTimeout;
  std::chrono::milliseconds requestHeadTimeout = kDefaultRequestHeadTimeout;
  // How long an intercepted connection may stay idle: no request in flight (every forwarded
  // request has had its whole response, none is being scanned) and no byte either way. After
  // upstreamIdleTimeout its upstream connection is closed (the next request opens a new one);
  // after clientIdleTimeout the client connection is closed too. A request in flight is never
  // timed: a response may stream, or stay silent, for as long as the host keeps it open.
  std::chrono::milliseconds clientIdleTimeout = kDefaultClientIdleTimeout;
  std::chrono::milliseconds upstreamIdleTimeout = kDefaultUpstreamIdleTimeout;
  // False: the system prompts of JSON bodies are forwarded unscanned (BodyScanOptions).
  bool scanSystemPrompts = true;
  // Where bodies of kPooledScanBytes or more are scanned, off the event loops (not owned:
  // the proxy keeps it, and stops it before its loops go). Nothing: scanned on the loop.
  WorkerPool* scanPool = nullptr;
  static constexpr size_t kPooledScanBytes = 256 * 1024;
  // The port the listener is bound to, once it is (0 before).
  int listeningPort = 0;
  // Connections taken in by the base-URL endpoint since the proxy was made.
  std::shared_ptr<std::atomic<uint64_t>> endpointConnections = nullptr;
  // Never null once the proxy is built.
  std::shared_ptr<ConnectionCounters> counters;

  static constexpr size_t kDefaultMaxRequestBodyBytes = 32 * 1024 * 1024;
  static constexpr size_t kMaxRequestBodyBytesCeiling = 256 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kDefaultClientHandshakeTimeout{10'000};
  static constexpr std::chrono::milliseconds kDefaultRequestHeadTimeout{30'000};
  static constexpr std::chrono::milliseconds kDefaultClientIdleTimeout{300'000};
  static constexpr std::chrono::milliseconds kDefaultUpstreamIdleTimeout{60'000};
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_PROXY_SERVICES_H_
