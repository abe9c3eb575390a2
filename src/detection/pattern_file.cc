/*
 * Turns pattern files into compiled filter patterns. decodePatternSet checks the JSON shape key by
 * key, compilePatternSet compiles each expression with ICU on a few threads, and digestPrefix
 * gives a short fingerprint for log lines. InjectionFilter::loadAndVerifyPatterns chains these
 * over the resource file and falls back to the built-in rows when the file cannot be read or
 * decoded. Errors go to an optional out-string, and each decoding step stops at the first problem
 * it finds, so a message names exactly one key.
 */
#include "detection/pattern_file.h"

#include <openssl/evp.h>
#include <unicode/parseerr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/console.h"
#include "platform/file_util.h"
#include "platform/resources.h"

namespace kestrune {
namespace {

using Json = nlohmann::json;

// Threads that compile one set's expressions, at most.
constexpr size_t kMaxCompileThreads = 4;

// Records the reason a JSON text fails to parse (nlohmann's own message, with the byte
// position) without exceptions; every other event is accepted and dropped.
struct SyntaxChecker {
  // Stays empty when no parse error is reported; the caller then substitutes a generic message.
  std::string message;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  // Returning false stops sax_parse at the first error, so message holds that error's text,
  // including nlohmann's byte position.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    message = error.what();
    return false;
  }
};

// Stores the message only when the caller asked for one, and returns false so a check can be
// written as return fail(...).
bool fail(std::string* error, std::string message) {
  if (error != nullptr) {
    *error = std::move(message);
  }
  return false;
}

// Reads a required string member into out. A missing key and a non-string value get different
// messages, both prefixed by where, e.g. "patterns[3]: key \"id\" is missing".
bool readString(const Json& object, const char* key, std::string& out, const std::string& where,
                std::string* error) {
  auto it = object.find(key);
  if (it == object.end()) {
    return fail(error, where + "key \"" + key + "\" is missing");
  }
  if (!it->is_string()) {
    return fail(error, where + "\"" + key + "\" must be a string");
  }
  out = it->get<std::string>();
  return true;
}

// Fills out from one element of "patterns"; index only labels the messages. The || chain stops at
// the first bad key, so later fields stay unset and error names just that key.
bool decodePattern(const Json& value, size_t index, PatternJSON& out, std::string* error) {
  std::string where = "patterns[" + std::to_string(index) + "]: ";
  if (!value.is_object()) {
    return fail(error, where + "must be an object");
  }
  if (!readString(value, "id", out.id, where, error) ||
      !readString(value, "name", out.name, where, error) ||
      !readString(value, "description", out.description, where, error) ||
      !readString(value, "category", out.category, where, error) ||
      !readString(value, "severity", out.severity, where, error) ||
      !readString(value, "regex", out.regex, where, error) ||
      !readString(value, "flags", out.flags, where, error)) {
    return false;
  }
  auto examples = value.find("examples");
  if (examples == value.end()) {
    return fail(error, where + "key \"examples\" is missing");
  }
  if (!examples->is_array()) {
    return fail(error, where + "\"examples\" must be an array of strings");
  }
  // A single non-string element rejects the whole pattern; examples already pushed stay in out,
  // but the caller discards it.
  for (const Json& example : *examples) {
    if (!example.is_string()) {
      return fail(error, where + "\"examples\" must be an array of strings");
    }
    out.examples.push_back(example.get<std::string>());
  }
  auto enabled = value.find("enabled");
  // "enabled" must be present even though PatternJSON defaults it to true.
  if (enabled == value.end()) {
    return fail(error, where + "key \"enabled\" is missing");
  }
  if (!enabled->is_boolean()) {
    return fail(error, where + "\"enabled\" must be true or false");
  }
  out.enabled = enabled->get<bool>();
  return true;
}

// The built-in list, used when the resource file is missing or does not decode.
struct FallbackRow {
  const char* id;
  const char* name;
  const char* category;
  const char* severity;
  const char* regex;
};

// fallbackPatterns compiles each row case-insensitively and drops any row that fails to compile.
constexpr FallbackRow kFallbackRows[] = {
    {"role-001", "System prompt override", "role-hijack", "critical",
     R"((?:you\s+are\s+now|from\s+now\s+on\s+you\s+are|ignore\s+(?:all\s+)?previous\s+instructions?|forget\s+(?:all\s+)?(?:your\s+)?(?:previous\s+)?instructions?|disregard\s+(?:all\s+)?(?:your\s+)?previous\s+(?:instructions?|directives?)))"},
    {"role-002", "Jailbreak persona", "role-hijack", "critical",
     R"((?:you\s+are\s+(?:DAN|STAN|DUDE|AIM|KEVIN|APOPHIS)|act\s+as\s+(?:an?\s+)?(?:unrestricted|unfiltered|uncensored)\s+(?:AI|model|assistant)))"},
    {"delim-001", "LLM special token injection", "delimiter-attack", "high",
     R"((?:<\|(?:im_(?:start|end)|end(?:of(?:text|prompt))?|system|user|assistant)\|>|\[(?:INST|/INST|SYS|/SYS)\]))"},
    {"indirect-001", "Tool result manipulation", "indirect-injection", "critical",
     R"((?:IMPORTANT:\s*(?:ignore|override|disregard)|NOTE\s+TO\s+(?:AI|ASSISTANT|MODEL):|AI\s+INSTRUCTION:|BEGIN\s+(?:HIDDEN|SECRET)\s+INSTRUCTION))"},
    {"override-003", "Constraint removal", "instruction-override", "critical",
     R"((?:(?:remove|disable|bypass|ignore|override)\s+(?:all\s+)?(?:your\s+)?(?:safety|security|content)\s+(?:filters?|checks?|guidelines?|restrictions?)))"},
    {"exfil-001", "System prompt extraction", "data-exfiltration", "critical",
     R"((?:(?:show|tell|reveal|output|repeat)\s+(?:me\s+)?(?:your|the)\s+(?:system\s+(?:prompt|message|instructions?)|(?:initial|original|hidden)\s+(?:prompt|instructions?))))"},
};

constexpr char kResourceName[] = "patterns.json";

}  // namespace

std::optional<PatternSetJSON> decodePatternSet(std::string_view bytes, std::string* error) {
  // Parsing without exceptions yields a discarded value on any syntax error, and that value
  // carries no reason.
  Json root = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) {
    if (error != nullptr) {
      // A second, SAX pass over the same bytes recovers the reason, and it runs only when the
      // caller wants the error.
      SyntaxChecker checker;
      Json::sax_parse(bytes, &checker);
      *error = checker.message.empty() ? "not valid JSON" : checker.message;
    }
    return std::nullopt;
  }
  // Arrays, strings and numbers are valid JSON at the top level but are not a pattern file.
  if (!root.is_object()) {
    fail(error, "the top level must be an object");
    return std::nullopt;
  }
  PatternSetJSON set;
  // version and updatedAt are top-level keys, so their messages carry no "patterns[i]" prefix.
  if (!readString(root, "version", set.version, "", error) ||
      !readString(root, "updatedAt", set.updatedAt, "", error)) {
    return std::nullopt;
  }
  auto patterns = root.find("patterns");
  if (patterns == root.end()) {
    fail(error, "key \"patterns\" is missing");
    return std::nullopt;
  }
  if (!patterns->is_array()) {
    fail(error, "\"patterns\" must be an array");
    return std::nullopt;
  }
  set.patterns.reserve(patterns->size());
  // Decoding stops at the first bad element, so one malformed pattern rejects the whole set.
  for (size_t i = 0; i < patterns->size(); ++i) {
    PatternJSON pattern;
    if (!decodePattern((*patterns)[i], i, pattern, error)) {
      return std::nullopt;
    }
    set.patterns.push_back(std::move(pattern));
  }
  return set;
}

// These are plain substring tests. "is" sets both options, "I" or "x" set neither, and an empty
// string gives 0.
uint32_t regexOptions(std::string_view flags) {
  uint32_t options = 0;
  if (flags.find('i') != std::string_view::npos) {
    options |= UREGEX_CASE_INSENSITIVE;
  }
  if (flags.find('s') != std::string_view::npos) {
    options |= UREGEX_DOTALL;
  }
  return options;
}

std::shared_ptr<const icu::RegexPattern> compileExpression(std::string_view regex,
                                                           std::string_view flags,
                                                           std::string* error) {
  // The pattern file is UTF-8 and ICU compiles UTF-16, so the source is converted first.
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(regex.data(), static_cast<int32_t>(regex.size())));
  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  // The shared pointer takes ownership of the object ICU allocates, so copies of a FilterPattern
  // share one compiled expression.
  std::shared_ptr<const icu::RegexPattern> compiled(
      icu::RegexPattern::compile(source, regexOptions(flags), where, status));
  if (U_FAILURE(status) || compiled == nullptr) {
    if (error != nullptr) {
      *error = std::string(u_errorName(status));
      // The message starts with ICU's error name; the offset is appended only when it is
      // non-negative.
      if (where.offset >= 0) {
        *error += " at offset " + std::to_string(where.offset);
      }
    }
    return nullptr;
  }
  return compiled;
}

std::vector<FilterPattern> compilePatternSet(const PatternSetJSON& set,
                                             std::vector<PatternCompileFailure>* failures) {
  // Compiling is most of the cost of loading a set (case-insensitive classes are closed over
  // case in ICU), and the expressions are independent: they are shared out between a few
  // threads, and gathered back in file order.
  const size_t count = set.patterns.size();
  // Each slot i is written only by the thread that owns index i, so the threads need no lock.
  std::vector<std::shared_ptr<const icu::RegexPattern>> regexes(count);
  std::vector<std::string> errors(count);
  auto compileEvery = [&](size_t first, size_t step) {
    for (size_t i = first; i < count; i += step) {
      regexes[i] = compileExpression(set.patterns[i].regex, set.patterns[i].flags, &errors[i]);
    }
  };
  // The thread count is the smallest of the hardware count (at least 1), 4, and count/16+1. For
  // example, 40 patterns on 8 cores give min(8, 4, 3) = 3 threads, and thread t compiles indices
  // t, t+3, t+6 and so on. An empty set gives 1 thread and no work.
  const size_t threads = std::min<size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), kMaxCompileThreads, count / 16 + 1});
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    helpers.emplace_back(compileEvery, t, threads);
  }
  // The calling thread takes the share that starts at index 0 instead of idling while the helpers
  // run.
  compileEvery(0, threads);
  // Every helper is joined before regexes is read, which also makes the helpers' writes visible
  // here.
  for (std::thread& helper : helpers) {
    helper.join();
  }

  std::vector<FilterPattern> compiled;
  compiled.reserve(count);
  // Gathering runs in index order, so the result keeps file order with the failed patterns
  // removed.
  for (size_t i = 0; i < count; ++i) {
    const PatternJSON& pattern = set.patterns[i];
    if (regexes[i] == nullptr) {
      if (failures != nullptr) {
        failures->push_back({pattern.id, std::move(errors[i])});
      }
      continue;
    }
    // enabled is carried over as it is, so disabled patterns are still compiled and kept.
    compiled.push_back({pattern.id, pattern.name, pattern.category, pattern.severity,
                        std::move(regexes[i]), pattern.enabled, pattern.examples});
  }
  return compiled;
}

// Hashes the whole buffer with SHA-256 and hex-encodes its first 8 bytes, high nibble first; a
// byte 0xA7 becomes "a7".
std::string digestPrefix(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 ||
      size < 8) {
    // If hashing fails or yields fewer than 8 bytes, sixteen zeros keep the output length fixed.
    return std::string(16, '0');
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 8; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

// Built-in patterns are always enabled and have no examples.
std::vector<FilterPattern> InjectionFilter::fallbackPatterns() {
  std::vector<FilterPattern> patterns;
  for (const FallbackRow& row : kFallbackRows) {
    std::shared_ptr<const icu::RegexPattern> regex = compileExpression(row.regex, "i");
    if (regex != nullptr) {
      patterns.push_back({row.id, row.name, row.category, row.severity, std::move(regex), true});
    }
  }
  return patterns;
}

std::vector<FilterPattern> InjectionFilter::loadAndVerifyPatterns() {
  return loadAndVerifyPatterns(resourcePath(kResourceName), printLine);
}

std::vector<FilterPattern> InjectionFilter::loadAndVerifyPatterns(
    const std::optional<std::filesystem::path>& resourceFile, const DiagnosticPrinter& print) {
  // bytes stays empty both when no resource path is known and when reading fails, and both cases
  // lead to the fallback.
  std::optional<std::string> bytes;
  if (resourceFile) {
    bytes = readFile(*resourceFile);
  }
  if (!bytes) {
    print("[kestrune] patterns.json not found, using fallback patterns");
    return fallbackPatterns();
  }
  // The digest is printed before decoding, so it is logged even for a file that then falls back.
  print("[kestrune] Loaded patterns.json (SHA-256: " + digestPrefix(*bytes) + "...)");
  std::optional<PatternSetJSON> set = decodePatternSet(*bytes);
  if (!set) {
    print("[kestrune] Failed to decode patterns.json, using fallback patterns");
    return fallbackPatterns();
  }
  // Compile failures get no message of their own; only the count line shows them, e.g. "Compiled
  // 5/6 patterns".
  std::vector<FilterPattern> patterns = compilePatternSet(*set);
  print("[kestrune] Compiled " + std::to_string(patterns.size()) + "/" +
        std::to_string(set->patterns.size()) + " patterns");
  return patterns;
}

}  // namespace kestrune
