#ifndef KESTRUNE_DETECTION_REGEX_SOURCE_READER_H_
#define KESTRUNE_DETECTION_REGEX_SOURCE_READER_H_

#include <unicode/unistr.h>

#include <cstdint>

namespace kestrune {

// A cursor over the source of an ICU regular expression, with the lexical pieces that the
// prefilters' readers of that syntax share: code points, decimal counts and the character
// escapes. The readers derive from it and keep the grammar to themselves.
class RegexSourceReader {
 protected:
  explicit RegexSourceReader(const icu::UnicodeString& source) : text(source) {}

  bool atEnd() const { return pos >= text.length(); }
  // The code point at the cursor, or U_SENTINEL at the end.
  UChar32 peek() const { return atEnd() ? U_SENTINEL : text.char32At(pos); }
  // The code point after the one at the cursor, or U_SENTINEL.
  UChar32 peekAfter() const;
  void advance() { pos = text.moveIndex32(pos, 1); }
  // Steps over `c` when it is next.
  bool accept(UChar32 c);

  // Reads a decimal number of at least one digit (values past 2^30 read as 2^30).
  bool digits(int64_t& value);

  enum class Escape {
    kCharacter,  // read into the code point
    kMalformed,  // a character escape with bad or missing digits
    kOther,      // not a character escape; nothing was read
  };
  // Just after a backslash: reads \a \e \f \n \r \t, \uhhhh, \Uhhhhhhhh, \xhh or \x{h...}.
  Escape characterEscape(UChar32& c);

  const icu::UnicodeString& text;
  int32_t pos = 0;

 private:
  // Reads `count` hexadecimal digits (or, for -1, digits up to a closing brace).
  bool hexDigits(int count, UChar32& c);
};

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_REGEX_SOURCE_READER_H_
