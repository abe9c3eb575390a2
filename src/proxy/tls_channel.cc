/*
 * Wraps one socket, TLS or plain, behind a write queue with at most one async_write outstanding;
 * each completion pops the front and starts the next. When the queue empties, a pending close goes
 * on to finishClose, otherwise a drain waiter runs. Closing cancels pending reads and arms a
 * two-second timer, then either runs the TLS shutdown or half-closes and discards input; whichever
 * ends first calls abort.
 */
#include "proxy/tls_channel.h"

#include <asio/write.hpp>
#include <chrono>

namespace kestrune {
namespace {

// How long a closing channel waits for the peer's close_notify.
constexpr std::chrono::seconds kShutdownWait{2};

}  // namespace

TlsChannel::TlsChannel(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
    : context(std::move(context)), closeTimer(socket.get_executor()) {
  tls.emplace(std::move(socket), *this->context);
}

TlsChannel::TlsChannel(asio::ip::tcp::socket socket) : closeTimer(socket.get_executor()) {
  plain.emplace(std::move(socket));
}

void TlsChannel::write(std::string bytes) {
  if (closing || bytes.empty())
    return;
  // queued counts bytes not yet written: it rises here and falls as each write completes.
  queued += bytes.size();
  queue.push_back(std::move(bytes));
  // If a write is already in flight, its completion picks this string up.
  if (!writing)
    writeNext();
}

void TlsChannel::writeNext() {
  if (queue.empty()) {
    writing = false;
    if (closing) {
      finishClose();
    } else if (drainedWaiter) {
      // Cleared before the call, so a waiter that registers a new waiter keeps it.
      std::function<void()> drained = std::move(drainedWaiter);
      drainedWaiter = nullptr;
      drained();
    }
    return;
  }
  writing = true;
  auto written = [self = shared_from_this()](std::error_code error, size_t) {
    self->queued -= self->queue.front().size();
    self->queue.pop_front();
    // On a write error the rest of the queue is dropped and the socket closed; abort also drops
    // any drain waiter.
    if (error) {
      // The peer is gone: nothing more can be delivered.
      self->queue.clear();
      self->queued = 0;
      self->writing = false;
      self->abort();
      return;
    }
    self->writeNext();
  };
  if (tls)
    asio::async_write(*tls, asio::buffer(queue.front()), std::move(written));
  else
    asio::async_write(*plain, asio::buffer(queue.front()), std::move(written));
}

void TlsChannel::whenDrained(std::function<void()> drained) {
  if (closing)
    return;
  // With nothing queued the callback runs right away, inside this call.
  if (queue.empty()) {
    drained();
    return;
  }
  drainedWaiter = std::move(drained);
}

void TlsChannel::close() {
  if (closing)
    return;
  closing = true;
  if (!writing)
    finishClose();
}

void TlsChannel::finishClose() {
  // Runs at most once, and does nothing once abort has closed the socket.
  if (shutdownStarted || !socket().is_open())
    return;
  shutdownStarted = true;
  // A read may still be pending on this stream; it must not compete with the shutdown for
  // the peer's bytes. Cancelling it makes its handler see operation_aborted.
  std::error_code ignored;
  socket().cancel(ignored);
  closeTimer.expires_after(kShutdownWait);
  closeTimer.async_wait([self = shared_from_this()](std::error_code error) {
    if (!error)
      self->abort();
  });
  if (!tls) {
    socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    drainChunk = std::make_shared<std::array<char, 4096>>();
    drainPlain();
    return;
  }
  tls->async_shutdown([self = shared_from_this()](std::error_code) {
    self->closeTimer.cancel();
    self->abort();
  });
}

void TlsChannel::drainPlain() {
  plain->async_read_some(asio::buffer(*drainChunk),
                         [self = shared_from_this()](std::error_code error, size_t) {
                           if (error) {
                             self->closeTimer.cancel();
                             self->abort();
                             return;
                           }
                           self->drainPlain();
                         });
}

void TlsChannel::abort() {
  closing = true;
  drainedWaiter = nullptr;
  std::error_code ignored;
  socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

}  // namespace kestrune
