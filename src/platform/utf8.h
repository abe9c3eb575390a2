#ifndef KESTRUNE_PLATFORM_UTF8_H_
#define KESTRUNE_PLATFORM_UTF8_H_

#include <string>
#include <string_view>

namespace kestrune {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with U+FFFD
// (the Unicode "substitution of maximal subparts" practice). Valid input comes back as is.
std::string decodeUtf8Lossy(std::string_view bytes);

// The length of the well-formed UTF-8 sequence starting at bytes[i] (1 for ASCII), or 0 when
// it is ill-formed; then `consumed` is the length of the maximal subpart that
// decodeUtf8Lossy() replaces by one U+FFFD (at least 1). `i` must be inside `bytes`.
size_t utf8SequenceLength(std::string_view bytes, size_t i, size_t& consumed);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UTF8_H_
