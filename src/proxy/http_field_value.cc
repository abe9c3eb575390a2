/*
 * Trims HTTP optional whitespace from field values and lowercases ASCII letters. Both work by
 * plain byte scans, with no locale.
 */
#include "proxy/http_field_value.h"

namespace kestrune {

std::string_view trimmedFieldValue(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos)
    return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

std::string lowercasedAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace kestrune
