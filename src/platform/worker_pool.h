#ifndef KESTRUNE_PLATFORM_WORKER_POOL_H_
#define KESTRUNE_PLATFORM_WORKER_POOL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune {

// A few threads for slow, blocking work (child processes, key generation) that must not
// run on an event-loop thread. Tasks run in the order posted, several at a time. The
// destructor lets running tasks finish, drops the ones not started, and joins.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);

 private:
  void run();

  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::vector<std::thread> threads;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_WORKER_POOL_H_
