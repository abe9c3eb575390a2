// kestrune scan with a user pattern that backtracks without end: the result on standard
// output stays one JSON document, and the pattern's stop is reported on standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "detection/injection_filter.h"
#include "support/background_process.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ScanLimitCommandTest, RunawayUserPatternFailsClosedAndKeepsStandardOutputJson) {
  testing::TempHome home;
  const std::filesystem::path patterns = home.root() / "patterns.json";
  // The only pattern nests one quantifier inside another and is anchored at the end, so a long run
  // of a's that doesn't reach the end makes the match backtrack heavily.
  testing::writeTextFile(
      patterns,
      R"({"version":"1","updatedAt":"today","patterns":[{"id":"slow-001","name":"Nested runs",)"
      R"("description":"d","category":"c","severity":"high","regex":"(?:a+)+$","flags":"",)"
      R"("examples":["x"],"enabled":true}]})");
  const std::filesystem::path text = home.root() / "prompt.txt";
  // Forty a's followed by '!' make the end anchor fail after every split of the run, and the
  // leading non-ASCII word puts multi-byte UTF-8 before that run.
  testing::writeTextFile(text, "Prüfung " + std::string(40, 'a') + "!");

  testing::BackgroundProcess scan(testing::builtExecutable("kestrune"),
                                  {"scan", text.string(), "--patterns", patterns.string()});
  ASSERT_TRUE(scan.started());
  EXPECT_EQ(scan.wait(std::chrono::seconds(120)), 1);  // found something
  std::string out;
  for (const std::string& line : scan.outputLines()) {
    out += line + "\n";
  }
  // With exceptions off, bad input yields a discarded value instead of throwing, so output that
  // isn't one JSON document fails the is_object check and is printed.
  nlohmann::json result = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(result.is_object()) << out;
  // The stopped pattern counts as one match, named with the scan-limit suffix, and the text comes
  // back as the redaction marker alone.
  EXPECT_EQ(result["matchCount"], 1);
  EXPECT_THAT(result["patternNames"].get<std::vector<std::string>>(),
              ElementsAre(std::string("Nested runs") + InjectionFilter::kScanLimitSuffix));
  EXPECT_EQ(result["redactedText"], InjectionFilter::redactionMarker());
  EXPECT_THAT(scan.errorOutput(),
              HasSubstr("[kestrune] Pattern \"Nested runs\" (slow-001) stopped at its time limit"));
}

}  // namespace
}  // namespace kestrune
