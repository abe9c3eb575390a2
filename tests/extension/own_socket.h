#ifndef KESTRUNE_TESTS_EXTENSION_OWN_SOCKET_H_
#define KESTRUNE_TESTS_EXTENSION_OWN_SOCKET_H_

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace kestrune::testing {

// The TCP port of a socket address (IPv4 or IPv6), or -1.
inline int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The local and the peer port of a connected socket; -1 for what it does not have.
inline std::pair<int, int> socketPorts(int descriptor) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  int localPort = ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) == 0
                      ? portOf(local)
                      : -1;
  int peerPort = ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0
                     ? portOf(peer)
                     : -1;
  return {localPort, peerPort};
}

// Whether the connected TCP socket of this process going from `localPort` to `peerPort`
// (the code under test's own, found among the process's descriptors) has TCP_NODELAY
// set; nothing when there is no such socket.
inline std::optional<bool> ownSocketNoDelay(int localPort, int peerPort) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int descriptor = std::atoi(entry.path().filename().c_str());
    if (socketPorts(descriptor) != std::pair{localPort, peerPort})
      continue;
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0)
      return value != 0;
  }
  return std::nullopt;
}

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_EXTENSION_OWN_SOCKET_H_
