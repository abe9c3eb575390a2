#include "extension/control_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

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
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(descriptor, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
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

}  // namespace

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
  if (body.size() > kMaxControlMessage)
    return false;
  uint32_t size = static_cast<uint32_t>(body.size());
  std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
  frame += body;
  size_t done = 0;
  bool first = true;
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
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char head[4];
  if (!readExactly(descriptor, reinterpret_cast<char*>(head), 4, deadline, receivedFd))
    return std::nullopt;
  uint32_t size =
      uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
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
  if (receivedFd != nullptr)
    *receivedFd = -1;
  auto failure = [](std::string text) {
    return nlohmann::json{{"ok", false}, {"error", std::move(text)}};
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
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
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::string replyError(const nlohmann::json& reply, const std::string& fallback) {
  auto it = reply.find("error");
  return it != reply.end() && it->is_string() ? it->get<std::string>() : fallback;
}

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
