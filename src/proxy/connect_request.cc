/*
 * Classifies the first request line of a proxy connection. The line is cut into at most two
 * space-separated words, and a CONNECT target is then cut at colons into a host and a leniently
 * parsed port.
 */
#include "proxy/connect_request.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <vector>

namespace kestrune {
namespace {

// Splits on `separator`, dropping empty pieces, keeping at most `limit` pieces.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator, size_t limit) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // The loop stops after `limit` pieces, so with limit 2 "GET /x HTTP/1.1" yields only "GET" and
  // "/x". After the last piece, start moves past the end.
  while (start <= text.size() && pieces.size() < limit) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      pieces.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return pieces;
}

int parsePort(std::string_view text) {
  std::string_view digits = text;
  // One leading '+' is accepted, and "+-5" or "++5" read as 443. from_chars itself accepts a
  // single leading '-'.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      return 443;
    }
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Text that is not wholly digits, or digits beyond the int64 range, reads as 443; for example
  // "80x" gives 443.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return 443;
  }
  // For example, "3000000000" fits in int64 but not in int, so it reads as 0.
  if (value < INT_MIN || value > INT_MAX) {
    return 0;
  }
  return static_cast<int>(value);
}

}  // namespace

FirstLine parseFirstLine(std::string_view received) {
  FirstLine result;
  size_t lineEnd = received.find("\r\n");
  if (lineEnd == std::string_view::npos) {
    return result;
  }
  std::string_view line = received.substr(0, lineEnd);
  std::vector<std::string_view> words = nonEmptyPieces(line, ' ', 2);
  // This test comes before the endpoint test, so a GET of /proxy.pac never takes the endpoint
  // path.
  if (words.size() >= 2 && words[0] == "GET" &&
      words[1].substr(0, words[1].find('?')) == "/proxy.pac") {
    result.kind = FirstLine::Kind::kPacFile;
    return result;
  }
  // A target of "/" alone, or "/?q", falls through to kOther.
  if (words.size() >= 2 && words[0] != "CONNECT" && words[1].starts_with('/') &&
      words[1].substr(0, words[1].find('?')) != "/") {
    result.kind = FirstLine::Kind::kEndpoint;
    result.target = std::string(words[1]);
    return result;
  }
  if (words.size() < 2 || words[0] != "CONNECT") {
    result.kind = FirstLine::Kind::kOther;
    return result;
  }
  result.kind = FirstLine::Kind::kConnect;
  // "example.com:8443" gives host example.com and port 8443. ":8443" drops the empty first piece,
  // so the host becomes "8443" and the port 443.
  std::vector<std::string_view> target = nonEmptyPieces(words[1], ':', 2);
  result.host = target.empty() ? std::string() : std::string(target[0]);
  result.port = target.size() >= 2 ? parsePort(target[1]) : 443;
  return result;
}

}  // namespace kestrune
