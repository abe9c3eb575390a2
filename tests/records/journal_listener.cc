/*
 * Stands where the journal's datagram socket would be. The constructor binds a Unix datagram
 * socket at the given path and leaves fd at -1 if creating the socket, fitting the path or binding
 * fails. receive() waits for one datagram and takes the entry either from its payload or from a
 * descriptor passed with it, then runs parse() over those bytes into a multimap, so repeated names
 * all survive. Faults in the entry are reported through wellFormed. Nothing comes back only on an
 * unbound socket, a timeout, or a poll or receive failure.
 */
#include "journal_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kestrune::testing {

// A missing field and an empty one both come back as an empty string.
std::string ReceivedJournalEntry::field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

JournalListener::JournalListener(std::filesystem::path path) : socketPath(std::move(path)) {
  fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socketPath.native();
  // The path must be shorter than sun_path, so the zeroed struct keeps a terminating zero after
  // it; a path exactly as long as sun_path is rejected.
  if (fd < 0 || text.size() >= sizeof address.sun_path) {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
    return;
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fd = -1;
  }
}

// Only a bound listener unlinks its path, so a failed constructor never removes a file at that
// path.
JournalListener::~JournalListener() {
  if (fd >= 0) {
    ::close(fd);
    ::unlink(socketPath.c_str());
  }
}

// Each field is either NAME=value followed by a newline, or NAME followed by a newline, an
// eight-byte length, the value and a closing newline. An empty name or a missing terminator
// rejects the whole input.
std::optional<std::multimap<std::string, std::string>> JournalListener::parse(
    const std::string& data) {
  std::multimap<std::string, std::string> fields;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find_first_of("=\n", at);
    if (end == std::string::npos || end == at)
      return std::nullopt;
    std::string name = data.substr(at, end - at);
    if (data[end] == '=') {
      size_t lineEnd = data.find('\n', end + 1);
      if (lineEnd == std::string::npos)
        return std::nullopt;
      fields.emplace(name, data.substr(end + 1, lineEnd - end - 1));
      at = lineEnd + 1;
    } else {
      // Nine bytes are needed past the name: the newline and the eight length bytes.
      if (end + 9 > data.size())
        return std::nullopt;
      uint64_t length = 0;
      // Bytes are folded from index 7 down to 0, so byte 0 is the least significant; bytes 05 00
      // 00 00 00 00 00 00 give a length of 5.
      for (int i = 7; i >= 0; --i) {
        length = (length << 8) | static_cast<unsigned char>(data[end + 1 + static_cast<size_t>(i)]);
      }
      size_t valueStart = end + 9;
      // The value plus its closing newline must fit in the input, and that newline must actually
      // be there.
      if (valueStart + length + 1 > data.size() || data[valueStart + length] != '\n') {
        return std::nullopt;
      }
      fields.emplace(name, data.substr(valueStart, length));
      at = valueStart + length + 1;
    }
  }
  return fields;
}

std::optional<ReceivedJournalEntry> JournalListener::receive(std::chrono::milliseconds timeout) {
  if (fd < 0)
    return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
    return std::nullopt;

  std::vector<char> buffer(1 << 20);
  // The control buffer has room for four descriptors, and MSG_CMSG_CLOEXEC marks any received
  // descriptor close-on-exec.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  if (n < 0)
    return std::nullopt;

  ReceivedJournalEntry entry;
  std::string data(buffer.data(), static_cast<size_t>(n));
  // For a passed descriptor, the entry's bytes are replaced by the file's contents. sealed needs
  // all four seals, and a failed F_GET_SEALS counts as unsealed.
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
      continue;
    int passed = -1;
    std::memcpy(&passed, CMSG_DATA(header), sizeof(int));
    entry.viaMemfd = true;
    int seals = ::fcntl(passed, F_GET_SEALS);
    int required = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    entry.sealed = seals >= 0 && (seals & required) == required;
    struct stat info {};
    ::fstat(passed, &info);
    // The whole file is read from offset 0 at its fstat size; a short read marks the entry
    // malformed.
    data.assign(static_cast<size_t>(info.st_size), '\0');
    ssize_t got = ::pread(passed, data.data(), data.size(), 0);
    if (got != info.st_size)
      entry.wellFormed = false;
    ::close(passed);
  }
  if (entry.viaMemfd && n != 0)
    entry.wellFormed = false;  // the datagram itself must be empty
  std::optional<std::multimap<std::string, std::string>> fields = parse(data);
  if (!fields) {
    entry.wellFormed = false;
  } else {
    entry.fields = std::move(*fields);
  }
  return entry;
}

}  // namespace kestrune::testing
