#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(Utf8Test, DecodesWithMaximalSubpartReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},  // overlong lead bytes are never valid
      {"\xE1\x80"
       "A",
       fffd + "A"},                                     // truncated three-byte sequence: one U+FFFD
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate is three errors
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"end\xE2\x82", "end" + fffd},                    // cut off at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeUtf8Lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.expected) << c.input;
  }
}

}  // namespace
}  // namespace kestrune
