#include "platform/main_queue.h"

#include <asio/post.hpp>

namespace kestrune {

void AsioMainQueue::post(std::function<void()> task) {
  asio::post(context, std::move(task));
}

}  // namespace kestrune
