#ifndef KESTRUNE_CONTROLLER_LOG_ENTRY_H_
#define KESTRUNE_CONTROLLER_LOG_ENTRY_H_

#include <chrono>
#include <string>

namespace kestrune {

// One line of the activity list, identified by `id`.
struct LogEntry {
  std::string id;  // a fresh UUID for every entry
  std::chrono::system_clock::time_point timestamp;
  std::string message;
  bool blocked = false;  // a detection or a failure to start: shown highlighted
};

}  // namespace kestrune

#endif  // KESTRUNE_CONTROLLER_LOG_ENTRY_H_
