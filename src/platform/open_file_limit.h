#ifndef KESTRUNE_PLATFORM_OPEN_FILE_LIMIT_H_
#define KESTRUNE_PLATFORM_OPEN_FILE_LIMIT_H_

#include <cstdint>

namespace kestrune {

// Raises this process's soft limit on open descriptors (RLIMIT_NOFILE) to its hard limit.
// The usual soft limit of 1,024 is too low for a proxy: every intercepted connection takes
// two descriptors, one to the client and one to the host. Only for programs that wait on
// descriptors with epoll or poll, never select(), which cannot watch descriptors past
// 1,023. Returns the soft limit in force afterwards (the old one when it could not be
// raised), for the caller's messages. Call it early on the main thread.
uint64_t raiseOpenFileLimit();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_OPEN_FILE_LIMIT_H_
