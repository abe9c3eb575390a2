#include "detection/request_body_scan.h"

#include <simdjson.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "platform/utf8.h"

namespace kestrune {
namespace {

// A string of a JSON body: the bytes between its quotes, and the text they encode (a view
// of the body itself when the string has no escapes).
struct JsonString {
  size_t rawBegin;
  size_t rawEnd;
  std::string_view text;
};

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool readHex4(std::string_view raw, size_t at, uint32_t& value) {
  if (at + 4 > raw.size())
    return false;
  value = 0;
  for (size_t i = 0; i < 4; ++i) {
    int digit = hexValue(raw[at + i]);
    if (digit < 0)
      return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// One step through the bytes of a JSON string: the bytes [at, at + rawLength) encode
// `units` UTF-16 code units of the text. An escaped surrogate is one unit whether or not
// it pairs (an unpaired one reads as U+FFFD, also one unit).
struct Step {
  size_t rawLength;
  int32_t units;
};

// The step at `at` of a string's bytes, which have been checked already.
Step stepAt(std::string_view raw, size_t at) {
  unsigned char c = static_cast<unsigned char>(raw[at]);
  if (c == '\\') {
    return raw[at + 1] == 'u' ? Step{6, 1} : Step{2, 1};
  }
  if (c < 0x80)
    return {1, 1};
  if (c < 0xE0)
    return {2, 1};
  if (c < 0xF0)
    return {3, 1};
  return {4, 2};
}

size_t skipPlainStringBytes(std::string_view body, size_t at);

// Finds the end of the string whose bytes start at `at` (just past its opening quote) and
// the text it encodes, into `decoded` when it has escapes. False when it is not a well-formed
// JSON string (a bad escape, a raw control character, no closing quote). The bytes are
// well-formed UTF-8 already.
bool readString(std::string_view body, size_t at, size_t& end, std::string& decoded,
                bool& escaped) {
  escaped = false;
  // The common case: no escapes, so the text is the bytes themselves.
  size_t i = skipPlainStringBytes(body, at);
  if (i >= body.size())
    return false;
  if (body[i] == '"') {
    end = i;
    return true;
  }
  if (static_cast<unsigned char>(body[i]) < 0x20)
    return false;
  escaped = true;
  decoded.assign(body.data() + at, i - at);
  while (i < body.size()) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '"') {
      end = i;
      return true;
    }
    if (c < 0x20)
      return false;
    if (c != '\\') {
      decoded.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= body.size())
      return false;
    char kind = body[i + 1];
    switch (kind) {
      case '"':
      case '\\':
      case '/':
        decoded.push_back(kind);
        break;
      case 'b':
        decoded.push_back('\b');
        break;
      case 'f':
        decoded.push_back('\f');
        break;
      case 'n':
        decoded.push_back('\n');
        break;
      case 'r':
        decoded.push_back('\r');
        break;
      case 't':
        decoded.push_back('\t');
        break;
      case 'u': {
        uint32_t unit;
        if (!readHex4(body, i + 2, unit))
          return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low;
          if (i + 7 < body.size() && body[i + 6] == '\\' && body[i + 7] == 'u' &&
              readHex4(body, i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
            appendUtf8(decoded, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 12;
            continue;
          }
          unit = 0xFFFD;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          unit = 0xFFFD;
        }
        appendUtf8(decoded, unit);
        i += 6;
        continue;
      }
      default:
        return false;
    }
    i += 2;
  }
  return false;
}

// Checks that `body` is exactly one well-formed JSON value (strict: no comments, trailing
// data, bad escapes or invalid UTF-8). simdjson picks the fastest code for this processor
// at run time.
bool isWellFormedJson(std::string_view body) {
  // Parsers keep their buffers; ordinary request bodies reuse one per thread.
  constexpr size_t kReusedCapacity = 1 << 20;
  thread_local simdjson::dom::parser reused;
  simdjson::dom::parser large;
  simdjson::dom::parser& parser = body.size() <= kReusedCapacity ? reused : large;
  simdjson::dom::element root;
  return parser.parse(body.data(), body.size(), true).get(root) == simdjson::SUCCESS;
}

// The offset of the first byte at or after `at` that may end a run of plain string bytes:
// a quote, a backslash or a control character (end of input when there is none).
size_t skipPlainStringBytes(std::string_view body, size_t at) {
  const char* bytes = body.data();
  size_t i = at;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= body.size(); i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    // Bytes below 0x20, read as unsigned: max(chunk, 0x20) differs from chunk exactly there.
    __m128i control = _mm_xor_si128(_mm_max_epu8(chunk, space), chunk);
    __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                     _mm_xor_si128(_mm_cmpeq_epi8(control, _mm_setzero_si128()),
                                   _mm_set1_epi8(static_cast<char>(0xFF))));
    int mask = _mm_movemask_epi8(stops);
    if (mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  for (; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\' || c < 0x20) {
      return i;
    }
  }
  return i;
}

// Collects every string of a well-formed JSON document, keys included, in the order of the
// body. In well-formed JSON every quote outside a string opens one, so no structure is needed
// to find them. Decoded texts are stored in `decoded`, whose elements never move.
bool collectJsonStrings(std::string_view body, std::vector<JsonString>& strings,
                        std::vector<std::unique_ptr<std::string>>& decoded) {
  if (!isWellFormedJson(body)) {
    return false;
  }
  std::string scratch;
  size_t i = 0;
  while (true) {
    const void* found = std::memchr(body.data() + i, '"', body.size() - i);
    if (found == nullptr) {
      return true;
    }
    size_t begin = static_cast<size_t>(static_cast<const char*>(found) - body.data()) + 1;
    size_t end;
    bool escaped;
    if (!readString(body, begin, end, scratch, escaped)) {
      return false;
    }
    std::string_view text = body.substr(begin, end - begin);
    if (escaped) {
      decoded.push_back(std::make_unique<std::string>(std::move(scratch)));
      scratch.clear();
      text = *decoded.back();
    }
    strings.push_back({begin, end, text});
    i = end + 1;
  }
}

// The body offset of UTF-16 unit `unit` of the text of a string whose bytes are `raw`
// (starting at body offset `base`). A unit inside a step (never asked for: redactions end on
// character boundaries) rounds down when `roundUp` is false, up otherwise.
size_t offsetOfUnit(std::string_view raw, size_t base, int32_t unit, bool roundUp, size_t& cursor,
                    int32_t& cursorUnit) {
  while (cursor < raw.size() && cursorUnit < unit) {
    Step step = stepAt(raw, cursor);
    if (cursorUnit + step.units > unit && !roundUp)
      break;
    cursor += step.rawLength;
    cursorUnit += step.units;
  }
  return base + cursor;
}

BodyScanResult scanAsText(const InjectionFilter& filter, std::string_view body) {
  BodyScanResult out;
  FilterResult result = filter.scan(decodeUtf8Lossy(body));
  out.matchCount = result.matchCount;
  out.patternNames = std::move(result.patternNames);
  if (result.matchCount > 0) {
    out.redactedBody = std::move(result.redactedText);
  }
  return out;
}

bool looksLikeJson(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && isJsonSpace(body[i]))
    ++i;
  return i < body.size() && (body[i] == '{' || body[i] == '[');
}

}  // namespace

bool isJsonContentType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
    type.remove_suffix(1);
  }
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) {
    type.remove_prefix(1);
  }
  auto endsWith = [&](std::string_view suffix) {
    return type.size() >= suffix.size() && strncasecmp(type.data() + type.size() - suffix.size(),
                                                       suffix.data(), suffix.size()) == 0;
  };
  return (type.size() == 16 && strncasecmp(type.data(), "application/json", 16) == 0) ||
         (endsWith("+json") && type.find('/') != std::string_view::npos);
}

BodyScanResult scanRequestBody(const InjectionFilter& filter, std::string_view body,
                               bool declaredJson) {
  if (!declaredJson && !looksLikeJson(body)) {
    return scanAsText(filter, body);
  }
  std::vector<JsonString> strings;
  std::vector<std::unique_ptr<std::string>> decoded;
  if (!collectJsonStrings(body, strings, decoded)) {
    return scanAsText(filter, body);
  }

  std::vector<std::string_view> texts;
  texts.reserve(strings.size());
  for (const JsonString& string : strings) {
    texts.push_back(string.text);
  }
  std::vector<InjectionFilter::Findings> findings = filter.findInEach(texts);

  BodyScanResult out;
  out.scannedAsJson = true;
  std::unordered_set<std::string> seen;
  std::vector<std::pair<size_t, size_t>> replaced;  // body ranges, in order
  for (size_t i = 0; i < findings.size(); ++i) {
    const InjectionFilter::Findings& found = findings[i];
    if (found.matchCount == 0) {
      continue;
    }
    out.matchCount += found.matchCount;
    for (const std::string& name : found.patternNames) {
      if (seen.insert(name).second) {
        out.patternNames.push_back(name);
      }
    }
    const JsonString& string = strings[i];
    std::string_view raw = body.substr(string.rawBegin, string.rawEnd - string.rawBegin);
    size_t cursor = 0;
    int32_t cursorUnit = 0;
    for (const InjectionFilter::Redaction& redaction : found.redactions) {
      size_t from =
          offsetOfUnit(raw, string.rawBegin, redaction.location, false, cursor, cursorUnit);
      size_t to = offsetOfUnit(raw, string.rawBegin, redaction.location + redaction.length, true,
                               cursor, cursorUnit);
      replaced.emplace_back(from, to);
    }
  }
  if (out.matchCount == 0) {
    return out;
  }
  // The marker has neither quotes nor backslashes, so it stands for the replaced bytes inside
  // a JSON string as it is.
  std::string result;
  result.reserve(body.size() + replaced.size() * InjectionFilter::redactionMarker().size());
  size_t copied = 0;
  for (const auto& [from, to] : replaced) {
    result.append(body, copied, from - copied);
    result.append(InjectionFilter::redactionMarker());
    copied = to;
  }
  result.append(body, copied, body.size() - copied);
  out.redactedBody = std::move(result);
  return out;
}

}  // namespace kestrune
