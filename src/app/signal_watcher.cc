/*
 * Bridges SIGINT into the Qt event loop with a self-pipe: the signal handler writes one byte, and
 * a socket notifier on the read end drains the pipe and calls the stored handler. The pipe ends
 * live in file-scope state so the handler can reach them, which allows one active watcher per
 * process.
 */
#include "app/signal_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace kestrune {
namespace {

int pipeFds[2] = {-1, -1};
struct sigaction previousAction;

void onInterrupt(int) {
  char byte = 1;
  // Async-signal-safe; a full pipe just drops the extra byte.
  [[maybe_unused]] ssize_t written = ::write(pipeFds[1], &byte, 1);
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void()> handler, QObject* parent)
    : QObject(parent), handler(std::move(handler)) {
  // A pipe that is already open means another watcher holds it, and this one then stays inactive.
  if (pipeFds[0] >= 0 || ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return;
  }
  notifier = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
  connect(notifier.get(), &QSocketNotifier::activated, this, [this] {
    char buffer[16];
    while (::read(pipeFds[0], buffer, sizeof buffer) > 0) {
    }
    if (this->handler) {
      this->handler();
    }
  });
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previousAction);
}

InterruptWatcher::~InterruptWatcher() {
  if (!notifier) {
    return;
  }
  ::sigaction(SIGINT, &previousAction, nullptr);
  notifier.reset();
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  pipeFds[0] = pipeFds[1] = -1;
}

}  // namespace kestrune
