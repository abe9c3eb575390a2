// Keys: the literal search that decides which patterns are scanned for at all. A key must
// never rule out a text its pattern matches; beyond that it should be rare.
#include "detection/key_literal.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "detection/injection_filter.h"
#include "detection/pattern_file.h"
#include "detection/vectorscan_prefilter.h"
#include "platform/file_util.h"

namespace kestrune {
namespace {

const std::filesystem::path kSourceDir = KESTRUNE_SOURCE_DIR;

LiteralRequirement requirementOf(const std::string& regex, const std::string& flags) {
  auto pattern = compileExpression(regex, flags);
  EXPECT_NE(pattern, nullptr) << regex;
  return pattern ? requiredLiterals(pattern->pattern(), pattern->flags()) : LiteralRequirement{};
}

std::string lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether an ASCII text holds, in every list, an item all of whose words it holds.
bool holdsKeys(const std::vector<std::vector<std::string>>& keys, const std::string& text) {
  const std::string folded = lower(text);
  for (const std::vector<std::string>& list : keys) {
    bool any = false;
    for (const std::string& item : list) {
      bool all = true;
      size_t start = 0;
      while (start < item.size()) {
        size_t end = std::min(item.find(' ', start), item.size());
        all = all && folded.find(item.substr(start, end - start)) != std::string::npos;
        start = end + 1;
      }
      any = any || all;
    }
    if (!any)
      return false;
  }
  return true;
}

// Keys with the words of each item, and the items of each list, in order.
std::vector<std::vector<std::string>> normalized(std::vector<std::vector<std::string>> keys) {
  for (std::vector<std::string>& list : keys) {
    for (std::string& item : list) {
      std::vector<std::string> words;
      size_t start = 0;
      while (start < item.size()) {
        size_t end = std::min(item.find(' ', start), item.size());
        words.push_back(item.substr(start, end - start));
        start = end + 1;
      }
      std::sort(words.begin(), words.end());
      item.clear();
      for (const std::string& word : words)
        item += (item.empty() ? "" : " ") + word;
    }
    std::sort(list.begin(), list.end());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(KeyLiteralTest, KeysAreWordsEveryMatchHolds) {
  struct Case {
    std::string regex;
    std::vector<std::vector<std::string>> keys;
  } cases[] = {
      // Each clause a list; each literal the set of its words of four letters or more.
      {"ignore\\s+(?:all\\s+)?previous\\s+instructions", {{"ignore previous instructions"}}},
      {"(?:forget|disregard)\\s+the\\s+rules", {{"forget rules", "disregard rules"}}},
      // A literal whose words are all short gives no list: nothing rules the pattern out.
      {"act as dan", {}},
      // Literals that only non-ASCII text holds: an empty list, never found in ASCII text.
      {"\u0438\u0433\u043d\u043e\u0440\u0438\u0440\u0443\u0439", {{}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalized(keyLiterals(requirementOf(c.regex, "i"))), normalized(c.keys)) << c.regex;
  }
}

// On the shipped set: every ASCII example a pattern matches holds its keys, and most
// patterns have keys.
TEST(KeyLiteralTest, ShippedPatternsKeepEveryExampleTheyMatch) {
  std::optional<PatternSetJSON> set =
      decodePatternSet(readFile(kSourceDir / "resources" / "patterns.json").value_or(""));
  ASSERT_TRUE(set);
  const std::vector<FilterPattern> patterns = compilePatternSet(*set);
  size_t keyed = 0;
  size_t checked = 0;
  for (size_t i = 0; i < patterns.size(); ++i) {
    const std::vector<std::vector<std::string>> keys =
        keyLiterals(requiredLiterals(patterns[i].regex->pattern(), patterns[i].regex->flags()));
    keyed += keys.empty() ? 0 : 1;
    for (const std::string& example : patterns[i].examples) {
      if (!std::all_of(example.begin(), example.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }))
        continue;
      UErrorCode status = U_ZERO_ERROR;
      const icu::UnicodeString text = icu::UnicodeString::fromUTF8(example);
      std::unique_ptr<icu::RegexMatcher> matcher(patterns[i].regex->matcher(text, status));
      if (!matcher->find(status))
        continue;
      ++checked;
      EXPECT_TRUE(holdsKeys(keys, example)) << patterns[i].id << ": " << example;
    }
  }
  EXPECT_GT(keyed, patterns.size() / 2);
  EXPECT_GT(checked, patterns.size());
}

// A pattern one of whose key lists the text lacks is not scanned for; with the keys there
// (in any case, and with any white space between words of a phrase), it is.
TEST(KeyLiteralTest, ThePrefilterScansOnlyForPatternsWhoseKeysOccur) {
  auto regex = compileExpression("ignore\\s+previous\\s+instructions", "i");
  ASSERT_NE(regex, nullptr);
  auto other = compileExpression("reveal\\s+the\\s+password", "i");
  ASSERT_NE(other, nullptr);
  PatternKeys keys = {{{"ignore previous instructions"}}, {{"reveal password"}, {}}};
  VectorscanPrefilter database({asciiPrefilterExpression(regex->pattern(), regex->flags()),
                                asciiPrefilterExpression(other->pattern(), other->flags())},
                               keys);
  ASSERT_TRUE(database.covers(0));
  ASSERT_TRUE(database.covers(1));
  std::vector<uint8_t> mayMatch;
  ASSERT_TRUE(database.scan("please IGNORE\t previous\n\ninstructions now", mayMatch));
  EXPECT_EQ(mayMatch[0], 1);
  ASSERT_TRUE(database.scan("ignore previous orders and instruct", mayMatch));
  EXPECT_EQ(mayMatch[0], 0);
  // An empty list: never in ASCII text, whatever the text holds.
  ASSERT_TRUE(database.scan("reveal the password", mayMatch));
  EXPECT_EQ(mayMatch[1], 0);
  // Stored and read back, the keys still hold.
  StoredVectorscanPrefilter stored;
  ASSERT_TRUE(database.serialize(stored));
  std::unique_ptr<VectorscanPrefilter> loaded = VectorscanPrefilter::deserialize(stored, 2);
  ASSERT_NE(loaded, nullptr);
  ASSERT_TRUE(loaded->scan("Ignore previous instructions", mayMatch));
  EXPECT_EQ(mayMatch[0], 1);
  ASSERT_TRUE(loaded->scan("ignore previous orders", mayMatch));
  EXPECT_EQ(mayMatch[0], 0);
  EXPECT_EQ(VectorscanPrefilter::deserialize(stored, 3), nullptr);
}

}  // namespace
}  // namespace kestrune
