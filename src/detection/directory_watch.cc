/*
 * Runs a background thread that blocks in poll on an inotify descriptor and an eventfd. On each
 * wake-up with queued events it drains them all and calls the handler once. start() creates both
 * descriptors before the constructor launches the thread. The destructor signals the eventfd,
 * joins the thread and only then closes the descriptors, so no handler run outlives destruction.
 */
#include "detection/directory_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrune {
namespace {

// IN_ONLYDIR makes inotify_add_watch fail on a path that is not a directory.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;

// Reads every event queued on the non-blocking inotify descriptor. True when at least one
// was read.
bool drainEvents(int fd) {
  // Events are never parsed; only whether any were queued matters.
  alignas(inotify_event) char buffer[16 * 1024];
  bool any = false;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      any = true;
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A zero read or any other error also ends the drain.
    return any;  // EAGAIN: the queue is empty
  }
}

}  // namespace

std::unique_ptr<DirectoryWatch> DirectoryWatch::start(const std::filesystem::path& directory,
                                                      Handler handler) {
  int inotifyFD = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFD < 0) {
    return nullptr;
  }
  if (::inotify_add_watch(inotifyFD, directory.c_str(), kWatchMask) < 0) {
    ::close(inotifyFD);
    return nullptr;
  }
  int stopFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFD < 0) {
    ::close(inotifyFD);
    return nullptr;
  }
  return std::unique_ptr<DirectoryWatch>(new DirectoryWatch(inotifyFD, stopFD, std::move(handler)));
}

DirectoryWatch::DirectoryWatch(int inotifyFD, int stopFD, Handler handler)
    : monitorFD(inotifyFD), stopFD(stopFD), handler(std::move(handler)) {
  // Started last, once every member run() reads is set.
  thread = std::thread([this] { run(); });
}

DirectoryWatch::~DirectoryWatch() {
  uint64_t one = 1;
  // The eventfd counter is never read, so it stays readable for run() and for any
  // sleepUnlessStopped() call.
  while (::write(stopFD, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // Joined before closing, because run() may still be polling both descriptors.
  if (thread.joinable()) {
    thread.join();
  }
  ::close(monitorFD);
  monitorFD = -1;
  ::close(stopFD);
  stopFD = -1;
}

bool DirectoryWatch::sleepUnlessStopped(std::chrono::milliseconds duration) const {
  auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd stop{stopFD, POLLIN, 0};
    // Once the deadline has passed, the timeout is zero and poll returns at once.
    int ready = ::poll(&stop, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) {
      return false;
    }
    if (ready == 0) {
      return true;
    }
    // Any other poll error counts as the sleep ending normally.
    if (errno != EINTR) {
      return true;
    }
  }
}

void DirectoryWatch::run() {
  for (;;) {
    pollfd fds[2] = {{stopFD, POLLIN, 0}, {monitorFD, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Stop is checked first, so events still queued do not cause another handler run once
    // destruction begins.
    if (fds[0].revents != 0) {
      return;
    }
    if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
      return;
    }
    // Everything queued so far belongs to this run; what arrives while the handler runs
    // stays queued and makes one more run.
    if (drainEvents(monitorFD)) {
      handler(*this);
    }
  }
}

}  // namespace kestrune
