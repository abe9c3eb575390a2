#ifndef KESTRUNE_DETECTION_PATTERN_MANAGER_H_
#define KESTRUNE_DETECTION_PATTERN_MANAGER_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "detection/directory_watch.h"
#include "detection/injection_filter.h"
#include "platform/console.h"

namespace kestrune {

// Owns the application's current filter. It starts from the user's patterns.json in the
// application data directory when that file is usable, else from the resource pattern set
// (or the built-in list). It then watches the data directory: whenever an entry there is
// created, deleted or renamed (or the directory itself is renamed) it waits 0.3 s, reloads
// the user's file and, when that yields at least one pattern, swaps the new filter in and
// calls `onChange` on the watch thread. A file that cannot be used leaves the current
// filter in place. Filters already handed out are never changed. Its filters prepare their
// prefilters in the background (InjectionFilter::Preparation), so that neither the
// construction nor a reload waits for the cache to be read or the databases compiled.
class PatternManager {
 public:
  explicit PatternManager(std::function<void()> onChange = nullptr);
  // Stops the watch thread (waiting for a reload in progress) and closes its descriptors.
  ~PatternManager();
  PatternManager(const PatternManager&) = delete;
  PatternManager& operator=(const PatternManager&) = delete;

  // The current filter.
  std::shared_ptr<const InjectionFilter> filter() const;

  // Whether the data directory is being watched.
  bool watching() const { return fileMonitor != nullptr; }

  // The application data directory (created when missing) and the user's pattern file in it.
  static std::filesystem::path userPatternsDir();
  static std::filesystem::path userPatternsPath();

  // A filter from the pattern file at `path`, with the line "[kestrune] Loaded N patterns
  // from <file name> (SHA-256: <16 hex digits>...)", its prefilters prepared as
  // `preparation` says. Nothing, silently, when the file is missing, unreadable, does not
  // decode or has no pattern that compiles.
  static std::shared_ptr<const InjectionFilter> loadFromPath(
      const std::filesystem::path& path, const DiagnosticPrinter& print = printLine,
      InjectionFilter::Preparation preparation = InjectionFilter::Preparation::kNow);

  // The filter the application starts with: the user's file when usable, else the
  // resource pattern set or the built-in list.
  static std::shared_ptr<const InjectionFilter> loadInitialFilter(
      const DiagnosticPrinter& print = printLine);

 private:
  void startWatching();
  void handleChange(const DirectoryWatch& watch);

  mutable std::mutex lock;  // guards _filter only
  std::shared_ptr<const InjectionFilter> _filter;
  std::function<void()> onChange;
  std::filesystem::path patternsDirectory;
  std::unique_ptr<DirectoryWatch> fileMonitor;  // declared last: stopped first
};

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_PATTERN_MANAGER_H_
