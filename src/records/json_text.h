#ifndef KESTRUNE_RECORDS_JSON_TEXT_H_
#define KESTRUNE_RECORDS_JSON_TEXT_H_

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace kestrune {

// The JSON text of `value` as Kestrune writes it to its records: compact (no whitespace),
// object keys in ascending order, standard string escaping with forward slashes also
// escaped ("\/"), non-ASCII characters kept as UTF-8. Bytes that are not UTF-8 become
// U+FFFD, so the result is always valid UTF-8 text.
std::string encodeJsonText(const nlohmann::json& value);

// `time` as an ISO 8601 internet date-time in UTC with whole seconds and a "Z" suffix,
// e.g. "2025-03-01T17:04:09Z" (fractions of a second are dropped).
std::string iso8601Utc(std::chrono::system_clock::time_point time);

}  // namespace kestrune

#endif  // KESTRUNE_RECORDS_JSON_TEXT_H_
