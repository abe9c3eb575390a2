#ifndef KESTRUNE_TESTS_EXTENSION_OTHER_USER_H_
#define KESTRUNE_TESTS_EXTENSION_OTHER_USER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "extension/control_protocol.h"
#include "support/loopback.h"

namespace kestrune::testing {

// A user that is not root nor the caller (nobody).
inline constexpr uid_t kOtherUser = 65534;

// A socket that `make` creates in a child process running as `uid` (root only), handed back
// to the caller; -1 when that failed. The socket keeps the child's credentials: its owner
// in the kernel's socket tables, and the peer credentials a Unix server sees.
inline int socketOfUser(uid_t uid, const std::function<int()>& make) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0)
      _exit(3);
    int fd = make();
    _exit(fd >= 0 && writeControlMessage(pair[1], {{"ok", true}}, fd) ? 0 : 4);
  }
  ::close(pair[1]);
  int fd = -1;
  readControlMessage(pair[0], 10000, &fd);
  ::close(pair[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return fd;
}

// A TCP listener on 127.0.0.1:`port` (0: any) owned by `uid`.
inline int loopbackListenerOfUser(uid_t uid, int port = 0) {
  return socketOfUser(uid, [port] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0)
      return -1;
    return fd;
  });
}

// A Unix stream socket connected to `path` by `uid`.
inline int unixClientOfUser(uid_t uid, const std::string& path) {
  return socketOfUser(uid, [path] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return -1;
    return fd;
  });
}

// The port a bound socket has.
inline int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The next connection on listening socket `fd`, or nothing within `timeout`.
inline std::optional<LoopbackClient> acceptOn(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
    return std::nullopt;
  return LoopbackClient::adopt(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_EXTENSION_OTHER_USER_H_
