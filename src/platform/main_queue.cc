#include "platform/main_queue.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

namespace kestrune {

void AsioMainQueue::post(std::function<void()> task) {
  asio::post(context, std::move(task));
}

void AsioMainQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  // The timer is created on the queue's thread: an io_context's objects are not to be
  // touched from other threads while it runs.
  asio::io_context& queueContext = context;
  asio::post(queueContext, [&queueContext, delay, task = std::move(task)]() mutable {
    auto timer = std::make_shared<asio::steady_timer>(queueContext, delay);
    timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
      if (!error) {
        task();
      }
    });
  });
}

}  // namespace kestrune
