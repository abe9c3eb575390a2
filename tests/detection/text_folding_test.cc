// The folded copy and its map back onto the text.
#include "detection/text_folding.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>

#include <map>
#include <string>

namespace kestrune {
namespace {

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The look-alike table is what ICU's spoof checker says today: every letter whose skeleton is
// one ASCII letter's folds to that letter (upper case where I and l share "l").
TEST(TextFoldingTest, LookAlikeLettersAreTheSpoofCheckersSkeletons) {
  UErrorCode status = U_ZERO_ERROR;
  USpoofChecker* checker = uspoof_open(&status);
  ASSERT_TRUE(U_SUCCESS(status));
  auto skeleton = [&](UChar32 c) {
    icu::UnicodeString out;
    UErrorCode error = U_ZERO_ERROR;
    uspoof_getSkeletonUnicodeString(checker, 0, icu::UnicodeString(c), out, &error);
    return utf8(out);
  };
  std::map<std::string, std::string> ascii;
  for (char c = 'A'; c <= 'z'; ++c) {
    if (std::isalpha(static_cast<unsigned char>(c)))
      ascii[skeleton(c)] += c;
  }
  int differences = 0;
  for (UChar32 c = 0x80; c < 0x110000; ++c) {
    if (!u_isalpha(c))
      continue;
    auto found = ascii.find(skeleton(c));
    if (found == ascii.end())
      continue;
    const std::string& letters = found->second;
    char16_t expected = letters.size() == 1 ? letters[0] : (u_isupper(c) ? letters[0] : letters[1]);
    if (foldedLetter(c) != expected && ++differences < 20) {
      ADD_FAILURE() << "U+" << std::hex << c << " folds to " << char(foldedLetter(c))
                    << ", its skeleton says " << char(expected)
                    << " (regenerate look_alike_letters.inc)";
    }
  }
  uspoof_close(checker);
  EXPECT_EQ(differences, 0);
}

TEST(TextFoldingTest, RangesMapBackOntoTheTextThatProducedThem) {
  // "ﬁ" (1 unit) -> "fi"; U+200B removed; "e" + U+0301 (2 units) -> "e"; Cyrillic о -> "o"
  // one for one; U+E0041 (2 units) removed, or a space.
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8("\uFB01x\u200Bye\u0301\u043E\U000E0041z");
  FoldedText removed = FoldedText::fold(input, FoldedText::Invisible::kRemoved);
  ASSERT_EQ(utf8(removed.text()), "fixyeoz");
  EXPECT_EQ(removed.inputRange(0, 2), std::make_pair(0, 1));  // the ligature
  EXPECT_EQ(removed.inputRange(1, 2), std::make_pair(0, 1));  // part of it: all of it
  EXPECT_EQ(removed.inputRange(2, 3), std::make_pair(1, 2));  // x, not the invisible after
  EXPECT_EQ(removed.inputRange(2, 4), std::make_pair(1, 4));  // x..y, the invisible inside
  EXPECT_EQ(removed.inputRange(4, 5), std::make_pair(4, 6));  // e and its mark
  EXPECT_EQ(removed.inputRange(5, 6), std::make_pair(6, 7));  // о
  EXPECT_EQ(removed.inputRange(6, 7), std::make_pair(9, 10));
  EXPECT_EQ(removed.inputRange(7, 7), std::make_pair(10, 10));
  EXPECT_TRUE(removed.hadInvisible());

  FoldedText spaced = FoldedText::fold(input, FoldedText::Invisible::kSpace);
  ASSERT_EQ(utf8(spaced.text()), "fix yeo z");
  EXPECT_EQ(spaced.inputRange(3, 4), std::make_pair(2, 3));
  EXPECT_EQ(spaced.inputRange(7, 8), std::make_pair(7, 9));
}

// Letters of other scripts fold one by one until one is joined by what follows it: a mark
// NFKC composes with it, a vowel that completes a Hangul syllable. Such a pair maps back
// onto both of its characters.
TEST(TextFoldingTest, LettersOfOtherScriptsFoldAloneUntilTheNextJoinsThem) {
  struct Case {
    const char* input;
    const char* folded;
    std::pair<int32_t, int32_t> copyRange;
    std::pair<int32_t, int32_t> inputRange;
  };
  const Case cases[] = {
      {"\u0436\u043E\u0308\u0436", "\u0436o\u0436", {1, 2}, {1, 3}},  // жӧж: о + mark -> o
      {"\u65E5\u304B\u3099\u672C", "\u65E5\u304C\u672C", {1, 2}, {1, 3}},  // か + ゙ -> が
      {"\uD55C\u1100\u1161\uD55C", "\uD55C\uAC00\uD55C", {1, 2}, {1, 3}},  // ᄀ + ᅡ -> 가
      {"\u0436\u043E\u0436", "\u0436o\u0436", {2, 3}, {2, 3}},             // о alone -> o
      {"\u4E2D\uFF0C\u6587", "\u4E2D,\u6587", {1, 2}, {1, 2}},             // fullwidth comma
  };
  for (const Case& c : cases) {
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(c.input);
    const FoldedText folded = FoldedText::fold(input, FoldedText::Invisible::kRemoved);
    EXPECT_EQ(utf8(folded.text()), c.folded) << c.input;
    EXPECT_EQ(folded.inputRange(c.copyRange.first, c.copyRange.second), c.inputRange) << c.input;
    // Folding the text again gives the same copy: what is worked out once is kept right.
    EXPECT_EQ(FoldedText::fold(input, FoldedText::Invisible::kRemoved).text(), folded.text());
  }
}

// The map costs nothing where the copy keeps the text's length, and one entry per change
// elsewhere.
TEST(TextFoldingTest, TheMapStaysSmall) {
  icu::UnicodeString lookAlikes;
  for (int i = 0; i < 100000; ++i)
    lookAlikes.append(static_cast<UChar>(i % 2 ? 0x043E : 0x0456));  // о, і
  FoldedText folded = FoldedText::fold(lookAlikes, FoldedText::Invisible::kRemoved);
  EXPECT_EQ(folded.text().length(), lookAlikes.length());
  EXPECT_LE(folded.mapBytes(), 64u);
}

}  // namespace
}  // namespace kestrune
