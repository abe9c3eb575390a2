#ifndef KESTRUNE_PROXY_DRAIN_AWARE_SOCKET_H_
#define KESTRUNE_PROXY_DRAIN_AWARE_SOCKET_H_

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

// Needs the socket types above declared first.
#include <asio/detail/reactive_socket_recv_op.hpp>

namespace kestrune {

// A receive buffer whose reads report whether they left the socket empty. Only
// DrainAwareSocket makes these; see there.
class DrainingBuffer : public asio::mutable_buffer {
 public:
  explicit DrainingBuffer(const asio::mutable_buffer& buffer) : asio::mutable_buffer(buffer) {}
};

// A TCP socket whose reads save the epoll reactor a wasted system call per message.
//
// After readiness fires, Asio's reactor starts every read with a speculative recv(). On a
// connection that carries one request and one response at a time, the read that follows a
// message almost always finds the socket empty, and costs a recv() that returns EAGAIN
// before the read can wait. This socket asks the kernel (TCP_INQ) how many bytes each read
// left queued. When none are left and no FIN has arrived, the reactor skips that attempt
// and waits: epoll registers sockets edge-triggered, so any byte or FIN that arrives
// afterwards raises a new edge. Where the kernel does not answer, reads behave as Asio's.
//
// Otherwise this is an asio::ip::tcp::socket, and it goes wherever one does (as the next
// layer of an asio::ssl::stream, for one). Thread-safety is that of the socket.
class DrainAwareSocket : public asio::ip::tcp::socket {
 public:
  // `socket` should be open; the queue report is switched on here.
  explicit DrainAwareSocket(asio::ip::tcp::socket&& socket)
      : asio::ip::tcp::socket(std::move(socket)) {
    const int on = 1;
    ::setsockopt(native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
  }

  // As asio::ip::tcp::socket::async_read_some, for a single contiguous buffer.
  template <typename MutableBuffer, typename Token>
  auto async_read_some(const MutableBuffer& buffer, Token&& token) {
    static_assert(std::is_convertible_v<const MutableBuffer&, asio::mutable_buffer>,
                  "DrainAwareSocket reads into one contiguous buffer");
#if ASIO_VERSION / 100 == 1022
    return asio::ip::tcp::socket::async_read_some(DrainingBuffer(buffer),
                                                  std::forward<Token>(token));
#else
    // The receive operation below is written against this Asio release's reactor.
    return asio::ip::tcp::socket::async_read_some(asio::mutable_buffer(buffer),
                                                  std::forward<Token>(token));
#endif
  }
};

}  // namespace kestrune

#if ASIO_VERSION / 100 == 1022
namespace asio::detail {

// The receive operation for a DrainingBuffer. It reads as Asio's own does (one recvmsg()
// in place of its recv()), and reports done_and_exhausted when the kernel says nothing is
// left queued, where Asio reports it only at end of stream. The reactor then clears its
// "try speculatively" flag for reads on the socket until epoll next reports it readable.
template <>
class reactive_socket_recv_op_base<kestrune::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const asio::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const kestrune::DrainingBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    for (;;) {
      iovec part{o->buffer_.data(), o->buffer_.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t received = ::recvmsg(o->socket_, &message, o->flags_);
      if (received < 0) {
        if (errno == EINTR)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          return not_done;
        o->ec_ = asio::error_code(errno, asio::error::get_system_category());
        o->bytes_transferred_ = 0;
        return done;
      }
      o->ec_ = asio::error_code();
      o->bytes_transferred_ = static_cast<size_t>(received);
      if (stream && received == 0) {
        o->ec_ = asio::error::eof;
        return done_and_exhausted;
      }
      // A peek leaves the bytes queued, so only a consuming read can find the socket empty.
      if (!stream || (o->flags_ & MSG_PEEK) != 0)
        return done;
      // The kernel counts a FIN it has received as one byte still to read.
      for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == SOL_TCP && entry->cmsg_type == TCP_CM_INQ &&
            entry->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int left = 0;
          std::memcpy(&left, CMSG_DATA(entry), sizeof left);
          return left == 0 ? done_and_exhausted : done;
        }
      }
      return done;
    }
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace asio::detail
#endif

#endif  // KESTRUNE_PROXY_DRAIN_AWARE_SOCKET_H_
