// The pattern manager with real files in a temporary data directory: the first filter, and
// reloads driven by inotify events on the directory.
#include "detection/pattern_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "detection/pattern_file.h"
#include "platform/console.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds a one-pattern file whose default expression is id + "-marker"; the regex goes into a JSON
// string unescaped, so it must hold no quote or backslash.
std::string patternFile(const std::string& id, const std::string& regex = "") {
  std::string expression = regex.empty() ? id + "-marker" : regex;
  return R"({"version":"t","updatedAt":"t","patterns":[{"id":")" + id + R"(","name":"Custom )" +
         id + R"(","description":"","category":"c","severity":"high","regex":")" + expression +
         R"(","flags":"i","examples":[],"enabled":true}]})";
}

// Counts onChange calls; optionally holds the first one until released.
class Reloads {
 public:
  // Prints the line the ordering test looks for, counts the call and wakes waiters; with holdFirst
  // set it then blocks inside the first call until release, keeping that reload running.
  std::function<void()> callback() {
    return [this] {
      printLine("[kestrune] Patterns updated");
      std::unique_lock<std::mutex> guard(lock);
      ++count;
      changed.notify_all();
      changed.wait(guard, [this] { return !holdFirst || count > 1 || released; });
    };
  }
  // True once at least expected calls have happened, false if the timeout passes first.
  bool waitFor(int expected, std::chrono::seconds timeout = 15s) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] { return count >= expected; });
  }
  int current() {
    std::lock_guard<std::mutex> guard(lock);
    return count;
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
  // Read inside the callback, so it must be set before the manager can call it.
  bool holdFirst = false;

 private:
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;
  bool released = false;
};

std::string firstId(const PatternManager& manager) {
  // filter() hands out a shared snapshot; "" stands for a filter with no patterns.
  auto filter = manager.filter();
  return filter->patterns().empty() ? "" : filter->patterns().front().id;
}

void writeAtomically(const fs::path& target, const std::string& contents) {
  // The temporary file sits in the same directory, so the rename replaces the target in one step,
  // the way editors save by rename.
  fs::path temporary = target.parent_path() / (target.filename().string() + ".tmp");
  testing::writeTextFile(temporary, contents);
  fs::rename(temporary, target);
}

// Lines printed since the capture began.
class PrintedLines {
 public:
  // Captures stdout from construction on; if take() was never called, the destructor still ends
  // the capture so later output is not swallowed.
  PrintedLines() { ::testing::internal::CaptureStdout(); }
  ~PrintedLines() {
    if (!taken)
      ::testing::internal::GetCapturedStdout();
  }
  std::string take() {
    taken = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken = false;
};

TEST(PatternManagerTest, FirstStartWithoutUserFileUsesTheResourceSet) {
  testing::TempHome home;
  PrintedLines printed;
  {
    PatternManager manager;
    EXPECT_TRUE(fs::is_directory(home.appDataDirectory()));
    EXPECT_TRUE(manager.watching());
    // More than six patterns shows the resource set was loaded rather than the six built-in
    // fallbacks.
    EXPECT_GT(manager.filter()->patterns().size(), 6u);  // the resource set, not the fallback
  }
  std::string out = printed.take();
  EXPECT_NE(out.find("[kestrune] Loaded patterns.json (SHA-256: "), std::string::npos) << out;
  EXPECT_NE(out.find("[kestrune] Compiled "), std::string::npos) << out;
}

TEST(PatternManagerTest, StartsFromAUsableUserFileOnly) {
  struct Case {
    const char* what;
    std::string contents;
    bool usable;
  } cases[] = {
      {"valid", patternFile("user"), true},
      {"broken JSON", "{\"patterns\": [", false},
      {"no expression compiles", patternFile("bad", "(unclosed"), false},
  };
  for (const Case& c : cases) {
    testing::TempHome home;
    testing::writeTextFile(home.appDataDirectory() / "patterns.json", c.contents);
    PrintedLines printed;
    std::string id;
    {
      PatternManager manager;
      id = firstId(manager);
    }
    std::string out = printed.take();
    if (c.usable) {
      EXPECT_EQ(id, "user") << c.what;
      EXPECT_NE(out.find("[kestrune] Loaded 1 patterns from patterns.json (SHA-256: " +
                         digestPrefix(c.contents) + "...)\n"),
                std::string::npos)
          << out;
      // A usable user file is used instead of the resource set, so no "Compiled" line is printed.
      EXPECT_EQ(out.find("Compiled"), std::string::npos) << out;
    } else {
      // An unusable user file is not used and the resource file is loaded instead, which prints
      // its own digest line.
      EXPECT_NE(id, "bad") << c.what;
      EXPECT_NE(out.find("[kestrune] Loaded patterns.json (SHA-256: "), std::string::npos)
          << c.what << ": " << out;
    }
  }
}

TEST(PatternManagerTest, CopyingAFileInReloadsAndReports) {
  testing::TempHome home;
  Reloads reloads;
  PrintedLines printed;
  PatternManager manager(reloads.callback());
  const std::string contents = patternFile("copied");
  // Written outside the data directory first, so the watched directory only sees the file when the
  // copy arrives.
  testing::writeTextFile(home.tempDirectory() / "patterns.json", contents);
  fs::copy_file(home.tempDirectory() / "patterns.json", home.appDataDirectory() / "patterns.json");
  ASSERT_TRUE(reloads.waitFor(1));
  EXPECT_EQ(firstId(manager), "copied");
  EXPECT_EQ(manager.filter()->scan("the copied-marker here").matchCount, 1);

  std::string out = printed.take();
  std::string loaded =
      "[kestrune] Loaded 1 patterns from patterns.json (SHA-256: " + digestPrefix(contents) +
      "...)\n";
  size_t first = out.find(loaded);
  size_t second = out.find("[kestrune] Patterns hot-reloaded\n");
  size_t third = out.find("[kestrune] Patterns updated\n");
  ASSERT_NE(first, std::string::npos) << out;
  // The reload is logged first, then reported, and onChange runs last.
  EXPECT_LT(first, second) << out;
  EXPECT_LT(second, third) << out;
  EXPECT_NE(third, std::string::npos) << out;
}

TEST(PatternManagerTest, SavingByRenameReloadsAndBrokenFilesAreIgnored) {
  testing::TempHome home;
  const fs::path file = home.appDataDirectory() / "patterns.json";
  testing::writeTextFile(file, patternFile("first"));
  Reloads reloads;
  PatternManager manager(reloads.callback());
  ASSERT_EQ(firstId(manager), "first");

  writeAtomically(file, patternFile("second"));
  ASSERT_TRUE(reloads.waitFor(1));
  EXPECT_EQ(firstId(manager), "second");

  // A file with a syntax error: the reload finds nothing usable and the filter stays.
  std::shared_ptr<const InjectionFilter> before = manager.filter();
  int count = reloads.current();
  writeAtomically(file, "{\"version\": \"1\", \"patterns\": [");
  // A failed reload never calls onChange, so there is nothing to wait for; a fixed pause has to
  // do, and the unchanged pointer shows the old filter object was kept.
  std::this_thread::sleep_for(1500ms);  // let the reload attempt run
  EXPECT_EQ(manager.filter(), before);
  EXPECT_EQ(reloads.current(), count);

  // The watch still works afterwards.
  writeAtomically(file, patternFile("third"));
  ASSERT_TRUE(reloads.waitFor(count + 1));
  EXPECT_EQ(firstId(manager), "third");
}

TEST(PatternManagerTest, UnrelatedEntriesAndDirectoryRenamesTriggerReloads) {
  testing::TempHome home;
  const fs::path directory = home.appDataDirectory();
  testing::writeTextFile(directory / "patterns.json", patternFile("kept"));
  Reloads reloads;
  PatternManager manager(reloads.callback());

  // Any entry created or removed in the directory causes a reload, whatever its name.
  testing::writeTextFile(directory / "notes.txt", "unrelated");
  ASSERT_TRUE(reloads.waitFor(1));
  fs::remove(directory / "notes.txt");
  ASSERT_TRUE(reloads.waitFor(2));

  // Renaming the directory away and back: the second reload finds the file again.
  int count = reloads.current();
  // The watch is on the directory itself; after it is moved back, a reload still happens and finds
  // patterns.json.
  fs::rename(directory, directory.string() + ".moved");
  std::this_thread::sleep_for(500ms);
  fs::rename(directory.string() + ".moved", directory);
  ASSERT_TRUE(reloads.waitFor(count + 1));
  EXPECT_EQ(firstId(manager), "kept");
}

TEST(PatternManagerTest, EventsDuringAReloadMergeIntoExactlyOneMore) {
  testing::TempHome home;
  const fs::path directory = home.appDataDirectory();
  testing::writeTextFile(directory / "patterns.json", patternFile("merged"));
  Reloads reloads;
  reloads.holdFirst = true;
  PatternManager manager(reloads.callback());

  // The first reload's callback blocks inside onChange, holding the reload busy while the five
  // writes below land.
  testing::writeTextFile(directory / "trigger", "");
  ASSERT_TRUE(reloads.waitFor(1));  // the first run is now inside onChange
  for (int i = 0; i < 5; ++i) {
    testing::writeTextFile(directory / ("burst-" + std::to_string(i)), "");
  }
  reloads.release();
  ASSERT_TRUE(reloads.waitFor(2));
  std::this_thread::sleep_for(1500ms);  // time for any further (wrong) runs to show
  // Exactly two calls: every event that arrived while the first reload was busy merged into a
  // single further run.
  EXPECT_EQ(reloads.current(), 2);
}

// Counts the process's open descriptors on Linux; the iterator's own descriptor is counted by both
// calls alike.
int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

TEST(PatternManagerTest, DestructionStopsTheWatchAndClosesItsDescriptors) {
  testing::TempHome home;
  testing::writeTextFile(home.appDataDirectory() / "patterns.json", patternFile("x"));
  int before = openDescriptors();
  {
    Reloads reloads;
    PatternManager manager(reloads.callback());
    EXPECT_TRUE(manager.watching());
    EXPECT_GT(openDescriptors(), before);
    // Destroyed while a reload waits out its delay.
    testing::writeTextFile(home.appDataDirectory() / "pending", "");
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(PatternManagerTest, NoWatchWhenTheDirectoryCannotBeWatched) {
  testing::TempHome home;
  // A data home that is a file: the data directory cannot exist, loading falls back.
  testing::writeTextFile(home.dataHome(), "not a directory");
  PrintedLines printed;
  PatternManager manager;
  EXPECT_FALSE(manager.watching());
  EXPECT_GT(manager.filter()->patterns().size(), 0u);
}

}  // namespace
}  // namespace kestrune
