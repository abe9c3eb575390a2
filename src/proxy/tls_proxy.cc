/*
 * Binds a loopback listener on one loop of the group and accepts there, placing each new socket on
 * the next loop and starting a ConnectHandler on it with the shared ProxyServices. The constructor
 * builds those services once and wraps the request callback so every logged request bumps the
 * activity count; start() rebuilds them with the bound port before accepting begins. Accepted
 * connections and logged requests both feed the count that IdleMemoryRelease watches.
 */
#include "proxy/tls_proxy.h"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "proxy/connect_handler.h"
#include "proxy/idle_memory_release.h"
#include "proxy/server_context_cache.h"
#include "proxy/tls_contexts.h"

namespace kestrune {

// The acceptor and its accept loop. Owned by its pending accept operation, so it lives
// exactly as long as the loop keeps accepting.
class ListeningSocket : public std::enable_shared_from_this<ListeningSocket> {
 public:
  ListeningSocket(asio::ip::tcp::acceptor acceptor, EventLoopGroup& loops,
                  std::shared_ptr<const ProxyServices> services,
                  std::shared_ptr<ProxyActivity> activity)
      : acceptor(std::move(acceptor)),
        retryTimer(this->acceptor.get_executor()),
        loops(loops),
        services(std::move(services)),
        activity(std::move(activity)) {}

  // Posted so that the first accept, like every later handler, runs on the acceptor's loop.
  void begin() {
    asio::post(acceptor.get_executor(), [self = shared_from_this()] { self->acceptNext(); });
  }

  void acceptNext() {
    // Each accepted socket is created on loops.next(), spreading connections across the group
    // while the acceptor stays on its own loop.
    acceptor.async_accept(loops.next(), [self = shared_from_this()](std::error_code error,
                                                                    asio::ip::tcp::socket socket) {
      // After close() the pending accept completes with an error; returning here on the closed
      // acceptor ends the loop, and no handler keeps the listener alive any more.
      if (!self->acceptor.is_open()) {
        return;
      }
      if (!error) {
        self->activity->fetch_add(1, std::memory_order_relaxed);
        std::error_code ignored;
        socket.set_option(asio::socket_base::reuse_address(true), ignored);
        // Handshake flights and relayed pieces are small writes that must not wait for the
        // peer's delayed acknowledgement.
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        // Hand the connection to the loop its socket is bound to.
        auto& loop = static_cast<asio::io_context&>(socket.get_executor().context());
        // The handler is built on the socket's own loop, with a poster for that loop, so each
        // connection's work stays on one thread.
        asio::post(socket.get_executor(), [socket = std::move(socket), services = self->services,
                                           poster = self->loops.posterFor(loop)]() mutable {
          std::make_shared<ConnectHandler>(std::move(socket), services, std::move(poster))->start();
        });
        self->acceptNext();
        return;
      }
      // Out of descriptors or a similar passing condition: pause instead of spinning.
      self->retryTimer.expires_after(std::chrono::milliseconds(100));
      // A cancelled wait still checks the acceptor, so close() during a pause ends the loop
      // without another accept.
      self->retryTimer.async_wait([self](std::error_code) {
        if (self->acceptor.is_open()) {
          self->acceptNext();
        }
      });
    });
  }

  void close() {
    // Closing runs on the acceptor's loop, in order with its handlers, rather than on the caller's
    // thread.
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      std::error_code ignored;
      self->acceptor.close(ignored);
      self->retryTimer.cancel();
    });
  }

 private:
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  EventLoopGroup& loops;
  std::shared_ptr<const ProxyServices> services;
  std::shared_ptr<ProxyActivity> activity;
};

void ListeningChannel::close() {
  // The channel holds the listener weakly: once its accept loop has ended there is nothing left to
  // close.
  if (std::shared_ptr<ListeningSocket> listening = socket.lock()) {
    listening->close();
  }
}

TLSProxy::TLSProxy(std::shared_ptr<CertificateAuthority> ca,
                   std::shared_ptr<const InjectionFilter> filter, int port,
                   RequestCallback onRequest, size_t maxRequestBodyBytes)
    : TLSProxy(std::move(ca), std::move(filter), port, std::move(onRequest),
               Limits{maxRequestBodyBytes}) {}

TLSProxy::TLSProxy(std::shared_ptr<CertificateAuthority> ca,
                   std::shared_ptr<const InjectionFilter> filter, int port,
                   RequestCallback onRequest, Limits limits)
    : listenPort(port) {
  // Every inspected or refused request counts as traffic (see IdleMemoryRelease).
  RequestCallback counted = [activity = activity,
                             onRequest = std::move(onRequest)](const RequestLog& record) {
    activity->fetch_add(1, std::memory_order_relaxed);
    if (onRequest) {
      onRequest(record);
    }
  };
  ProxyServices shared;
  shared.ca = std::move(ca);
  shared.filter = std::move(filter);
  shared.onRequest = std::move(counted);
  shared.serverContexts = std::make_shared<ServerContextCache>();
  // Trust roots load on their own thread; connections wait on the shared future only when they
  // need an upstream context.
  shared.upstreamContext = std::async(std::launch::async, makeClientContext).share();
  shared.counters = std::make_shared<ConnectionCounters>();
  // Past the ceiling the filter's offsets (and the memory a few such bodies take) stop
  // being sane; a setting above it means the ceiling.
  shared.maxRequestBodyBytes =
      limits.maxRequestBodyBytes == 0
          ? ProxyServices::kMaxRequestBodyBytesCeiling
          : std::min(limits.maxRequestBodyBytes, ProxyServices::kMaxRequestBodyBytesCeiling);
  shared.clientHandshakeTimeout = limits.clientHandshakeTimeout;
  shared.requestHeadTimeout = limits.requestHeadTimeout;
  shared.clientIdleTimeout = limits.clientIdleTimeout;
  shared.upstreamIdleTimeout = limits.upstreamIdleTimeout;
  shared.scanSystemPrompts = limits.scanSystemPrompts;
  shared.suffixes = std::move(limits.suffixes);
  // At least two scan workers, even where hardware_concurrency reports 0 or 1.
  scanPool = std::make_unique<WorkerPool>(std::max(2u, std::thread::hardware_concurrency()));
  shared.scanPool = scanPool.get();
  shared.endpointConnections = endpointCount;
  services = std::make_shared<const ProxyServices>(std::move(shared));
}

TLSProxy::~TLSProxy() {
  shutdown();
}

StartResult TLSProxy::start() {
  StartResult result;
  asio::ip::tcp::acceptor acceptor(loops.next());
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                   static_cast<asio::ip::port_type>(listenPort));
  std::error_code error;
  // Checked before open so an out-of-range port fails with invalid_argument through the same error
  // path as bind.
  if (listenPort < 0 || listenPort > 65535) {
    error = std::make_error_code(std::errc::invalid_argument);
  }
  if (!error)
    acceptor.open(endpoint.protocol(), error);
  if (!error)
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error)
    acceptor.bind(endpoint, error);
  if (!error)
    acceptor.listen(256, error);
  if (error) {
    result.error = error;
    result.errorDescription = "bind 127.0.0.1:" + std::to_string(listenPort) + ": " +
                              error.message() + " (errno " + std::to_string(error.value()) + ")";
    return result;
  }
  // The port actually bound, which differs from listenPort when that is 0 and the system chose
  // one.
  int bound = acceptor.local_endpoint(error).port();
  // Connections learn the bound port, so that they recognise the listener as a corporate
  // proxy (see connectToUpstreamHost).
  ProxyServices withPort = *services;
  // ProxyServices is shared as const, so a copy with the port replaces it; the listener below is
  // built with the copy, before any connection exists.
  withPort.listeningPort = bound;
  services = std::make_shared<const ProxyServices>(std::move(withPort));
  asio::io_context& listeningLoop =
      static_cast<asio::io_context&>(acceptor.get_executor().context());
  auto listening =
      std::make_shared<ListeningSocket>(std::move(acceptor), loops, services, activity);
  result.channel = std::make_shared<ListeningChannel>(listening, bound);
  listening->begin();
  // The releaser runs on the listening loop and reads the same counter that the acceptor and
  // request callback increment.
  IdleMemoryRelease::start(listeningLoop, activity);
  return result;
}

void TLSProxy::shutdown() {
  // The destructor calls this too, so the loops stop even when the owner never calls shutdown.
  loops.shutdownGracefully();
}

}  // namespace kestrune
