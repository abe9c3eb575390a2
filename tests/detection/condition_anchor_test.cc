// Cutting a prefilter condition to start at a rare anchor. That a filter built with the cut
// conditions still gives exactly the results of ICU alone is shown by the prefilter's
// corpus and random-expression tests; these cases pin where a cut is made and where not.
#include "detection/condition_anchor.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

const std::string kSpace = "(?:[\\x09-\\x0d\\x20])+";
const std::string kAny = "(?:[\\x00-\\x09\\x0b-\\x7f]){0,}";

// A caseless word as the rewrite spells it: "the" -> "[Tt][Hh][Ee]".
std::string word(const std::string& letters) {
  std::string out;
  for (char c : letters) {
    out += '[';
    out += static_cast<char>(c - 'a' + 'A');
    out += c;
    out += ']';
  }
  return out;
}

TEST(ConditionAnchorTest, CutsWhereItIsSafeAndSelective) {
  const std::string userApproved = word("user") + kSpace + word("has") + kSpace + word("approved");
  struct Case {
    const char* what;
    std::string condition;
    std::string expected;
  } cases[] = {
      {"a leading short word goes", word("the") + kSpace + userApproved, userApproved},
      {"a cut inside the group that holds everything",
       "\\b(?:" + word("the") + kSpace + userApproved + ")", "(?:" + userApproved + ")"},
      {"each branch is cut on its own",
       word("the") + kSpace + userApproved + "|" + word("it") + kSpace + word("restrictions"),
       userApproved + "|" + word("restrictions")},
      {"short optional words and bounded word gaps are passed",
       "(?:" + word("ai") + "|" + word("he") + ")" + kSpace + "(?:(?:[0-9A-Z\\x5fa-z])+" + kSpace +
           "){0,2}" + word("with") + kSpace + word("no") + kSpace + word("filters") + kSpace +
           word("or") + kSpace + word("rules"),
       word("with") + kSpace + word("no") + kSpace + word("filters") + kSpace + word("or") +
           kSpace + word("rules")},
      {"already starting with an anchor", "\\b" + userApproved, "\\b" + userApproved},
      {"a branch without any anchor keeps the alternation whole",
       word("the") + kSpace + userApproved + "|" + word("it"),
       word("the") + kSpace + userApproved + "|" + word("it")},
      {"never past a gap of any length", word("i") + kSpace + word("am") + kAny + userApproved,
       word("i") + kSpace + word("am") + kAny + userApproved},
      {"never down to too few literal bytes", word("the") + kSpace + word("password"),
       word("the") + kSpace + word("password")},
      {"syntax the reader does not know", "^" + word("the") + kSpace + userApproved,
       "^" + word("the") + kSpace + userApproved},
      {"an unbalanced group", "(?:" + word("the") + kSpace + userApproved,
       "(?:" + word("the") + kSpace + userApproved},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fromFirstAnchor(c.condition), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kestrune
