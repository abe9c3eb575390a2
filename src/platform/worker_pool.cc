/*
 * A fixed set of threads shares one mutex-guarded queue. post appends a task and wakes one thread,
 * and each thread takes tasks from the front and runs them without holding the lock. The
 * destructor sets stopping, empties the queue, wakes every thread and joins them.
 */
#include "platform/worker_pool.h"

namespace kestrune {

WorkerPool::WorkerPool(size_t count) {
  threads.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    threads.emplace_back([this] { run(); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
    // Tasks not yet started are discarded, and from now on post ignores new tasks.
    tasks.clear();
  }
  wake.notify_all();
  for (std::thread& thread : threads) {
    thread.join();
  }
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (stopping)
      return;
    tasks.push_back(std::move(task));
  }
  wake.notify_one();
}

void WorkerPool::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> guard(lock);
      wake.wait(guard, [this] { return stopping || !tasks.empty(); });
      if (stopping)
        return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    // The task runs outside the lock, so post and the other workers are not blocked while it runs.
    task();
  }
}

}  // namespace kestrune
