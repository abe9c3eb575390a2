#ifndef KESTRUNE_PLATFORM_MAIN_QUEUE_H_
#define KESTRUNE_PLATFORM_MAIN_QUEUE_H_

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace kestrune {

// The queue on which controller and interface state lives. Tasks posted to it run one at
// a time, in the order posted, on the thread that drives it. The desktop app drives it
// with Qt's event loop, the command line with an Asio io_context on its main thread.
class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Schedules `task` to run later on the main queue. Safe to call from any thread.
  virtual void post(std::function<void()> task) = 0;

  // Schedules `task` to run on the main queue once `delay` has passed. Safe to call from
  // any thread; a task still waiting when the queue goes away is dropped.
  virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// A main queue served by an io_context that the owner runs on its main thread.
class AsioMainQueue : public MainQueue {
 public:
  explicit AsioMainQueue(asio::io_context& context) : context(context) {}

  void post(std::function<void()> task) override;
  void postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;

  asio::io_context& ioContext() { return context; }

 private:
  asio::io_context& context;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_MAIN_QUEUE_H_
