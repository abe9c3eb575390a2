/*
 * Validates and repairs UTF-8 with one decoder. sequenceLength checks a sequence's lead byte and
 * the allowed range of its second byte. isValidUtf8 walks the input sequence by sequence with it.
 * decodeUtf8Lossy copies valid sequences and writes one replacement character for each ill-formed
 * part.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace kestrune {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed. On
// failure `consumed` is the length of the maximal subpart to replace (at least 1).
size_t sequenceLength(std::string_view s, size_t i, size_t& consumed) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  consumed = 1;
  if (lead < 0x80) {
    return 1;
  }
  size_t length;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after ED,
  // and code points past U+10FFFF after F4. Leads C0, C1 and F5 to FF fall to the final branch and
  // are ill-formed.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) {
      return 0;
    }
    const uint8_t b = byte(i + k);
    const bool inRange = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!inRange) {
      return 0;
    }
    // For the truncated "\xE2\x82", the second byte passes and consumed becomes 2. The missing
    // third byte then returns 0, so both bytes share one replacement.
    consumed = k + 1;
  }
  return length;
}

}  // namespace

size_t utf8SequenceLength(std::string_view bytes, size_t i, size_t& consumed) {
  return sequenceLength(bytes, i, consumed);
}

bool isValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t consumed;
    size_t length = sequenceLength(bytes, i, consumed);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
  // Valid input is copied whole, without a second walk.
  if (isValidUtf8(bytes)) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size() + 16);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t consumed;
    size_t length = sequenceLength(bytes, i, consumed);
    if (length == 0) {
      out.append(kReplacement);
      i += consumed;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace kestrune
