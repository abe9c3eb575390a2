#include "proxy/upstream_connector.h"

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "extension/control_protocol.h"
#include "proxy/corporate_proxy.h"
#include "proxy/tls_contexts.h"

namespace kestrune {

using asio::ip::tcp;

// What an attempt in progress is waiting on, so that abandoning it can cancel that. Used
// on the attempt's loop only; the pointers are set while the coroutine's objects live.
struct UpstreamProgress {
  bool cancelled = false;
  tcp::resolver* resolver = nullptr;
  tcp::socket* socket = nullptr;
  std::shared_ptr<TlsChannel> channel;

  void cancel() {
    cancelled = true;
    if (resolver)
      resolver->cancel();
    std::error_code ignored;
    if (socket)
      socket->close(ignored);
    if (channel)
      channel->abort();
  }
};

namespace {

// Upper bound for the corporate proxy's answer to our CONNECT.
constexpr size_t kMaxProxyReplyBytes = 16 * 1024;

// True for "HTTP/1.x 2xx ..." status lines.
bool isSuccessStatusLine(std::string_view head) {
  size_t space = head.find(' ');
  if (head.substr(0, 5) != "HTTP/" || space == std::string_view::npos || head.size() < space + 4) {
    return false;
  }
  std::string_view code = head.substr(space + 1, 3);
  return code[0] == '2' && std::isdigit(static_cast<unsigned char>(code[1])) &&
         std::isdigit(static_cast<unsigned char>(code[2])) &&
         (head.size() == space + 4 || head[space + 4] == ' ' || head[space + 4] == '\r');
}

// The addresses of recent upstream targets, so that a fresh connection skips the resolver
// (a getaddrinfo on the resolver's own thread) and tries first the address that worked last
// time. Entries live kLifetime; a failed connection drops its entry. Shared by every loop.
class AddressCache {
 public:
  static constexpr std::chrono::seconds kLifetime{30};
  static constexpr size_t kLimit = 256;

  std::vector<tcp::endpoint> find(const std::string& key) {
    std::lock_guard guard(lock);
    auto found = entries.find(key);
    if (found == entries.end() || found->second.expires <= std::chrono::steady_clock::now()) {
      return {};
    }
    return found->second.endpoints;
  }

  // `endpoints` in the order to try, the one that worked first.
  void put(const std::string& key, std::vector<tcp::endpoint> endpoints,
           const tcp::endpoint& worked, bool fresh) {
    auto first = std::find(endpoints.begin(), endpoints.end(), worked);
    if (first != endpoints.end()) {
      std::rotate(endpoints.begin(), first, first + 1);
    }
    std::lock_guard guard(lock);
    auto found = entries.find(key);
    if (found == entries.end()) {
      if (!fresh) {
        return;  // dropped meanwhile
      }
      if (entries.size() >= kLimit) {
        entries.erase(entries.begin());
      }
      found = entries.emplace(key, Entry{}).first;
      found->second.expires = std::chrono::steady_clock::now() + kLifetime;
    } else if (fresh) {
      found->second.expires = std::chrono::steady_clock::now() + kLifetime;
    }
    found->second.endpoints = std::move(endpoints);
  }

  void drop(const std::string& key) {
    std::lock_guard guard(lock);
    entries.erase(key);
  }

 private:
  struct Entry {
    std::vector<tcp::endpoint> endpoints;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex lock;
  std::map<std::string, Entry> entries;
};

AddressCache& addressCache() {
  static AddressCache* cache = new AddressCache;  // used by loops until the process ends
  return *cache;
}

// At -O2, GCC 12 reports -Wmismatched-new-delete at the end of these coroutines: after
// inlining Asio's frame allocation it cannot pair the promise type's class operator new
// with its own sized operator delete (awaitable_frame_base declares both, and both go
// through Asio's per-thread frame recycling). The pair is matched and ASan finds nothing;
// it is a false positive of GCC's coroutine lowering, so it is silenced for the coroutines
// of this file only, not for the project.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Asks an HTTP proxy to open a tunnel to host:port.
asio::awaitable<bool> openTunnel(tcp::socket& socket, const std::string& host, int port) {
  std::error_code error;
  std::string authority = host.find(':') != std::string::npos
                              ? "[" + host + "]:" + std::to_string(port)
                              : host + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return false;

  asio::streambuf reply(kMaxProxyReplyBytes);
  size_t headLength = co_await asio::async_read_until(
      socket, reply, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return false;
  std::string_view head(static_cast<const char*>(reply.data().data()), headLength);
  // Anything the proxy sent past its header block would be taken for the server's
  // handshake; a well-behaved proxy sends nothing before we speak.
  co_return isSuccessStatusLine(head) && reply.size() == headLength;
}

// How long an upstream connection waits for the transparent-interception service to hand
// over a marked socket.
constexpr std::chrono::milliseconds kExemptSocketTimeout{3000};

// The service's marked socket, asked for on the loop without blocking it.
asio::awaitable<ExemptSocketResult> exemptSocket(int family) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ExemptSocketResult)>(
      [executor, family](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        requestExemptSocketAsync(executor, kDefaultControlSocket, family, kExemptSocketTimeout,
                                 [shared](ExemptSocketResult result) { (*shared)(result); });
      },
      asio::use_awaitable);
}

// Where the transparent-interception service runs, upstream sockets come from it, marked
// so that its redirection lets them pass (otherwise they would be steered straight back
// into the service). Elsewhere, where it is not running (its redirection goes with it), or
// where it refuses this user (whose traffic its redirection then steers to the proxy that
// started it), they are ordinary sockets. A service that is there but does not answer in
// time fails the connection: an ordinary socket might loop back into it. False then.
asio::awaitable<bool> openUpstreamSocket(tcp::socket& socket, const tcp& protocol,
                                         std::error_code& error) {
  std::error_code ignored;
  if (std::filesystem::exists(kDefaultControlSocket, ignored)) {
    ExemptSocketResult exempt = co_await exemptSocket(protocol == tcp::v4() ? 4 : 6);
    if (exempt.outcome == ExemptSocketResult::Outcome::marked) {
      socket.assign(protocol, exempt.fd, error);
      if (error)
        ::close(exempt.fd);
      co_return true;
    }
    if (exempt.outcome == ExemptSocketResult::Outcome::failed) {
      error = asio::error::timed_out;
      co_return false;
    }
  }
  socket.open(protocol, error);
  co_return true;
}

// Sets a pointer of the progress record for as long as the object it points at lives.
template <typename T>
class Watched {
 public:
  Watched(T*& slot, T* object) : slot(slot) { slot = object; }
  ~Watched() { slot = nullptr; }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  T*& slot;
};

#ifdef KESTRUNE_TESTING_HOOKS
// KESTRUNE_TEST_UPSTREAM_ADDRESS, "<address>:<port>": where a test build connects instead
// of the real host.
std::optional<std::pair<std::string, int>> testUpstreamAddress() {
  const char* value = std::getenv("KESTRUNE_TEST_UPSTREAM_ADDRESS");
  if (!value || !*value)
    return std::nullopt;
  std::string text(value);
  size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    return std::nullopt;
  return std::make_pair(text.substr(0, colon), std::atoi(text.c_str() + colon + 1));
}
#endif

// True when one of `endpoints` is this proxy's own listener, 127.0.0.1:`ownPort`.
bool reachesOwnListener(const tcp::resolver::results_type& endpoints, int ownPort) {
  for (const auto& entry : endpoints) {
    tcp::endpoint endpoint = entry.endpoint();
    if (CorporateProxy::isOwnListener(endpoint.address().to_string(), endpoint.port(), ownPort))
      return true;
  }
  return false;
}

asio::awaitable<std::shared_ptr<TlsChannel>> connect(std::string host, int port,
                                                     std::shared_ptr<asio::ssl::context> context,
                                                     int ownPort,
                                                     std::shared_ptr<UpstreamProgress> progress) {
  if (port < 1 || port > 65535 || !context || progress->cancelled)
    co_return nullptr;

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<CorporateProxy::Config> proxy = CorporateProxy::detect();
  if (proxy && (proxy->port < 0 || proxy->port > 65535))
    co_return nullptr;

  std::error_code error;
  tcp::resolver resolver(executor);
  Watched<tcp::resolver> watchResolver(progress->resolver, &resolver);
  tcp::resolver::results_type results;
  if (proxy) {
    results = co_await resolver.async_resolve(proxy->host, std::to_string(proxy->port),
                                              asio::redirect_error(asio::use_awaitable, error));
    if (error || progress->cancelled)
      co_return nullptr;
    if (reachesOwnListener(results, ownPort)) {
      proxy.reset();  // our own listener: go straight to the host
      results = {};
    }
  }
  std::string targetHost = proxy ? proxy->host : host;
  int targetPort = proxy ? proxy->port : port;
#ifdef KESTRUNE_TESTING_HOOKS
  // Test builds may send every direct connection to a stand-in for the real hosts; the
  // TLS name and verification stay those of `host`.
  if (std::optional<std::pair<std::string, int>> standIn = testUpstreamAddress();
      standIn && !proxy) {
    targetHost = standIn->first;
    targetPort = standIn->second;
  }
#endif
  const std::string addressKey = targetHost + ":" + std::to_string(targetPort);
  std::vector<tcp::endpoint> endpoints = addressCache().find(addressKey);
  const bool resolved = endpoints.empty();
  if (resolved) {
    if (results.empty()) {
      results = co_await resolver.async_resolve(targetHost, std::to_string(targetPort),
                                                asio::redirect_error(asio::use_awaitable, error));
      if (error || progress->cancelled)
        co_return nullptr;
    }
    for (const auto& entry : results) {
      endpoints.push_back(entry.endpoint());
    }
  }

  tcp::socket socket(executor);
  Watched<tcp::socket> watchSocket(progress->socket, &socket);
  tcp::endpoint worked;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (progress->cancelled)
      break;
    socket.close(error);
    if (!co_await openUpstreamSocket(socket, endpoint.protocol(), error))
      break;
    if (error || progress->cancelled)
      continue;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
      worked = endpoint;
      break;
    }
  }
  if (progress->cancelled)
    co_return nullptr;
  if (error || !socket.is_open()) {
    addressCache().drop(addressKey);
    co_return nullptr;
  }
  addressCache().put(addressKey, std::move(endpoints), worked, resolved);
  socket.set_option(tcp::no_delay(true), error);

  if (proxy && (!co_await openTunnel(socket, host, port) || progress->cancelled))
    co_return nullptr;

  // The context must live as long as the stream; the channel keeps it.
  auto channel = std::make_shared<TlsChannel>(std::move(socket), context);
  progress->channel = channel;
  if (!configureClientStream(channel->stream().native_handle(), host, port)) {
    progress->channel.reset();
    co_return nullptr;
  }
  co_await channel->stream().async_handshake(asio::ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, error));
  progress->channel.reset();
  if (error || progress->cancelled) {
    channel->abort();
    co_return nullptr;
  }
  co_return channel;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

void connectToUpstreamHost(asio::any_io_executor executor, const std::string& host, int port,
                           std::shared_ptr<asio::ssl::context> context, int ownPort,
                           std::shared_ptr<UpstreamProgress> progress,
                           std::function<void(std::shared_ptr<TlsChannel>)> done) {
  if (!progress)
    progress = std::make_shared<UpstreamProgress>();
  asio::co_spawn(
      executor, connect(host, port, std::move(context), ownPort, std::move(progress)),
      [done = std::move(done)](std::exception_ptr failure, std::shared_ptr<TlsChannel> channel) {
        done(failure ? nullptr : std::move(channel));
      });
}

std::shared_ptr<UpstreamAttempt> UpstreamAttempt::start(asio::any_io_executor executor,
                                                        const std::string& host, int port,
                                                        std::shared_ptr<asio::ssl::context> context,
                                                        int ownPort) {
  auto attempt = std::make_shared<UpstreamAttempt>();
  attempt->progress = std::make_shared<UpstreamProgress>();
  connectToUpstreamHost(
      std::move(executor), host, port, std::move(context), ownPort, attempt->progress,
      [attempt](std::shared_ptr<TlsChannel> channel) { attempt->finish(std::move(channel)); });
  return attempt;
}

void UpstreamAttempt::finish(std::shared_ptr<TlsChannel> channel) {
  finished = true;
  if (abandoned) {
    if (channel)
      channel->abort();
    return;
  }
  if (waiting) {
    Completion done = std::move(waiting);
    waiting = nullptr;
    done(std::move(channel));
    return;
  }
  result = std::move(channel);
}

void UpstreamAttempt::whenDone(Completion done) {
  if (!finished) {
    waiting = std::move(done);
    return;
  }
  done(std::move(result));
}

void UpstreamAttempt::abandon() {
  if (!finished && !abandoned)
    progress->cancel();
  abandoned = true;
  waiting = nullptr;
  if (result) {
    result->abort();
    result.reset();
  }
}

}  // namespace kestrune
