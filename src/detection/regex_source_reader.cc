/*
 * Implements the harder cursor steps of RegexSourceReader: one code point of lookahead,
 * conditional stepping, clamped decimal counts and character escapes. characterEscape is called
 * just past a backslash. For u, U and x it steps over the letter and hands off to hexDigits, which
 * reads either a fixed count of digits or, after an opening brace, digits up to the closing one.
 */
#include "detection/regex_source_reader.h"

#include <algorithm>

namespace kestrune {

UChar32 RegexSourceReader::peekAfter() const {
  // moveIndex32 steps over a whole surrogate pair, so `next` lands on the following code point.
  int32_t next = text.moveIndex32(pos, 1);
  return next >= text.length() ? U_SENTINEL : text.char32At(next);
}

bool RegexSourceReader::accept(UChar32 c) {
  if (peek() != c) {
    return false;
  }
  advance();
  return true;
}

bool RegexSourceReader::digits(int64_t& value) {
  if (peek() < '0' || peek() > '9') {
    return false;
  }
  value = 0;
  while (peek() >= '0' && peek() <= '9') {
    // The clamp stops value * 10 from overflowing: for example, "9999999999" reads as 1073741824.
    value = std::min<int64_t>(value * 10 + (peek() - '0'), int64_t{1} << 30);
    advance();
  }
  return true;
}

RegexSourceReader::Escape RegexSourceReader::characterEscape(UChar32& c) {
  auto hex = [&](int count) {
    return hexDigits(count, c) ? Escape::kCharacter : Escape::kMalformed;
  };
  switch (peek()) {
    case 'a':
      c = 0x07;
      break;
    case 'e':
      c = 0x1B;
      break;
    case 'f':
      c = 0x0C;
      break;
    case 'n':
      c = 0x0A;
      break;
    case 'r':
      c = 0x0D;
      break;
    case 't':
      c = 0x09;
      break;
    case 'u':
      advance();
      return hex(4);
    case 'U':
      advance();
      return hex(8);
    case 'x':
      advance();
      // For \x{...}, -1 makes hexDigits read up to the closing brace; a bare \x reads exactly two
      // digits.
      return hex(accept('{') ? -1 : 2);
    default:
      return Escape::kOther;
  }
  // Only the single-letter escapes reach here; the hex cases advanced before their digits.
  advance();
  return Escape::kCharacter;
}

bool RegexSourceReader::hexDigits(int count, UChar32& c) {
  UChar32 value = 0;
  int read = 0;
  while (count < 0 ? peek() != '}' : read < count) {
    UChar32 digit = peek();
    int v = (digit >= '0' && digit <= '9')   ? digit - '0'
            : (digit >= 'a' && digit <= 'f') ? digit - 'a' + 10
            : (digit >= 'A' && digit <= 'F') ? digit - 'A' + 10
                                             : -1;
    if (v < 0 || ++read > 8) {
      return false;
    }
    value = value * 16 + v;
    advance();
  }
  // Empty braces fail here, as does anything past Unicode's range: \x{110000} is malformed.
  if (read == 0 || (count < 0 && !accept('}')) || value > 0x10FFFF) {
    return false;
  }
  c = value;
  return true;
}

}  // namespace kestrune
