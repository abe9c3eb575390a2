/*
 * Finds out whether the listener on a loopback port is Kestrune: it sends one plain HTTP GET and
 * looks for the service marker in whatever comes back. A failure of the socket, the connect or the
 * send, or a timeout, leaves the answer empty or partial, so the probe returns false rather than
 * an error.
 */
#include "cli/proxy_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace kestrune::cli {

bool kestruneProxyAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  // One-second receive and send timeouts bound each blocking call; connect and recv give up
  // instead of hanging.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    static constexpr char kRequest[] =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) ==
        static_cast<ssize_t>(sizeof kRequest - 1)) {
      char buffer[1024];
      ssize_t count;
      // Reading stops at close, error, timeout or 8192 bytes. Because the check runs before each
      // recv, the answer can reach about 9 KiB.
      while (answer.size() < 8192 && (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<size_t>(count));
      }
    }
  }
  ::close(fd);
  // A plain substring search over the raw response, headers included.
  return answer.find("\"service\":\"Kestrune\"") != std::string::npos;
}

}  // namespace kestrune::cli
