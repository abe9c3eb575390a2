#ifndef KESTRUNE_PROXY_EVENT_LOOP_GROUP_H_
#define KESTRUNE_PROXY_EVENT_LOOP_GROUP_H_

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune {

// Posts work to one loop from any thread, and quietly does nothing once the loop's group
// has shut down (where posting to the destroyed loop would be fatal).
class LoopPoster {
 public:
  explicit LoopPoster(asio::io_context& context) : context(&context) {}

  // False when the loop is gone; the task is then dropped.
  bool post(std::function<void()> task);

 private:
  friend class EventLoopGroup;
  std::mutex lock;
  asio::io_context* context;
};

// A fixed set of event loops, each an io_context run by one thread of its own. Everything
// bound to one loop runs on that loop's thread, one handler at a time.
class EventLoopGroup {
 public:
  // `threads` loops; 0 means one per processor core.
  explicit EventLoopGroup(size_t threads = 0);
  ~EventLoopGroup();

  EventLoopGroup(const EventLoopGroup&) = delete;
  EventLoopGroup& operator=(const EventLoopGroup&) = delete;

  size_t size() const { return loops.size(); }

  // The loops in turn, for spreading connections across threads.
  asio::io_context& next();

  // The poster of the loop that runs `context` (one of this group's).
  std::shared_ptr<LoopPoster> posterFor(const asio::io_context& context) const;

  // Stops every loop, joins the threads and destroys whatever the loops still held, which
  // closes every socket bound to them. Idempotent; must not be called from a loop thread.
  void shutdownGracefully();

 private:
  struct Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
    std::shared_ptr<LoopPoster> poster = std::make_shared<LoopPoster>(context);
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> nextIndex{0};
  std::mutex shutdownLock;
  bool isShutDown = false;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_EVENT_LOOP_GROUP_H_
