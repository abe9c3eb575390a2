#ifndef KESTRUNE_DETECTION_DIRECTORY_WATCH_H_
#define KESTRUNE_DETECTION_DIRECTORY_WATCH_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace kestrune {

// Watches one directory with inotify from a background thread of its own: entries created,
// deleted or renamed inside it, and the renaming of the directory itself. After each batch
// of events the handler runs once on that thread; events that arrive while it runs are
// merged into exactly one further run, and runs never overlap. Destruction wakes the
// thread, waits for a run in progress to finish and closes the descriptors.
class DirectoryWatch {
 public:
  using Handler = std::function<void(const DirectoryWatch&)>;

  // Nothing when the directory cannot be watched (missing, not a directory, no inotify).
  static std::unique_ptr<DirectoryWatch> start(const std::filesystem::path& directory,
                                               Handler handler);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // For handlers: waits `duration`, or less when the watch is being destroyed. False when
  // it is, so the handler can return at once.
  bool sleepUnlessStopped(std::chrono::milliseconds duration) const;

  // The inotify descriptor, -1 once closed.
  int descriptor() const { return monitorFD; }

 private:
  DirectoryWatch(int inotifyFD, int stopFD, Handler handler);
  void run();

  int monitorFD;
  int stopFD;  // eventfd, readable once destruction begins
  Handler handler;
  std::thread thread;
};

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_DIRECTORY_WATCH_H_
