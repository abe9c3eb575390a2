#ifndef KESTRUNE_PROXY_TLS_CHANNEL_H_
#define KESTRUNE_PROXY_TLS_CHANNEL_H_

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "proxy/drain_aware_socket.h"

namespace kestrune {

// One TLS connection of an intercepted pair, with an ordered write queue. All of it runs on
// the event loop that owns the socket. Closing waits for queued writes to go out, sends a
// TLS close_notify (waiting a bounded time for the peer's), then closes the socket.
class TlsChannel : public std::enable_shared_from_this<TlsChannel> {
 public:
  using Stream = asio::ssl::stream<DrainAwareSocket>;

  // The channel keeps `context` alive for as long as its stream needs it.
  TlsChannel(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context);

  Stream& stream() { return tls; }
  asio::ip::tcp::socket& socket() { return tls.next_layer(); }

  // Queues `bytes`; writes go out in the order queued. Ignored once closing.
  void write(std::string bytes);

  // Starts an orderly close (see above). Idempotent.
  void close();

  // Closes the socket at once, dropping queued writes.
  void abort();

  bool isClosing() const { return closing; }

  // Bytes queued and not yet written.
  size_t queuedBytes() const { return queued; }

  // `drained` runs once, on this loop, when the write queue next becomes empty (at once
  // when it is empty now). One waiter at a time; a new one replaces the old. Dropped
  // when the channel closes.
  void whenDrained(std::function<void()> drained);

 private:
  void writeNext();
  void finishClose();

  std::shared_ptr<asio::ssl::context> context;
  Stream tls;
  std::deque<std::string> queue;
  size_t queued = 0;
  std::function<void()> drainedWaiter;
  bool writing = false;
  bool closing = false;
  bool shutdownStarted = false;
  asio::steady_timer closeTimer;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_TLS_CHANNEL_H_
