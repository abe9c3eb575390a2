#ifndef KESTRUNE_PROXY_TLS_CHANNEL_H_
#define KESTRUNE_PROXY_TLS_CHANNEL_H_

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proxy/drain_aware_socket.h"

namespace kestrune {

// One connection of an intercepted pair, with an ordered write queue: TLS, or plain TCP for
// a client of the loopback base-URL endpoint. All of it runs on the event loop that owns
// the socket. Closing waits for queued writes to go out, then for TLS sends a close_notify
// (waiting a bounded time for the peer's), for plain TCP half-closes and drops what the peer
// still sends (for the same bounded time), so that unread input never turns the close into
// a reset that could destroy the last response; then it closes the socket.
class TlsChannel : public std::enable_shared_from_this<TlsChannel> {
 public:
  using Stream = asio::ssl::stream<DrainAwareSocket>;

  // A TLS channel. It keeps `context` alive for as long as its stream needs it.
  TlsChannel(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context);

  // A plain TCP channel.
  explicit TlsChannel(asio::ip::tcp::socket socket);

  bool isPlain() const { return !tls.has_value(); }

  // The TLS stream; a TLS channel only.
  Stream& stream() { return *tls; }
  asio::ip::tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  // Reads what is there (decrypted for TLS) into `buffer`, as async_read_some.
  template <typename Handler>
  void readSome(asio::mutable_buffer buffer, Handler&& handler) {
    if (tls)
      tls->async_read_some(buffer, std::forward<Handler>(handler));
    else
      plain->async_read_some(buffer, std::forward<Handler>(handler));
  }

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
  void drainPlain();

  std::shared_ptr<asio::ssl::context> context;
  std::optional<Stream> tls;
  std::optional<DrainAwareSocket> plain;
  std::shared_ptr<std::array<char, 4096>> drainChunk;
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
