#include "records/json_text.h"

#include <ctime>

namespace kestrune {

std::string encodeJsonText(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map, so dump() already sorts the keys.
  std::string compact =
      value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  // In compact output a '/' can only stand inside a string (numbers, literals and
  // punctuation never hold one, and no byte of a multi-byte UTF-8 sequence is 0x2F), so
  // escaping every '/' escapes exactly the slashes of keys and string values.
  std::string escaped;
  escaped.reserve(compact.size());
  for (char c : compact) {
    if (c == '/') {
      escaped += "\\/";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string iso8601Utc(std::chrono::system_clock::time_point time) {
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

}  // namespace kestrune
