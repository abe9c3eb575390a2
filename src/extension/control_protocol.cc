/*
 * Carries JSON requests and replies between processes over a Unix stream socket. Each message is
 * framed by a four-byte big-endian length and may carry one file descriptor as SCM_RIGHTS
 * ancillary data with its first bytes. writeControlMessage and readControlMessage do blocking
 * framed I/O under a deadline, and callControlSocket connects, sends one request and reads one
 * reply. requestExemptSocket uses callControlSocket to ask the service for a socket descriptor,
 * and ExemptExchange makes the same request asynchronously on an asio executor, with one timer
 * bounding the whole exchange. The remaining functions check fields of requests and proxy
 * configurations.
 */
#include "extension/control_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

// The remaining time is recomputed on every pass, so a retry after a signal still ends at the
// deadline, and less than one millisecond left counts as expired. Returns false on timeout or a
// poll error, and true once any event is reported.
bool waitFor(int descriptor, short events, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{descriptor, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    return ready > 0;
  }
}

// Reads exactly `size` bytes; the first read may carry a descriptor.
bool readExactly(int descriptor, char* out, size_t size, Clock::time_point deadline,
                 int* receivedFd) {
  size_t done = 0;
  while (done < size) {
    if (!waitFor(descriptor, POLLIN, deadline))
      return false;
    iovec io{out + done, size - done};
    // Room for exactly one descriptor per read.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks a received descriptor close-on-exec as it arrives.
    ssize_t n = ::recvmsg(descriptor, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero bytes means the peer closed before the whole count arrived.
    if (n <= 0)
      return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        // Only the first descriptor is kept, and only while *receivedFd is still negative, so the
        // caller must set it to -1 beforehand. Any other passed descriptor is closed so that none
        // leaks.
        if (receivedFd != nullptr && *receivedFd < 0)
          *receivedFd = fd;
        else
          ::close(fd);
      }
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// One asynchronous exemptSocket exchange. Every pending handler holds it; the timer
// closes the socket, which ends whatever is pending.
struct ExemptExchange : std::enable_shared_from_this<ExemptExchange> {
  // Must be created through make_shared, since start() calls shared_from_this. Each handler
  // captures self, so the exchange lives until its last pending operation has completed.
  ExemptExchange(asio::any_io_executor executor, std::function<void(ExemptSocketResult)> done)
      : socket(executor), timer(executor), done(std::move(done)) {}

  // A descriptor received but not handed to the callback, because the outcome was not marked, is
  // closed here.
  ~ExemptExchange() {
    if (received >= 0)
      ::close(received);
  }

  void start(const std::string& socketPath, int family, std::chrono::milliseconds timeout) {
    timer.expires_after(timeout);
    // Calls finish(failed) if the exchange outlasts the timeout. When finish cancels the timer,
    // the wait ends with an error, which is ignored here.
    timer.async_wait([self = shared_from_this()](std::error_code error) {
      if (!error)
        self->finish(ExemptSocketResult::Outcome::failed);
    });
    // Frames the request the way writeControlMessage does: a 30-byte body gets the prefix 00 00 00
    // 1E.
    std::string body = nlohmann::json{{"op", "exemptSocket"}, {"family", family}}.dump();
    uint32_t size = static_cast<uint32_t>(body.size());
    request = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
               static_cast<char>(size >> 8), static_cast<char>(size)};
    request += body;
    socket.async_connect(asio::local::stream_protocol::endpoint(socketPath),
                         [self = shared_from_this()](std::error_code error) {
                           if (error) {
                             // A refused connection, a missing socket file or a non-directory path
                             // component mean no service is listening. These are reported as
                             // serviceAbsent, which callers can tell apart from other failures.
                             bool absent = error.category() == asio::error::get_system_category() &&
                                           (error.value() == ECONNREFUSED ||
                                            error.value() == ENOENT || error.value() == ENOTDIR);
                             self->finish(absent ? ExemptSocketResult::Outcome::serviceAbsent
                                                 : ExemptSocketResult::Outcome::failed);
                             return;
                           }
                           asio::async_write(self->socket, asio::buffer(self->request),
                                             [self](std::error_code error, size_t) {
                                               if (error)
                                                 self->finish(ExemptSocketResult::Outcome::failed);
                                               else
                                                 self->read();
                                             });
                         });
  }

  // Reads the reply frame as it comes; the descriptor travels with its first bytes.
  void read() {
    // Waits for readability and then reads with recvmsg directly, so the ancillary data carrying
    // the descriptor can be collected.
    socket.async_wait(
        asio::socket_base::wait_read, [self = shared_from_this()](std::error_code error) {
          // After finish has closed the socket the wait ends with an error, and this second finish
          // call returns at once.
          if (error || self->finished)
            return self->finish(ExemptSocketResult::Outcome::failed);
          char chunk[4096];
          iovec io{chunk, sizeof chunk};
          alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
          msghdr message{};
          message.msg_iov = &io;
          message.msg_iovlen = 1;
          message.msg_control = control;
          message.msg_controllen = sizeof control;
          ssize_t n =
              ::recvmsg(self->socket.native_handle(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
          // A spurious wake-up or a signal re-arms the wait.
          if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return self->read();
          if (n <= 0)
            return self->finish(ExemptSocketResult::Outcome::failed);
          for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
              int fd;
              std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
              if (self->received < 0)
                self->received = fd;
              else
                ::close(fd);
            }
          }
          self->reply.append(chunk, static_cast<size_t>(n));
          // A reply longer than the largest frame is abandoned.
          if (self->reply.size() > kMaxControlMessage + 4)
            return self->finish(ExemptSocketResult::Outcome::failed);
          if (self->reply.size() >= 4) {
            const auto* head = reinterpret_cast<const unsigned char*>(self->reply.data());
            size_t size =
                size_t{head[0]} << 24 | size_t{head[1]} << 16 | size_t{head[2]} << 8 | head[3];
            // Example: the prefix 00 00 00 0B makes the frame complete at 15 bytes, and any bytes
            // past it are ignored.
            if (self->reply.size() >= 4 + size) {
              // Without exceptions, bad JSON parses to a discarded value, which fails the object
              // test.
              nlohmann::json value = nlohmann::json::parse(self->reply.substr(4, size), nullptr,
                                                           /*allow_exceptions=*/false);
              if (!value.is_object())
                return self->finish(ExemptSocketResult::Outcome::failed);
              if (!replyOk(value))
                return self->finish(ExemptSocketResult::Outcome::refused);
              // An ok reply without a descriptor still counts as a failure.
              return self->finish(self->received >= 0 ? ExemptSocketResult::Outcome::marked
                                                      : ExemptSocketResult::Outcome::failed);
            }
          }
          self->read();
        });
  }

  // Runs once, whichever of the timer, an error or the reply reaches it first. It stops the timer
  // and closes the socket so other pending operations end. The received descriptor goes into the
  // result only for marked; otherwise the destructor closes it.
  void finish(ExemptSocketResult::Outcome outcome) {
    if (finished)
      return;
    finished = true;
    timer.cancel();
    std::error_code ignored;
    socket.close(ignored);
    ExemptSocketResult result{outcome, -1};
    if (outcome == ExemptSocketResult::Outcome::marked) {
      result.fd = received;
      received = -1;
    }
    // Moving the callback out before the call leaves done empty, so it cannot run a second time.
    std::function<void(ExemptSocketResult)> callback = std::move(done);
    callback(result);
  }

  asio::local::stream_protocol::socket socket;
  asio::steady_timer timer;
  std::function<void(ExemptSocketResult)> done;
  std::string request;
  std::string reply;
  // The descriptor received in the reply, or -1 while there is none; it is owned here until handed
  // over.
  int received = -1;
  bool finished = false;
};

}  // namespace

// A missing "proxyPort" means the default 8484. A present value must be an integer from 1 to
// 65535, so 0, 70000, 8080.5 and "8080" all give nothing.
std::optional<uint16_t> requestedProxyPort(const nlohmann::json& request) {
  auto it = request.find("proxyPort");
  if (it == request.end())
    return uint16_t{8484};
  if (!it->is_number_integer())
    return std::nullopt;
  int64_t port = it->get<int64_t>();
  if (port < 1 || port > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(port);
}

void requestExemptSocketAsync(asio::any_io_executor executor, const std::string& socketPath,
                              int family, std::chrono::milliseconds timeout,
                              std::function<void(ExemptSocketResult)> done) {
  // The caller keeps no handle: the exchange owns itself through its pending handlers, and done is
  // called at most once, on the executor.
  auto exchange = std::make_shared<ExemptExchange>(std::move(executor), std::move(done));
  exchange->start(socketPath, family, timeout);
}

// status is written here but not read back by fromJson.
nlohmann::json ProxyConfiguration::toJson() const {
  return {{"id", id},
          {"description", description},
          {"serverAddress", serverAddress},
          {"providerIdentifier", providerIdentifier},
          {"enabled", enabled},
          {"status", status}};
}

std::optional<ProxyConfiguration> ProxyConfiguration::fromJson(const nlohmann::json& value) {
  if (!value.is_object())
    return std::nullopt;
  ProxyConfiguration c;
  // A missing optional key leaves the field as it is and passes, while a missing required key
  // fails. A present key must be a string of at most 1024 bytes, even when it is optional.
  auto text = [&](const char* key, std::string& out, bool required) {
    auto it = value.find(key);
    if (it == value.end())
      return !required;
    if (!it->is_string() || it->get_ref<const std::string&>().size() > 1024)
      return false;
    out = it->get<std::string>();
    return true;
  };
  auto enabled = value.find("enabled");
  // id is optional, while the other three text fields and a boolean "enabled" are required;
  // "status" is not read.
  if (!text("id", c.id, false) || !text("description", c.description, true) ||
      !text("serverAddress", c.serverAddress, true) ||
      !text("providerIdentifier", c.providerIdentifier, true) || enabled == value.end() ||
      !enabled->is_boolean())
    return std::nullopt;
  c.enabled = enabled->get<bool>();
  return c;
}

bool writeControlMessage(int descriptor, const nlohmann::json& message, int fdToPass) {
  std::string body = message.dump();
  // An oversized message is refused before anything is sent.
  if (body.size() > kMaxControlMessage)
    return false;
  uint32_t size = static_cast<uint32_t>(body.size());
  // Example: a 300-byte body gets the prefix 00 00 01 2C.
  std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
  frame += body;
  size_t done = 0;
  bool first = true;
  // sendmsg may take only part of the frame, so the loop sends the rest. The descriptor is
  // attached only to the first call, so it is passed exactly once.
  while (done < frame.size()) {
    iovec io{frame.data() + done, frame.size() - done};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    if (first && fdToPass >= 0) {
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&header);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fdToPass, sizeof(int));
    }
    // With MSG_NOSIGNAL, a closed peer makes sendmsg return an error instead of raising SIGPIPE.
    ssize_t n = ::sendmsg(descriptor, &header, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    first = false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<nlohmann::json> readControlMessage(int descriptor, int timeoutMs, int* receivedFd) {
  // One deadline covers the prefix and the body together, so timeoutMs bounds the whole read.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char head[4];
  if (!readExactly(descriptor, reinterpret_cast<char*>(head), 4, deadline, receivedFd))
    return std::nullopt;
  uint32_t size =
      uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
  // An empty or oversized length is refused before the body buffer is allocated.
  if (size == 0 || size > kMaxControlMessage)
    return std::nullopt;
  std::string body(size, '\0');
  if (!readExactly(descriptor, body.data(), size, deadline, receivedFd))
    return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object())
    return std::nullopt;
  return value;
}

nlohmann::json callControlSocket(const std::string& socketPath, const nlohmann::json& request,
                                 int* receivedFd, int timeoutMs) {
  // Reset first because readExactly keeps a descriptor only in a negative slot. On any later
  // failure, a descriptor already received stays in *receivedFd for the caller to close.
  if (receivedFd != nullptr)
    *receivedFd = -1;
  // Failures come back in the same shape as a refused reply, {"ok": false, "error": ...}, so
  // callers handle both with replyOk and replyError.
  auto failure = [](std::string text) {
    return nlohmann::json{{"ok", false}, {"error", std::move(text)}};
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit in sun_path.
  if (socketPath.size() >= sizeof address.sun_path)
    return failure("Control socket path too long");
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return failure(std::strerror(errno));
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::string text =
        "The Kestrune extension service is not running (" + std::string(std::strerror(errno)) + ")";
    ::close(s);
    return failure(text);
  }
  // The socket is closed either way, and timeoutMs bounds only the wait for the reply.
  std::optional<nlohmann::json> reply;
  if (writeControlMessage(s, request))
    reply = readControlMessage(s, timeoutMs, receivedFd);
  ::close(s);
  if (!reply)
    return failure("No reply from the Kestrune extension service");
  return *reply;
}

bool replyOk(const nlohmann::json& reply) {
  auto it = reply.find("ok");
  // Only a JSON boolean true counts; 1 or "true" do not.
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::string replyError(const nlohmann::json& reply, const std::string& fallback) {
  auto it = reply.find("error");
  // Falls back when "error" is missing or not a string.
  return it != reply.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Blocking counterpart of requestExemptSocketAsync, with a fixed 5000 ms reply timeout. Returns
// the descriptor only when the reply is ok and a descriptor arrived; otherwise it closes any
// descriptor received and returns -1.
int requestExemptSocket(const std::string& socketPath, int family) {
  int fd = -1;
  nlohmann::json reply =
      callControlSocket(socketPath, {{"op", "exemptSocket"}, {"family", family}}, &fd, 5000);
  if (replyOk(reply) && fd >= 0)
    return fd;
  if (fd >= 0)
    ::close(fd);
  return -1;
}

}  // namespace kestrune
