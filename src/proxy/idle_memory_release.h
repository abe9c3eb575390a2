#ifndef KESTRUNE_PROXY_IDLE_MEMORY_RELEASE_H_
#define KESTRUNE_PROXY_IDLE_MEMORY_RELEASE_H_

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kestrune {

// Traffic seen by a proxy (connections accepted, requests inspected), counted from any
// thread.
using ProxyActivity = std::atomic<uint64_t>;

// Gives the heap memory that finished connections freed back to the system once the proxy
// has gone quiet. The C library's allocator keeps freed memory in the arena of the thread
// that used it, ready for reuse, and rarely returns it: without this a proxy that once
// served a thousand connections would keep their size resident for as long as it runs.
// Quiet means no activity during one whole kQuietPeriod; memory is released once per quiet
// spell that follows activity, never while traffic flows.
//
// Checks run on one event loop; the pending check owns the checker, so it ends when that
// loop is shut down.
class IdleMemoryRelease : public std::enable_shared_from_this<IdleMemoryRelease> {
 public:
  static constexpr std::chrono::seconds kQuietPeriod{10};

  // Starts checking `activity` on `loop` every kQuietPeriod.
  static void start(asio::io_context& loop, std::shared_ptr<const ProxyActivity> activity);

  IdleMemoryRelease(asio::io_context& loop, std::shared_ptr<const ProxyActivity> activity);

 private:
  void scheduleCheck();
  void check();

  asio::steady_timer timer;
  std::shared_ptr<const ProxyActivity> activity;
  uint64_t seenAtLastCheck = 0;
  uint64_t seenAtLastRelease = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_IDLE_MEMORY_RELEASE_H_
