#include "controller/cleanup_handlers.h"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "system/system_proxy.h"

namespace kestrune {
namespace {

// Allocated once and never freed: the signal thread runs until the process ends.
struct CleanupState {
  std::mutex lock;
  // Held while the termination handler runs, so that once setTerminationHandler() has
  // returned the handler it replaced is neither running nor about to run.
  std::mutex callLock;
  std::function<void()> terminationHandler;
  bool terminating = false;
  asio::io_context context{1};
  asio::signal_set signals{context, SIGTERM};
};

CleanupState& state() {
  static CleanupState* cleanup = new CleanupState;
  return *cleanup;
}

void endProcess() {
  std::fflush(nullptr);
  std::quick_exit(0);
}

void awaitTermination() {
  state().signals.async_wait([](const std::error_code& error, int) {
    if (error) {
      return;
    }
    SystemProxy::disable();
    {
      std::lock_guard<std::mutex> callGuard(state().callLock);
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> guard(state().lock);
        if (!state().terminating) {
          handler = state().terminationHandler;
        }
        state().terminating = true;
      }
      if (!handler) {
        endProcess();
      }
      handler();
    }
    awaitTermination();
  });
}

void exitHook() {
  SystemProxy::disable();
}

}  // namespace

void registerCleanupHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    awaitTermination();
    std::thread([] { state().context.run(); }).detach();
    std::atexit(exitHook);
  });
}

void setTerminationHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> callGuard(state().callLock);
  std::lock_guard<std::mutex> guard(state().lock);
  state().terminationHandler = std::move(handler);
}

}  // namespace kestrune
