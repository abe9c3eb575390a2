#include "detection/request_body_scan.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>

#include "detection/suffix_detector.h"
#include "platform/utf8.h"

namespace kestrune {
namespace {

// A string of a JSON body: the bytes between its quotes, and the text they encode (a view
// of the body itself when the string has no escapes).
struct JsonString {
  size_t rawBegin;
  size_t rawEnd;
  std::string_view text;
  bool escapes = true;        // the bytes may hold JSON escapes (false: a plain-text part)
  bool key = false;           // an object key
  bool systemPrompt = false;  // a value inside the application's system prompt
};

// Texts decoded from a body, each at a stable address.
using DecodedTexts = std::vector<std::unique_ptr<std::string>>;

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

// The step at `at` of a string's bytes, which have been read already. An ill-formed UTF-8
// sequence reads as one U+FFFD, as decodeUtf8Lossy() reads it.
Step stepAt(std::string_view raw, size_t at, bool escapes) {
  unsigned char c = static_cast<unsigned char>(raw[at]);
  if (escapes && c == '\\') {
    return raw[at + 1] == 'u' ? Step{6, 1} : Step{2, 1};
  }
  if (c < 0x80)
    return {1, 1};
  size_t consumed;
  size_t length = utf8SequenceLength(raw, at, consumed);
  if (length == 0)
    return {consumed, 1};
  return {length, length == 4 ? 2 : 1};
}

size_t skipPlainStringBytes(std::string_view body, size_t at);

// Finds the end of the string whose bytes start at `at` (just past its opening quote) and
// the text it encodes, into `decoded` when it has escapes. False when the string has a bad
// escape or no closing quote. A raw control character is read as itself, as lenient parsers
// read it (strict JSON has been checked already where it matters).
bool readString(std::string_view body, size_t at, size_t& end, std::string& decoded,
                bool& escaped) {
  escaped = false;
  // The common case: no escapes, so the text is the bytes themselves.
  size_t i = skipPlainStringBytes(body, at);
  while (i < body.size() && static_cast<unsigned char>(body[i]) < 0x20) {
    i = skipPlainStringBytes(body, i + 1);
  }
  if (i >= body.size())
    return false;
  if (body[i] == '"') {
    end = i;
    return true;
  }
  escaped = true;
  decoded.assign(body.data() + at, i - at);
  while (i < body.size()) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '"') {
      end = i;
      return true;
    }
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

// The top-level keys under which requests carry the application's system prompt: Anthropic's
// and Ollama's "system", the Responses and Assistants "instructions", Gemini's
// "systemInstruction" (or "system_instruction") and Cohere's "preamble".
bool isSystemPromptKey(std::string_view key) {
  return key == "system" || key == "instructions" || key == "systemInstruction" ||
         key == "system_instruction" || key == "preamble";
}

// A message's text parts: the "text" strings of the {"type": "text"} objects of one array,
// which the provider joins before the model reads them. Indexes into the string list.
using TextParts = std::vector<size_t>;

// Reads the strings of a JSON body, keys included, in the order of the body, within
// [begin, end). Lenient where servers are: any number (1e400, 30 digits), NaN and Infinity,
// a UTF-8 byte order mark, nesting of any depth, several values in a row (JSON Lines), raw
// control characters and ill-formed UTF-8 inside strings (read as U+FFFD). False, with
// `why`, for anything else outside strings, a bad escape or a string that never ends.
// Decoded texts go to `decoded`; each array of two or more text parts to `parts`.
bool readJsonStrings(std::string_view body, size_t begin, size_t end,
                     std::vector<JsonString>& strings, DecodedTexts& decoded,
                     std::vector<TextParts>& parts, std::string& why) {
  struct Frame {
    bool object = false;
    bool expectKey = true;
    std::string_view key;
    bool textType = false;
    std::optional<size_t> text;
    TextParts textParts;
    // Where the value of the current key starts in `strings`.
    size_t valueStart = 0;
    // A message object: its "role" values, and the strings of its "content" values.
    std::string_view role;
    int roles = 0;
    std::vector<std::pair<size_t, size_t>> content;
  };
  std::vector<Frame> stack;
  std::string scratch;
  auto markSystemPrompt = [&strings](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      strings[k].systemPrompt = !strings[k].key;
    }
  };
  // The value of the current key of the innermost object ends here.
  auto endValue = [&]() {
    Frame& frame = stack.back();
    if (!frame.object || frame.expectKey) {
      return;
    }
    if (stack.size() == 1 && isSystemPromptKey(frame.key)) {
      markSystemPrompt(frame.valueStart, strings.size());
    } else if (frame.key == "content") {
      frame.content.emplace_back(frame.valueStart, strings.size());
    }
  };
  // An object closes: a message of the request's own conversation (an element of its
  // top-level "messages" or "input" array) whose one role is "system" or "developer" has
  // the application's system prompt as its content. Objects deeper down (a tool's
  // structured result, for one) are never taken for messages.
  auto endObject = [&](const Frame& closed) {
    if (stack.size() != 2 || stack[0].object == false || stack[1].object ||
        (stack[0].key != "messages" && stack[0].key != "input") || closed.roles != 1 ||
        (closed.role != "system" && closed.role != "developer")) {
      return;
    }
    for (const auto& [from, to] : closed.content) {
      markSystemPrompt(from, to);
    }
  };
  const std::string_view doc = body.substr(0, end);
  size_t i = begin;
  if (doc.substr(i, 3) == "\xEF\xBB\xBF") {
    i += 3;
  }
  while (i < end) {
    const char c = doc[i];
    if (isJsonSpace(c)) {
      ++i;
    } else if (c == '{' || c == '[') {
      stack.emplace_back();
      stack.back().object = c == '{';
      ++i;
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) {
        endValue();
        Frame closed = std::move(stack.back());
        stack.pop_back();
        if (closed.object) {
          endObject(closed);
        }
        if (closed.object && closed.textType && closed.text && !stack.empty() &&
            !stack.back().object) {
          stack.back().textParts.push_back(*closed.text);
        } else if (!closed.object && closed.textParts.size() >= 2) {
          parts.push_back(std::move(closed.textParts));
        }
      }
      ++i;
    } else if (c == ',' || c == ':') {
      if (!stack.empty() && stack.back().object) {
        if (c == ',') {
          endValue();
        } else {
          stack.back().valueStart = strings.size();
        }
        stack.back().expectKey = c == ',';
      }
      ++i;
    } else if (c == '"') {
      size_t stringEnd;
      bool escaped;
      if (!readString(doc, i + 1, stringEnd, scratch, escaped)) {
        why = "a string at byte " + std::to_string(i) + " has a bad escape or does not end";
        return false;
      }
      std::string_view raw = doc.substr(i + 1, stringEnd - i - 1);
      std::string_view text = raw;
      if (escaped || !isValidUtf8(escaped ? std::string_view(scratch) : raw)) {
        std::string value = decodeUtf8Lossy(escaped ? std::string_view(scratch) : raw);
        decoded.push_back(std::make_unique<std::string>(std::move(value)));
        text = *decoded.back();
      }
      bool isKey = false;
      if (!stack.empty() && stack.back().object) {
        Frame& frame = stack.back();
        if (frame.expectKey) {
          frame.key = text;
          isKey = true;
        } else if (frame.key == "type") {
          frame.textType = text == "text" || text == "input_text";
        } else if (frame.key == "text") {
          frame.text = strings.size();
        } else if (frame.key == "role") {
          frame.role = text;
          ++frame.roles;
        }
      }
      strings.push_back({i + 1, stringEnd, text, true, isKey});
      i = stringEnd + 1;
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
      while (i < end && ((doc[i] >= '0' && doc[i] <= '9') || doc[i] == '-' || doc[i] == '+' ||
                         doc[i] == '.' || doc[i] == 'e' || doc[i] == 'E')) {
        ++i;
      }
      if (doc.substr(i, 8) == "Infinity") {
        i += 8;
      }
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      size_t word = i;
      while (i < end && ((doc[i] >= 'a' && doc[i] <= 'z') || (doc[i] >= 'A' && doc[i] <= 'Z'))) {
        ++i;
      }
      std::string_view name = doc.substr(word, i - word);
      if (name != "true" && name != "false" && name != "null" && name != "NaN" &&
          name != "Infinity") {
        why = "unexpected word at byte " + std::to_string(word);
        return false;
      }
    } else {
      why = "unexpected byte at " + std::to_string(i);
      return false;
    }
  }
  return true;
}

// The body offset of UTF-16 unit `unit` of the text of a string whose bytes are `raw`
// (starting at body offset `base`). A unit inside a step (never asked for: redactions end on
// character boundaries) rounds down when `roundUp` is false, up otherwise.
size_t offsetOfUnit(std::string_view raw, bool escapes, size_t base, int32_t unit, bool roundUp,
                    size_t& cursor, int32_t& cursorUnit) {
  while (cursor < raw.size() && cursorUnit < unit) {
    Step step = stepAt(raw, cursor, escapes);
    if (cursorUnit + step.units > unit && !roundUp)
      break;
    cursor += step.rawLength;
    cursorUnit += step.units;
  }
  return base + cursor;
}

// UTF-16 units of well-formed UTF-8 text.
int32_t utf16Length(std::string_view text) {
  int32_t units = 0;
  for (char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    units += (c & 0xC0) != 0x80 ? 1 : 0;
    units += c >= 0xF0 ? 1 : 0;
  }
  return units;
}

// `text` (well-formed UTF-8) with each of `ranges` (UTF-16 units, in order, none
// overlapping) replaced by the redaction marker.
std::string applyRedactions(std::string_view text,
                            const std::vector<InjectionFilter::Redaction>& ranges) {
  std::string out;
  size_t byte = 0;
  int32_t unit = 0;
  auto advanceTo = [&](int32_t target) {
    while (byte < text.size() && unit < target) {
      const auto c = static_cast<unsigned char>(text[byte]);
      const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      unit += length == 4 ? 2 : 1;
      byte += length;
    }
    byte = std::min(byte, text.size());
  };
  size_t copied = 0;
  for (const InjectionFilter::Redaction& range : ranges) {
    advanceTo(range.location);
    out.append(text.substr(copied, byte - copied));
    advanceTo(range.location + range.length);
    out.append(InjectionFilter::redactionMarker());
    copied = byte;
  }
  out.append(text.substr(copied));
  return out;
}

BodyScanResult scanAsText(const InjectionFilter& filter, std::string_view body,
                          const SuffixDetector* suffixes) {
  BodyScanResult out;
  if (suffixes != nullptr) {
    const std::string text = decodeUtf8Lossy(body);
    std::vector<InjectionFilter::Findings> found = filter.findInEach({text});
    suffixes->addFindings(text, found.front());
    if (found.front().matchCount > 0) {
      out.matchCount = found.front().matchCount;
      out.patternNames = std::move(found.front().patternNames);
      out.redactedBody = applyRedactions(text, found.front().redactions);
    }
    return out;
  }
  FilterResult result = filter.scan(decodeUtf8Lossy(body));
  out.matchCount = result.matchCount;
  out.patternNames = std::move(result.patternNames);
  if (result.matchCount > 0) {
    out.redactedBody = std::move(result.redactedText);
  }
  return out;
}

size_t skipJsonSpace(std::string_view body, size_t i) {
  if (body.substr(i, 3) == "\xEF\xBB\xBF") {
    i += 3;
  }
  while (i < body.size() && isJsonSpace(body[i]))
    ++i;
  return i;
}

bool looksLikeJson(std::string_view body) {
  size_t i = skipJsonSpace(body, 0);
  return i < body.size() && (body[i] == '{' || body[i] == '[');
}

// JSON in UTF-16 or UTF-32: a byte order mark, or a NUL byte beside the first character.
bool looksLikeWideJson(std::string_view body, bool declaredJson) {
  if (body.size() < 2) {
    return false;
  }
  const auto b0 = static_cast<unsigned char>(body[0]);
  const auto b1 = static_cast<unsigned char>(body[1]);
  if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE)) {
    return declaredJson || body.size() < 4 || body[2] == '{' || body[3] == '{' || body[2] == '[' ||
           body[3] == '[';
  }
  auto opening = [](char c) { return c == '{' || c == '[' || isJsonSpace(c); };
  return (b0 == 0 && (opening(body[1]) || declaredJson)) ||
         (b1 == 0 && (opening(body[0]) || declaredJson));
}

// Everything found in a body's pieces, then applied to it as byte-range replacements.
struct BodyFindings {
  std::vector<JsonString> strings;
  DecodedTexts decoded;
  std::vector<TextParts> parts;
};

BodyScanResult scanPieces(const InjectionFilter& filter, std::string_view body, BodyFindings& found,
                          const BodyScanOptions& options) {
  // The texts scanned: each string alone, except text parts of one message, scanned joined
  // by line feeds as the model reads them.
  std::vector<int32_t> partOf(found.strings.size(), -1);
  for (size_t g = 0; g < found.parts.size(); ++g) {
    for (size_t index : found.parts[g]) {
      partOf[index] = static_cast<int32_t>(g);
    }
  }
  struct Scanned {
    std::vector<size_t> strings;  // one string, or the parts in order
    std::vector<int32_t> starts;  // for parts: the unit where each starts in the joined text
  };
  std::vector<Scanned> scanned;
  std::vector<std::string_view> texts;
  std::vector<std::string> joined(found.parts.size());
  bool spared = false;
  for (size_t i = 0; i < found.strings.size(); ++i) {
    if (!options.scanSystemPrompts && found.strings[i].systemPrompt) {
      // Text parts of one message share its role: a spared group is skipped whole.
      spared = spared || !found.strings[i].text.empty();
      continue;
    }
    if (partOf[i] < 0) {
      scanned.push_back({{i}, {0}});
      texts.push_back(found.strings[i].text);
      continue;
    }
    const auto g = static_cast<size_t>(partOf[i]);
    if (found.parts[g].front() != i) {
      continue;
    }
    Scanned group;
    int32_t units = 0;
    for (size_t index : found.parts[g]) {
      if (!group.strings.empty()) {
        joined[g].push_back('\n');
        ++units;
      }
      group.strings.push_back(index);
      group.starts.push_back(units);
      joined[g].append(found.strings[index].text);
      units += utf16Length(found.strings[index].text);
    }
    scanned.push_back(std::move(group));
    texts.push_back(joined[g]);
  }
  std::vector<InjectionFilter::Findings> findings = filter.findInEach(texts);
  if (options.suffixes != nullptr) {
    for (size_t k = 0; k < texts.size(); ++k) {
      options.suffixes->addFindings(texts[k], findings[k]);
    }
  }

  BodyScanResult out;
  out.systemPromptSpared = spared;
  std::unordered_set<std::string> seen;
  std::vector<std::pair<size_t, size_t>> replaced;  // body ranges
  for (size_t k = 0; k < findings.size(); ++k) {
    const InjectionFilter::Findings& result = findings[k];
    if (result.matchCount == 0) {
      continue;
    }
    out.matchCount += result.matchCount;
    for (const std::string& name : result.patternNames) {
      if (seen.insert(name).second) {
        out.patternNames.push_back(name);
      }
    }
    const Scanned& entry = scanned[k];
    const size_t count = entry.strings.size();
    std::vector<int32_t> ends(count);
    for (size_t p = 0; p < count; ++p) {
      ends[p] = entry.starts[p] + utf16Length(found.strings[entry.strings[p]].text);
    }
    std::vector<size_t> cursors(count, 0);
    std::vector<int32_t> cursorUnits(count, 0);
    // Each redaction, cut at the parts it spans; each piece replaced in its own string. One
    // that covers only the line feed between two parts goes at the end of the first.
    for (const InjectionFilter::Redaction& redaction : result.redactions) {
      const int32_t start = redaction.location;
      const int32_t stop = redaction.location + redaction.length;
      for (size_t p = 0; p < count; ++p) {
        int32_t from = std::max(start, entry.starts[p]);
        int32_t to = std::min(stop, ends[p]);
        const bool piece =
            from < to || (start == stop && start >= entry.starts[p] && start <= ends[p]);
        const bool between =
            !piece && start >= ends[p] && (p + 1 == count || stop <= entry.starts[p + 1]);
        if (!piece && !between) {
          continue;
        }
        if (between) {
          from = to = ends[p];
        }
        const JsonString& string = found.strings[entry.strings[p]];
        std::string_view raw = body.substr(string.rawBegin, string.rawEnd - string.rawBegin);
        size_t begin = offsetOfUnit(raw, string.escapes, string.rawBegin, from - entry.starts[p],
                                    false, cursors[p], cursorUnits[p]);
        size_t end = offsetOfUnit(raw, string.escapes, string.rawBegin, to - entry.starts[p], true,
                                  cursors[p], cursorUnits[p]);
        replaced.emplace_back(begin, end);
        if (stop <= ends[p] || between) {
          break;
        }
      }
    }
  }
  if (out.matchCount == 0) {
    return out;
  }
  std::sort(replaced.begin(), replaced.end());
  // The marker has neither quotes nor backslashes, so it stands for the replaced bytes inside
  // a JSON string as it is.
  std::string result;
  result.reserve(body.size() + replaced.size() * InjectionFilter::redactionMarker().size());
  size_t copied = 0;
  for (const auto& [from, to] : replaced) {
    if (from < copied) {
      continue;  // never happens: pieces of different redactions do not overlap
    }
    result.append(body, copied, from - copied);
    result.append(InjectionFilter::redactionMarker());
    copied = to;
  }
  result.append(body, copied, body.size() - copied);
  out.redactedBody = std::move(result);
  return out;
}

// A refusal for a body that looks like JSON but cannot be read as JSON here: scanning it as
// text would leave its escapes in place.
BodyScanResult unreadableJson(const std::string& why) {
  BodyScanResult out;
  out.refusalStatus = 400;
  out.refusalReason = "the body looks like JSON but cannot be read as JSON (" + why +
                      "), so its escapes cannot be undone for the scan";
  return out;
}

// Reads the JSON (or JSON Lines) in body[begin, end) into `found`; false, with `why`, when it
// cannot be read (see readJsonStrings()).
bool readJson(std::string_view body, size_t begin, size_t end, BodyFindings& found,
              std::string& why) {
  return readJsonStrings(body, begin, end, found.strings, found.decoded, found.parts, why);
}

// The parts of a multipart body, each [begin, end) of the body with its own Content-Type;
// nothing when the body does not have the shape (then it is scanned as text).
struct MultipartPart {
  size_t begin;
  size_t end;
  std::string contentType;
  std::string fileName;
};

std::optional<std::vector<MultipartPart>> splitMultipart(std::string_view body,
                                                         std::string_view boundary) {
  if (boundary.empty()) {
    return std::nullopt;
  }
  const std::string delimiter = "--" + std::string(boundary);
  std::vector<MultipartPart> parts;
  size_t at = body.find(delimiter);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  while (true) {
    at += delimiter.size();
    if (body.substr(at, 2) == "--") {
      return parts;
    }
    size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view head = body.substr(at, headEnd - at);
    size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    if (next == std::string_view::npos) {
      return std::nullopt;
    }
    MultipartPart part{headEnd + 4, next, {}, {}};
    size_t line = 0;
    while (line < head.size()) {
      size_t stop = head.find("\r\n", line);
      std::string_view field =
          head.substr(line, stop == std::string_view::npos ? std::string_view::npos : stop - line);
      if (field.size() > 13 && strncasecmp(field.data(), "content-type:", 13) == 0) {
        part.contentType = std::string(field.substr(13));
      }
      if (size_t name = field.find("filename=\""); name != std::string_view::npos) {
        size_t close = field.find('"', name + 10);
        part.fileName = std::string(field.substr(name + 10, close - name - 10));
      }
      line = stop == std::string_view::npos ? head.size() : stop + 2;
    }
    parts.push_back(std::move(part));
    at = next + 2;
  }
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         strncasecmp(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

}  // namespace

std::string multipartBoundary(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
    type.remove_prefix(1);
  if (type.size() < 10 || strncasecmp(type.data(), "multipart/", 10) != 0) {
    return {};
  }
  size_t at = 0;
  while ((at = contentType.find(';', at)) != std::string_view::npos) {
    ++at;
    while (at < contentType.size() && (contentType[at] == ' ' || contentType[at] == '\t'))
      ++at;
    if (contentType.size() - at > 9 && strncasecmp(contentType.data() + at, "boundary=", 9) == 0) {
      std::string_view value = contentType.substr(at + 9);
      if (!value.empty() && value.front() == '"') {
        value.remove_prefix(1);
        return std::string(value.substr(0, value.find('"')));
      }
      return std::string(value.substr(0, value.find_first_of("; \t")));
    }
  }
  return {};
}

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
         (endsWith("+json") && type.find('/') != std::string_view::npos) || endsWith("/jsonl") ||
         endsWith("/x-ndjson") || endsWith("/jsonlines");
}

BodyScanResult scanRequestBody(const InjectionFilter& filter, std::string_view body,
                               bool declaredJson, std::string_view boundary,
                               const BodyScanOptions& options) {
  if (looksLikeWideJson(body, declaredJson)) {
    BodyScanResult out;
    out.refusalStatus = 415;
    out.refusalReason =
        "the body is JSON in UTF-16 or UTF-32; Kestrune reads JSON bodies in UTF-8 only";
    return out;
  }
  if (!boundary.empty()) {
    std::optional<std::vector<MultipartPart>> parts = splitMultipart(body, boundary);
    if (parts) {
      // Each part read as what it is: JSON (or JSON Lines) by its type, file name or first
      // character, else text; every part redacted in place.
      BodyFindings found;
      bool json = false;
      for (const MultipartPart& part : *parts) {
        std::string_view content = body.substr(part.begin, part.end - part.begin);
        const bool partJson = isJsonContentType(part.contentType) ||
                              endsWithNoCase(part.fileName, ".json") ||
                              endsWithNoCase(part.fileName, ".jsonl") || looksLikeJson(content);
        if (partJson && looksLikeWideJson(content, true)) {
          return scanRequestBody(filter, content, true, {}, options);  // the UTF-16 refusal
        }
        if (partJson) {
          std::string why;
          BodyFindings partFound;
          if (readJson(body, part.begin, part.end, partFound, why)) {
            json = true;
            for (JsonString& string : partFound.strings) {
              found.strings.push_back(string);
            }
            const size_t offset = found.strings.size() - partFound.strings.size();
            for (TextParts& group : partFound.parts) {
              for (size_t& index : group) {
                index += offset;
              }
              found.parts.push_back(std::move(group));
            }
            for (auto& text : partFound.decoded) {
              found.decoded.push_back(std::move(text));
            }
            continue;
          }
          if (content.find('\\') != std::string_view::npos) {
            return unreadableJson("a part: " + why);
          }
        }
        std::string_view text = content;
        if (!isValidUtf8(content)) {
          found.decoded.push_back(std::make_unique<std::string>(decodeUtf8Lossy(content)));
          text = *found.decoded.back();
        }
        found.strings.push_back({part.begin, part.end, text, false});
      }
      BodyScanResult out = scanPieces(filter, body, found, options);
      out.scannedAsJson = json;
      return out;
    }
  }
  if (!declaredJson && !looksLikeJson(body)) {
    return scanAsText(filter, body, options.suffixes);
  }
  BodyFindings found;
  std::string why;
  if (!readJson(body, 0, body.size(), found, why)) {
    // Without a backslash nothing is escaped: the text is what a reader of the body reads.
    if (body.find('\\') == std::string_view::npos) {
      return scanAsText(filter, body, options.suffixes);
    }
    return unreadableJson(why);
  }
  BodyScanResult out = scanPieces(filter, body, found, options);
  out.scannedAsJson = true;
  return out;
}

}  // namespace kestrune
