/*
 * Sends journal entries over a datagram Unix socket. send() serialises the fields, then, under the
 * lock, builds the destination address, opens the socket on first use and sends one datagram. When
 * the kernel refuses a datagram that large, it falls back to sendViaMemfd. Both paths share one
 * socket descriptor, which is reused across sends; the path is read anew each time, so
 * setSocketPath applies from the next entry.
 */
#include "records/journal_sender.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kestrune {
namespace {

// Writes the whole string, looping over short writes and retrying after EINTR; a zero-byte write
// or any other error gives false.
bool writeAll(int fd, const std::string& data) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

JournalSender::JournalSender(std::filesystem::path path) : socketPath(std::move(path)) {}

JournalSender::~JournalSender() {
  if (socketFd >= 0)
    ::close(socketFd);
}

void JournalSender::setSocketPath(std::filesystem::path path) {
  std::lock_guard<std::mutex> guard(lock);
  socketPath = std::move(path);
}

std::string JournalSender::serialize(const std::vector<JournalField>& fields) {
  std::string entry;
  for (const JournalField& field : fields) {
    entry += field.name;
    // Example: {"PRIORITY", "5"} gives "PRIORITY=5\n", while {"MESSAGE", "a\nb"} gives
    // "MESSAGE\n", the bytes 03 00 00 00 00 00 00 00, then "a\nb" and "\n".
    if (field.value.find('\n') == std::string::npos) {
      entry += '=';
      entry += field.value;
    } else {
      entry += '\n';
      uint64_t length = field.value.size();
      for (int i = 0; i < 8; ++i) {
        entry += static_cast<char>((length >> (8 * i)) & 0xff);
      }
      entry += field.value;
    }
    entry += '\n';
  }
  return entry;
}

bool JournalSender::send(const std::vector<JournalField>& fields) {
  // Serialised before the lock is taken, so threads only wait on each other for the socket work.
  std::string entry = serialize(fields);
  std::lock_guard<std::mutex> guard(lock);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socketPath.native();
  // sun_path must also hold the terminating NUL, which comes from the zeroed address, so a path of
  // exactly sizeof sun_path bytes is refused.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // The length counts the path plus that NUL.
  auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  // Opened once and kept. The socket is unconnected, since each message names its own destination.
  if (socketFd < 0) {
    socketFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
      return false;
    }
    // A journal that does not drain its queue must not hold the caller for long.
    timeval timeout{0, kSendTimeoutMs * 1000};
    ::setsockopt(socketFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }

  iovec part{entry.data(), entry.size()};
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = addressLength;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  while (true) {
    // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE in the process.
    if (::sendmsg(socketFd, &message, MSG_NOSIGNAL) >= 0) {
      return true;
    }
    if (errno == EINTR)
      continue;
    // The entry is too large for one datagram, or the kernel has no buffer for it, so it is passed
    // as a file instead.
    if (errno == EMSGSIZE || errno == ENOBUFS) {
      return sendViaMemfd(entry, &address, addressLength);
    }
    return false;  // no journal (ENOENT, ECONNREFUSED), queue full past the time-out, ...
  }
}

bool JournalSender::sendViaMemfd(const std::string& entry, const void* address,
                                 unsigned addressLength) {
  // Runs with the lock held by send(), which has already opened socketFd.
  int fd = ::memfd_create("kestrune-journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    return false;
  }
  // The journal accepts a memfd only when it is sealed, so its contents cannot change
  // after it was handed over.
  bool ready =
      writeAll(fd, entry) &&
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  bool sent = false;
  if (ready) {
    // Room for exactly one descriptor in an SCM_RIGHTS control message. The message has no data
    // part, so the descriptor carries the whole entry.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_name = const_cast<void*>(address);
    message.msg_namelen = addressLength;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    while (true) {
      if (::sendmsg(socketFd, &message, MSG_NOSIGNAL) >= 0) {
        sent = true;
        break;
      }
      if (errno != EINTR)
        break;
    }
  }
  ::close(fd);
  // fd is closed on every path. Once it has been sent, the receiver holds its own reference to the
  // memfd, so closing it here does not lose the entry.
  return sent;
}

}  // namespace kestrune
