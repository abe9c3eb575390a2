#ifndef KESTRUNE_PROXY_HTTP_FIELD_VALUE_H_
#define KESTRUNE_PROXY_HTTP_FIELD_VALUE_H_

#include <string>
#include <string_view>

namespace kestrune {

// A header field value, or one element of a comma-separated list value, without the
// optional whitespace (spaces and horizontal tabs) HTTP allows around it. The result views
// `text`; it is empty when `text` holds nothing else.
std::string_view trimmedFieldValue(std::string_view text);

// `text` with its ASCII letters in lower case (field names, host names and the like compare
// case-insensitively in ASCII only); every other byte is kept.
std::string lowercasedAscii(std::string_view text);

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_HTTP_FIELD_VALUE_H_
