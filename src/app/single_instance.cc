/*
 * Keeps one app per user. claim() first connects to the socket path and sends a show request. If
 * no listener of the same user takes it, listen() binds and listens there, and a socket notifier
 * makes acceptRequests() read each later launch's request and emit activationRequested(). The
 * destructor closes the listener and removes the socket file only when listening succeeded, and
 * defaultSocketPath() picks the private runtime directory or a per-uid temporary name.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/console.h"

namespace kestrune {
namespace {

constexpr char kShowRequest[] = "show\n";
constexpr int kRequestTimeoutMs = 2000;

bool addressFor(const QString& path, sockaddr_un& address) {
  QByteArray bytes = QFile::encodeName(path);
  address = {};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero that address = {} leaves, so a path filling the
  // whole array is refused rather than cut short.
  if (bytes.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, bytes.constData(), static_cast<size_t>(bytes.size()));
  return true;
}

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), path(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  if (listener >= 0) {
    delete notifier;
    ::close(listener);
    ::unlink(QFile::encodeName(path).constData());
  }
}

QString SingleInstance::defaultSocketPath() {
  QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  struct stat info {};
  // The runtime directory is used only when it is absolute and is a directory owned by the
  // effective user with no group or other permission bits (mode & 077 == 0).
  if (runtime.startsWith('/') && ::stat(runtime.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
    return QString::fromLocal8Bit(runtime) + QStringLiteral("/kestrune-app");
  }
  return QDir::tempPath() + QStringLiteral("/kestrune-app-") + QString::number(::geteuid());
}

bool SingleInstance::askRunningInstance() {
  sockaddr_un address;
  if (!addressFor(path, address)) {
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  bool asked = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Only a listener of our own user is trusted with the request.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid()) {
      size_t length = sizeof kShowRequest - 1;
      // The request counts as delivered only when all five bytes of "show\n" were sent.
      asked = ::send(fd, kShowRequest, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
      // Wait for the running app to take the request (it closes its end).
      pollfd done{fd, POLLIN, 0};
      ::poll(&done, 1, kRequestTimeoutMs);
    }
  }
  ::close(fd);
  return asked;
}

bool SingleInstance::listen() {
  sockaddr_un address;
  if (!addressFor(path, address)) {
    return false;
  }
  listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    return false;
  }
  QByteArray file = QFile::encodeName(path);
  mode_t previous = ::umask(077);  // the socket is ours alone
  bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!bound && errno == EADDRINUSE) {
    // Nobody answered there (see claim()): a socket left by an instance that is gone.
    ::unlink(file.constData());
    bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ::umask(previous);
  // The backlog of 8 bounds the launches waiting to be accepted; on failure listener goes back to
  // -1, so the destructor neither closes nor unlinks.
  if (!bound || ::listen(listener, 8) != 0) {
    printLine("[kestrune-app] Cannot listen on " + path.toStdString() + ": " +
              std::strerror(errno) + "; a second launch will not find this one");
    ::close(listener);
    listener = -1;
    return false;
  }
  notifier = new QSocketNotifier(listener, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this] { acceptRequests(); });
  return true;
}

void SingleInstance::acceptRequests() {
  while (true) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      return;  // EAGAIN: none left
    }
    // The request is a few bytes the client sent before waiting: read them with a short
    // bound, never blocking the UI for long.
    char request[16] = {};
    size_t received = 0;
    pollfd readable{client, POLLIN, 0};
    // Reading stops at 15 bytes, at a newline, at end of stream, or after 200 ms with nothing
    // readable; request stays zero-terminated because its last byte is never written.
    while (received < sizeof request - 1 && ::poll(&readable, 1, 200) > 0) {
      ssize_t count = ::recv(client, request + received, sizeof request - 1 - received, 0);
      if (count <= 0) {
        break;
      }
      received += static_cast<size_t>(count);
      if (std::strchr(request, '\n') != nullptr) {
        break;
      }
    }
    ::close(client);
    // Only the exact text "show\n" counts; a partial, longer or different request is closed and
    // ignored.
    if (std::strcmp(request, kShowRequest) == 0) {
      printLine("[kestrune-app] Another launch asked for the panel");
      emit activationRequested();
    }
  }
}

SingleInstance::Role SingleInstance::claim() {
  if (askRunningInstance()) {
    return Role::secondary;
  }
  // A failed bind or listen yields alone, so the app runs without the guard instead of ending.
  return listen() ? Role::primary : Role::alone;
}

}  // namespace kestrune
