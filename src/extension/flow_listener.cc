/*
 * Accepts the loopback connections that the nat rules redirect here, recovers each one's original
 * destination, peeks at the TLS ClientHello for a server name without consuming any bytes, and
 * offers the socket to the provider with a text description. All listener data lives in a shared
 * State that every pending handler holds, so callbacks may outlive the FlowListener object; stop
 * sets a flag and closes the acceptors. Each accepted connection gets a PendingFlow with a
 * deadline timer and a retry timer. Whichever of deadline, end of peeking or scan result comes
 * first calls dispatch, which the dispatched flag limits to one run. Flows the provider declines
 * go to relayDirect, which opens a marked upstream socket and hands both sockets to a DirectRelay.
 */
#include "extension/flow_listener.h"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <vector>

#include "extension/client_hello.h"

namespace kestrune {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How long to wait between peeks while a ClientHello is still incomplete. A peeked socket
// stays readable, so waiting for readability alone would spin.
constexpr std::chrono::milliseconds kPeekInterval(5);
// Room for the largest ClientHello we accept spread over small records.
constexpr size_t kMaxPeek = kMaxClientHelloSize + 2048;
// Size of each direction's buffer in DirectRelay; one read of up to this many bytes is in flight
// per direction and is written out in full before the next read starts.
constexpr size_t kRelayChunk = 65536;

// A declined flow and its connection to the original destination, copied both ways; each
// side's end of stream half-closes the other. Both close when both directions are done.
struct DirectRelay : std::enable_shared_from_this<DirectRelay> {
  // Takes ownership of both sockets; the relay must be held by a shared_ptr before start, since
  // copy calls shared_from_this.
  DirectRelay(tcp::socket flow, tcp::socket upstream)
      : flow(std::move(flow)), upstream(std::move(upstream)) {}

  // Starts both directions at once; each pending handler holds a reference, so the relay lives
  // until both directions have stopped.
  void start() {
    // Each chunk goes on as it comes (no Nagle delay on small handshake records).
    std::error_code ignored;
    flow.set_option(tcp::no_delay(true), ignored);
    upstream.set_option(tcp::no_delay(true), ignored);
    copy(flow, upstream, toUpstream);
    copy(upstream, flow, toFlow);
  }

  // Reads into this direction's buffer, writes everything read to the other socket, then calls
  // itself again. The captured socket and buffer references stay valid because self keeps the
  // relay alive. On a read of zero bytes, end of stream half-closes `to` so the other direction
  // can still finish; any other error closes both sockets.
  void copy(tcp::socket& from, tcp::socket& to, std::vector<char>& buffer) {
    from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                                   std::error_code error, size_t read) {
      if (read == 0) {
        std::error_code ignored;
        if (error == asio::error::eof) {
          // Forwards the end of stream to the peer while the opposite direction keeps running.
          to.shutdown(tcp::socket::shutdown_send, ignored);
        } else {
          self->abort();
        }
        return;
      }
      asio::async_write(to, asio::buffer(buffer.data(), read),
                        [self, &from, &to, &buffer](std::error_code error, size_t) {
                          if (error) {
                            self->abort();
                            return;
                          }
                          self->copy(from, to, buffer);
                        });
    });
  }

  // Closing both sockets makes the other direction's pending operation complete with an error, so
  // its handlers return and release their references too.
  void abort() {
    std::error_code ignored;
    flow.close(ignored);
    upstream.close(ignored);
  }

  tcp::socket flow;
  tcp::socket upstream;
  // Separate buffers per direction, because both reads can be pending at the same time.
  std::vector<char> toUpstream = std::vector<char>(kRelayChunk);
  std::vector<char> toFlow = std::vector<char>(kRelayChunk);
};

}  // namespace

// True only when setsockopt accepted the mark on this descriptor.
bool markSocket(int descriptor, uint32_t mark) {
  return ::setsockopt(descriptor, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

// Picks the IPv6 or IPv4 netfilter option by the family of the accepted socket's local end,
// because a redirected connection arrives on the listener of its own family. The kernel's sockaddr
// is then copied byte for byte into an asio endpoint, with the port converted from network order.
// Nothing is returned when the local endpoint cannot be read, getsockopt fails or the family is
// neither one.
std::optional<tcp::endpoint> originalDestination(tcp::socket& socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int descriptor = socket.native_handle();
  std::error_code error;
  tcp::endpoint local = socket.local_endpoint(error);
  if (error)
    return std::nullopt;
  int result = local.address().is_v6()
                   ? ::getsockopt(descriptor, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &address, &length)
                   : ::getsockopt(descriptor, SOL_IP, SO_ORIGINAL_DST, &address, &length);
  if (result != 0)
    return std::nullopt;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
    return tcp::endpoint(asio::ip::address_v4(bytes), ntohs(v4->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
    // The scope id is kept so a link-local destination stays tied to its interface.
    return tcp::endpoint(asio::ip::address_v6(bytes, v6->sin6_scope_id), ntohs(v6->sin6_port));
  }
  return std::nullopt;
}

std::string flowDescription(const tcp::endpoint& destination,
                            const std::optional<std::string>& serverName) {
  std::string text = "TCP remote=";
  if (destination.address().is_v6()) {
    text += "[" + destination.address().to_string() + "]";
  } else {
    text += destination.address().to_string();
  }
  text += ":" + std::to_string(destination.port());
  if (serverName) {
    text += " hostname=" + *serverName;
  }
  return text;
}

struct FlowListener::State : std::enable_shared_from_this<FlowListener::State> {
  State(asio::io_context& context, TransparentProxyProvider& provider, Options options)
      : context(context), provider(provider), options(options) {}

  // Re-arms after every completion. It stops once the listener is stopped or the acceptor is
  // closed (operation_aborted). Any other accept error skips that connection and keeps accepting.
  // The acceptor reference points into State, which self keeps alive.
  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept(
        [self = shared_from_this(), &acceptor](std::error_code error, tcp::socket socket) {
          if (self->stopped || error == asio::error::operation_aborted)
            return;
          if (!error) {
            self->handleAccepted(std::move(socket));
          }
          self->accept(acceptor);
        });
  }

  void handleAccepted(tcp::socket socket) {
    std::optional<tcp::endpoint> destination = lookup(socket);
    std::error_code error;
    tcp::endpoint local = socket.local_endpoint(error);
    // Not redirected, or redirected to ourselves: nothing to relay to.
    if (!destination || error || *destination == local) {
      // Returning drops the socket, which closes the connection.
      return;
    }
    auto flow = std::make_shared<PendingFlow>(std::move(socket), *destination);
    // Bound the whole wait, including for a client that never speaks.
    flow->deadline.expires_after(options.helloWait);
    // If the deadline fires first, it cancels the pending readability wait and dispatches without
    // a name. A cancelled timer (error set) means dispatch already ran.
    flow->deadline.async_wait([self = shared_from_this(), flow](std::error_code error) {
      if (error || flow->dispatched)
        return;
      std::error_code ignored;
      flow->socket.cancel(ignored);
      self->dispatch(flow, std::nullopt);
    });
    peek(flow);
  }

  // The timers are built from this->socket, which is already initialised because socket is
  // declared before them; changing the member order would break this.
  struct PendingFlow {
    PendingFlow(tcp::socket socket, tcp::endpoint destination)
        : socket(std::move(socket)),
          destination(destination),
          deadline(this->socket.get_executor()),
          retry(this->socket.get_executor()) {}
    tcp::socket socket;
    tcp::endpoint destination;
    asio::steady_timer deadline;
    asio::steady_timer retry;
    bool dispatched = false;
    std::vector<uint8_t> peeked = std::vector<uint8_t>(kMaxPeek);
  };

  // Waits for readability, then MSG_PEEK copies whatever is queued so far from the very start of
  // the stream without removing it, so whoever takes the socket later still reads the whole
  // ClientHello. Each pass peeks again from byte zero and rescans the whole prefix.
  void peek(std::shared_ptr<PendingFlow> flow) {
    flow->socket.async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), flow](std::error_code error) {
          if (error || flow->dispatched)
            return;
          ssize_t n = ::recv(flow->socket.native_handle(), flow->peeked.data(), flow->peeked.size(),
                             MSG_PEEK | MSG_DONTWAIT);
          if (n <= 0) {
            // n of zero means the client closed the stream; a negative n is a receive error.
            self->dispatch(flow, std::nullopt);  // ended before any hello
            return;
          }
          ClientHelloScan scan =
              scanClientHello(std::span<const uint8_t>(flow->peeked.data(), size_t(n)));
          if (scan.status == ClientHelloScan::Status::serverName) {
            self->dispatch(flow, scan.serverName);
            return;
          }
          // Any status other than needMore ends scanning. So does a peek that already filled all
          // kMaxPeek bytes, since more waiting could not give the scanner more data.
          if (scan.status != ClientHelloScan::Status::needMore || size_t(n) >= kMaxPeek) {
            self->dispatch(flow, std::nullopt);
            return;
          }
          flow->retry.expires_after(kPeekInterval);
          flow->retry.async_wait([self, flow](std::error_code error) {
            if (!error && !flow->dispatched)
              self->peek(flow);
          });
        });
  }

  // Cancels both timers so their handlers see an error and stop. On false, the provider has left
  // the socket in appFlow, and it is taken back from there for the direct relay.
  void dispatch(const std::shared_ptr<PendingFlow>& flow,
                const std::optional<std::string>& serverName) {
    if (flow->dispatched)
      return;
    flow->dispatched = true;
    flow->deadline.cancel();
    flow->retry.cancel();
    AppProxyFlow appFlow{AppProxyFlow::Protocol::tcp,
                         flowDescription(flow->destination, serverName), std::move(flow->socket)};
    if (provider.handleNewFlow(appFlow)) {
      return;
    }
    relayDirect(std::move(appFlow.socket), flow->destination);
  }

  // If the upstream socket cannot be opened or marked, returning destroys the client socket and
  // closes the flow. If the connection fails, both shared sockets are released when the handler
  // ends.
  void relayDirect(tcp::socket socket, const tcp::endpoint& destination) {
    auto upstream = std::make_shared<tcp::socket>(context);
    std::error_code error;
    upstream->open(destination.protocol(), error);
    // Without the mark the connection would come straight back to us.
    if (error || !markSocket(upstream->native_handle(), options.socketMark)) {
      logExtensionLine("Cannot mark a relay socket; declined flow to " +
                       destination.address().to_string() + " closed");
      return;
    }
    auto flow = std::make_shared<tcp::socket>(std::move(socket));
    upstream->async_connect(destination, [flow, upstream](std::error_code error) {
      if (error)
        return;  // both close
      std::make_shared<DirectRelay>(std::move(*flow), std::move(*upstream))->start();
    });
  }

  asio::io_context& context;
  TransparentProxyProvider& provider;
  Options options;
  // Initialised after options because it is declared after it; the test hook replaces the kernel
  // lookup when it is set.
  std::function<std::optional<tcp::endpoint>(tcp::socket&)> lookup =
      options.destinationLookup ? options.destinationLookup : originalDestination;
  // Filled by FlowListener::start; v6 stays empty when IPv6 loopback could not be bound.
  std::optional<tcp::acceptor> v4;
  std::optional<tcp::acceptor> v6;
  bool stopped = false;
};

FlowListener::FlowListener(asio::io_context& context, TransparentProxyProvider& provider,
                           Options options)
    : state(std::make_shared<State>(context, provider, options)) {}

// Closes the acceptors; handlers still pending keep State alive until they complete.
FlowListener::~FlowListener() {
  stop();
}

// Only an IPv4 failure is fatal. IPv6 binds to the port IPv4 actually got, so with port 0 the
// kernel picks one port and both families share it. v6_only keeps the IPv6 socket off v4-mapped
// addresses, so it does not clash with the IPv4 bind on that port. IPv6 errors are dropped
// silently.
bool FlowListener::start(std::string& error) {
  std::error_code code;
  tcp::acceptor v4(state->context);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), state->options.port);
  v4.open(endpoint.protocol(), code);
  if (!code)
    v4.set_option(tcp::acceptor::reuse_address(true), code);
  if (!code)
    v4.bind(endpoint, code);
  if (!code)
    v4.listen(256, code);
  if (code) {
    error =
        "Cannot listen on 127.0.0.1:" + std::to_string(state->options.port) + ": " + code.message();
    return false;
  }
  boundPort = v4.local_endpoint().port();
  state->v4.emplace(std::move(v4));
  state->accept(*state->v4);

  tcp::acceptor v6(state->context);
  tcp::endpoint endpoint6(asio::ip::address_v6::loopback(), boundPort);
  v6.open(endpoint6.protocol(), code);
  if (!code)
    v6.set_option(asio::ip::v6_only(true), code);
  if (!code)
    v6.set_option(tcp::acceptor::reuse_address(true), code);
  if (!code)
    v6.bind(endpoint6, code);
  if (!code)
    v6.listen(256, code);
  if (!code) {
    state->v6.emplace(std::move(v6));
    state->accept(*state->v6);
  }
  return true;
}

// The flag is set before closing, so accept handlers that complete afterwards do not re-arm. Flows
// already accepted and running relays are left alone.
void FlowListener::stop() {
  state->stopped = true;
  std::error_code ignored;
  if (state->v4)
    state->v4->close(ignored);
  if (state->v6)
    state->v6->close(ignored);
}

}  // namespace kestrune
