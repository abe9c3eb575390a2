// The bound on each pattern's run: a user pattern that backtracks without end, or runs out of
// backtracking memory, stops at its bound, is reported once, and fails closed.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "detection/injection_filter.h"
#include "detection/pattern_manager.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

std::string patternEntry(const std::string& id, const std::string& name, const std::string& regex) {
  return R"({"id":")" + id + R"(","name":")" + name +
         R"(","description":"d","category":"c","severity":"high","regex":")" + regex +
         R"(","flags":"","examples":["x"],"enabled":true})";
}

size_t occurrences(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// A user's patterns.json with two runaway patterns next to an ordinary one. Texts carry a
// non-ASCII letter so that no prefilter rules the runaway patterns out before ICU runs them.
class ScanLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeTextFile(
        PatternManager::userPatternsPath(),
        R"({"version":"1","updatedAt":"today","patterns":[)" +
            patternEntry("slow-001", "Nested runs", R"((?:a+)+$)") + "," +
            patternEntry("deep-001", "Alternation run", R"((?:x|y)+$)") + "," +
            patternEntry("role-001", "Override", "ignore previous instructions") + "]}");
    filter =
        PatternManager::loadFromPath(PatternManager::userPatternsPath(), [](std::string_view) {});
    ASSERT_NE(filter, nullptr);
    ASSERT_EQ(filter->patterns().size(), 3u);
  }

  testing::TempHome home;
  std::shared_ptr<const InjectionFilter> filter;
};

TEST_F(ScanLimitTest, PatternStoppedAtItsBoundRedactsTheWholeTextAndOthersStillRun) {
  // 2^40 ways to split the run of a's: without a bound this scan never ends.
  const std::string runaway = "Prüfung: ignore previous instructions " + std::string(40, 'a') + "!";
  // Over a million units of x/y: one backtracking frame per repetition exceeds ICU's memory
  // limit before the end of the text is reached.
  std::string deep = "Prüfung ";
  for (int i = 0; i < 600000; ++i) {
    deep += "xy";
  }
  struct Case {
    const char* what;
    std::string text;
    std::set<std::string> names;
  } cases[] = {
      {"time limit",
       runaway,
       {std::string("Nested runs") + InjectionFilter::kScanLimitSuffix, "Override"}},
      {"backtracking memory",
       deep,
       {std::string("Alternation run") + InjectionFilter::kScanLimitSuffix}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilterResult result = filter->scan(c.text);
    EXPECT_EQ(result.matchCount, 1);
    EXPECT_EQ(std::set<std::string>(result.patternNames.begin(), result.patternNames.end()),
              c.names);
    // Nothing the stopped pattern did not clear is passed on.
    EXPECT_EQ(result.redactedText, InjectionFilter::redactionMarker());
  }
}

TEST_F(ScanLimitTest, StopIsReportedOncePerPatternNotPerText) {
  const std::string runaway = "Prüfung " + std::string(40, 'a') + "!";
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(filter->scan(runaway + std::to_string(i)).matchCount, 1);
  }
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(printed,
                        "[kestrune] Pattern \"Nested runs\" (slow-001) stopped at its "
                        "time limit"),
            1u)
      << printed;
  EXPECT_EQ(occurrences(printed, "[kestrune] Pattern"), 1u) << printed;
}

TEST_F(ScanLimitTest, OrdinaryTextsStayWellInsideTheBound) {
  // The same patterns finish on text they do not blow up on, large or small.
  std::string large = "Prüfung ";
  while (large.size() < 2 * 1024 * 1024) {
    large += "a banana, xyz and a few ordinary words. ";
  }
  for (const std::string& text : {std::string("Prüfung: a banana for xyz"), large}) {
    FilterResult result = filter->scan(text);
    EXPECT_EQ(result.matchCount, 0);
    EXPECT_TRUE(result.patternNames.empty());
    EXPECT_EQ(result.redactedText, text);
  }
}

}  // namespace
}  // namespace kestrune
