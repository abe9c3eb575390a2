#ifndef KESTRUNE_CONTROLLER_CLEANUP_HANDLERS_H_
#define KESTRUNE_CONTROLLER_CLEANUP_HANDLERS_H_

#include <functional>

namespace kestrune {

// The process-wide clean-up that switches the system auto-proxy off when the process ends:
//  - SIGTERM is caught by a signal set served on a small thread of its own, so it is
//    handled outside the signal handler and whatever the main loop is busy with. There
//    SystemProxy::disable() runs, and then the termination handler when one is set;
//    otherwise the process ends at once with status 0 (without running static
//    destructors under threads that are still working).
//  - An exit hook (std::atexit) runs SystemProxy::disable() at every normal exit.
// The first call registers both for the life of the process; later calls do nothing.
void registerCleanupHandlers();

// Lets a front end finish a SIGTERM itself, e.g. by stopping cleanly on its own loop. The
// handler runs on the signal thread after SystemProxy::disable(); it must only schedule
// work and return. A second SIGTERM while the first is being finished ends the process with
// status 0. An empty handler restores the default; once this returns, the handler it
// replaced is no longer running.
void setTerminationHandler(std::function<void()> handler);

}  // namespace kestrune

#endif  // KESTRUNE_CONTROLLER_CLEANUP_HANDLERS_H_
