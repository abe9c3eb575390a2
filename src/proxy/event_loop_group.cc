#include "proxy/event_loop_group.h"

#include <algorithm>
#include <asio/post.hpp>

namespace kestrune {

EventLoopGroup::EventLoopGroup(size_t threads) {
  if (threads == 0) {
    threads = std::max(1u, std::thread::hardware_concurrency());
  }
  loops.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    auto loop = std::make_unique<Loop>();
    Loop* raw = loop.get();
    raw->thread = std::thread([raw] { raw->context.run(); });
    loops.push_back(std::move(loop));
  }
}

bool LoopPoster::post(std::function<void()> task) {
  std::lock_guard<std::mutex> guard(lock);
  if (context == nullptr) {
    return false;
  }
  asio::post(*context, std::move(task));
  return true;
}

EventLoopGroup::~EventLoopGroup() {
  shutdownGracefully();
}

asio::io_context& EventLoopGroup::next() {
  // Callers stop asking for loops before the group shuts down (the listener closes first).
  return loops[nextIndex.fetch_add(1, std::memory_order_relaxed) % loops.size()]->context;
}

std::shared_ptr<LoopPoster> EventLoopGroup::posterFor(const asio::io_context& context) const {
  for (const auto& loop : loops) {
    if (&loop->context == &context) {
      return loop->poster;
    }
  }
  return nullptr;
}

void EventLoopGroup::shutdownGracefully() {
  std::lock_guard<std::mutex> guard(shutdownLock);
  if (isShutDown) {
    return;
  }
  isShutDown = true;
  for (auto& loop : loops) {
    std::lock_guard<std::mutex> posting(loop->poster->lock);
    loop->poster->context = nullptr;
  }
  for (auto& loop : loops) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops) {
    if (loop->thread.joinable()) {
      loop->thread.join();
    }
  }
  // Destroying each io_context destroys its pending handlers without running them, which
  // releases the connections they own; their sockets close.
  loops.clear();
}

}  // namespace kestrune
