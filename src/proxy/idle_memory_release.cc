/*
 * Runs a self-rescheduling timer on one loop that compares the activity count with earlier
 * readings and trims the heap after a quiet spell that follows activity.
 */
#include "proxy/idle_memory_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrune {

void IdleMemoryRelease::start(asio::io_context& loop,
                              std::shared_ptr<const ProxyActivity> activity) {
  std::make_shared<IdleMemoryRelease>(loop, std::move(activity))->scheduleCheck();
}

IdleMemoryRelease::IdleMemoryRelease(asio::io_context& loop,
                                     std::shared_ptr<const ProxyActivity> activity)
    : timer(loop), activity(std::move(activity)) {}

void IdleMemoryRelease::scheduleCheck() {
  timer.expires_after(kQuietPeriod);
  timer.async_wait([self = shared_from_this()](std::error_code error) {
    if (!error) {
      self->check();
      self->scheduleCheck();
    }
  });
}

void IdleMemoryRelease::check() {
  uint64_t seen = activity->load(std::memory_order_relaxed);
  bool quiet = seen == seenAtLastCheck;
  seenAtLastCheck = seen;
  // Trim only when the count stood still for a whole period and has moved since the last trim:
  // checks reading 5, 5, 5 trim on the second and not the third, and a count still at 0 never
  // trims.
  if (!quiet || seen == seenAtLastRelease) {
    return;
  }
  seenAtLastRelease = seen;
#if defined(__GLIBC__)
  // Every arena's free pages, not only those at the top of the main heap.
  ::malloc_trim(0);
#endif
}

}  // namespace kestrune
