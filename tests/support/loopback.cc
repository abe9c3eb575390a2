#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, because poll treats a negative time-out as no limit.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads once, waiting until the deadline. >0 bytes, 0 on close, -1 on time-out or error.
ssize_t readSome(int fd, char* buffer, size_t size, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // A retry after EINTR keeps the same deadline, so the total wait stays bounded.
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return -1;
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR)
      continue;
    // A reset or broken pipe counts as a close (0), which is what lets waitForClose report either
    // one as true.
    if (n < 0 && (errno == ECONNRESET || errno == EPIPE))
      return 0;
    return n;
  }
}

// Port 0 asks the kernel to choose a free port when binding.
sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// On failure fd stays -1, so connected() is false and later calls fail at once.
LoopbackClient::LoopbackClient(int port) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  sockaddr_in address = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fd = -1;
  }
}

// Takes ownership: the returned client's destructor closes `descriptor`.
LoopbackClient LoopbackClient::adopt(int descriptor) {
  LoopbackClient client;
  client.fd = descriptor;
  return client;
}

void LoopbackClient::shutdownSend() {
  if (fd >= 0)
    ::shutdown(fd, SHUT_WR);
}

LoopbackClient::~LoopbackClient() {
  close();
}

// Setting the source to -1 stops its destructor from closing the descriptor that now belongs to
// the new object.
LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept : fd(other.fd) {
  other.fd = -1;
}

// Safe to call repeatedly, because fd is reset to -1 after the first close.
void LoopbackClient::close() {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

bool LoopbackClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE;
    // partial writes loop until every byte is sent or a call fails.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Close, time-out and error all end the loop the same way, so the caller gets the bytes without
// learning why reading stopped.
std::string LoopbackClient::receiveUntilClosed(std::chrono::milliseconds timeout) {
  std::string data;
  char buffer[16384];
  Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    ssize_t n = readSome(fd, buffer, sizeof buffer, deadline);
    if (n <= 0)
      return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

std::string LoopbackClient::receiveExactly(size_t count, std::chrono::milliseconds timeout) {
  std::string data;
  char buffer[16384];
  Clock::time_point deadline = Clock::now() + timeout;
  while (data.size() < count) {
    // Each read is capped at the bytes still missing, so nothing past `count` is taken from the
    // socket; for count 20000 the reads ask for at most 16384 and then at most 3616.
    ssize_t n = readSome(fd, buffer, std::min(sizeof buffer, count - data.size()), deadline);
    if (n <= 0)
      break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

std::string LoopbackClient::receiveFor(std::chrono::milliseconds timeout) {
  // Reading stops at the close or at the deadline, whichever comes first, either way.
  return receiveUntilClosed(timeout);
}

// Returns false on time-out or error; any data read along the way is thrown away.
bool LoopbackClient::waitForClose(std::chrono::milliseconds timeout) {
  char buffer[16384];
  Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    ssize_t n = readSome(fd, buffer, sizeof buffer, deadline);
    if (n == 0)
      return true;
    if (n < 0)
      return false;
  }
}

LoopbackListener::LoopbackListener(int port) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  // SO_REUSEADDR lets a fixed port be bound again soon after an earlier test's socket closed.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopbackAddress(port);
  socklen_t length = sizeof address;
  // getsockname reads back the port the kernel chose when `port` was 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    fd = -1;
    return;
  }
  boundPort = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd >= 0)
    ::close(fd);
}

// A listener that failed to set up (fd -1) skips the loop and returns nullopt at once.
std::optional<LoopbackClient> LoopbackListener::accept(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return std::nullopt;
    int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0)
      return LoopbackClient::adopt(accepted);
    // ECONNABORTED means a client left before it was accepted, so the loop waits for the next one
    // within the same deadline.
    if (errno != EINTR && errno != ECONNABORTED)
      return std::nullopt;
  }
  return std::nullopt;
}

// Binds port 0 to learn a port the kernel assigns and then closes the socket, so another socket
// may take that port before the caller binds it.
int unusedLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopbackAddress(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

}  // namespace kestrune::testing
