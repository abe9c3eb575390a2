#ifndef KESTRUNE_PROXY_EVENT_LOOP_GROUP_H_
#define KESTRUNE_PROXY_EVENT_LOOP_GROUP_H_

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune {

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

  // Stops every loop, joins the threads and destroys whatever the loops still held, which
  // closes every socket bound to them. Idempotent; must not be called from a loop thread.
  void shutdownGracefully();

 private:
  struct Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> nextIndex{0};
  std::mutex shutdownLock;
  bool isShutDown = false;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_EVENT_LOOP_GROUP_H_
