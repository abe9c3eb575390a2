/*
 * Keeps the current injection filter and replaces it when the user's pattern file changes. The
 * constructor builds a first filter from the user's file, or else from the resource and built-in
 * patterns, before the directory watch starts. Change events then arrive on the watch thread in
 * handleChange, which builds a new filter without the lock and swaps it in under the lock. Readers
 * get a copy of the shared pointer through filter(), so a swap never touches a filter already in
 * use.
 */
#include "detection/pattern_manager.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "detection/pattern_file.h"
#include "platform/app_paths.h"
#include "platform/file_util.h"
#include "platform/resources.h"

namespace kestrune {
namespace {

constexpr std::chrono::milliseconds kReloadDelay{300};
constexpr char kPatternsFileName[] = "patterns.json";
// Filters built here prepare their prefilters in the background, unlike loadFromPath's default of
// kNow.
constexpr InjectionFilter::Preparation kPreparation = InjectionFilter::Preparation::kInBackground;

}  // namespace

PatternManager::PatternManager(std::function<void()> onChange)
    : onChange(std::move(onChange)), patternsDirectory(userPatternsDir()) {
  // Serving starts while the prefilters are read or compiled; scans meanwhile run every
  // pattern (InjectionFilter::Preparation).
  _filter = loadFromPath(patternsDirectory / kPatternsFileName, printLine, kPreparation);
  // Null means the user's file is missing, unreadable or undecodable, or has no pattern that
  // compiles.
  if (_filter == nullptr) {
    _filter =
        std::make_shared<const InjectionFilter>(InjectionFilter::loadAndVerifyPatterns(),
                                                InjectionFilter::Prefiltering::kFull, kPreparation);
  }
  startWatching();
}

PatternManager::~PatternManager() {
  fileMonitor.reset();  // joins the watch thread before the rest goes away
  onChange = nullptr;
}

std::shared_ptr<const InjectionFilter> PatternManager::filter() const {
  // Copying the pointer under the lock keeps the returned filter alive even if a reload swaps it
  // out right afterwards.
  std::lock_guard<std::mutex> guard(lock);
  return _filter;
}

std::filesystem::path PatternManager::userPatternsDir() {
  return applicationDataDirectory();
}

std::filesystem::path PatternManager::userPatternsPath() {
  return userPatternsDir() / kPatternsFileName;
}

std::shared_ptr<const InjectionFilter> PatternManager::loadFromPath(
    const std::filesystem::path& path, const DiagnosticPrinter& print,
    InjectionFilter::Preparation preparation) {
  // The error_code overload keeps a failing existence check from throwing, and such a failure
  // counts as missing.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return nullptr;
  }
  std::optional<std::string> bytes = readFile(path);
  if (!bytes) {
    return nullptr;
  }
  std::optional<PatternSetJSON> set = decodePatternSet(*bytes);
  if (!set) {
    return nullptr;
  }
  std::vector<FilterPattern> patterns = compilePatternSet(*set);
  // A file with no pattern that compiles never replaces a working filter.
  if (patterns.empty()) {
    return nullptr;
  }
  print("[kestrune] Loaded " + std::to_string(patterns.size()) + " patterns from " +
        path.filename().string() + " (SHA-256: " + digestPrefix(*bytes) + "...)");
  return std::make_shared<const InjectionFilter>(std::move(patterns),
                                                 InjectionFilter::Prefiltering::kFull, preparation);
}

std::shared_ptr<const InjectionFilter> PatternManager::loadInitialFilter(
    const DiagnosticPrinter& print) {
  // Uses loadFromPath's default preparation, kNow, unlike the constructor.
  if (auto user = loadFromPath(userPatternsPath(), print)) {
    return user;
  }
  return std::make_shared<const InjectionFilter>(
      InjectionFilter::loadAndVerifyPatterns(resourcePath(kPatternsFileName), print));
}

void PatternManager::startWatching() {
  // The callback captures this, which is why the destructor stops the watch before the other
  // members are destroyed.
  fileMonitor = DirectoryWatch::start(patternsDirectory,
                                      [this](const DirectoryWatch& watch) { handleChange(watch); });
}

void PatternManager::handleChange(const DirectoryWatch& watch) {
  // Returns false when the watch is stopped during the delay, and the reload is then abandoned.
  if (!watch.sleepUnlessStopped(kReloadDelay)) {
    return;
  }
  // Loading and compiling run without the lock, so callers of filter() are not held up by a
  // reload.
  std::shared_ptr<const InjectionFilter> loaded =
      loadFromPath(patternsDirectory / kPatternsFileName, printLine, kPreparation);
  if (loaded == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    // After the swap, loaded holds the previous filter.
    _filter.swap(loaded);
  }
  loaded.reset();  // the previous filter, released outside the lock
  printLine("[kestrune] Patterns hot-reloaded");
  // Runs on the watch thread, after the lock has been released.
  if (onChange) {
    onChange();
  }
}

}  // namespace kestrune
