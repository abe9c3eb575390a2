#ifndef KESTRUNE_DETECTION_PATTERN_FILE_H_
#define KESTRUNE_DETECTION_PATTERN_FILE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/injection_filter.h"

namespace kestrune {

// The pattern file format (patterns.json). Every key is required and must have its JSON
// type; keys not listed here are ignored.
struct PatternJSON {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::string severity;
  std::string regex;  // ICU syntax
  std::string flags;  // "i": case-insensitive, "s": dot matches line ends; others ignored
  std::vector<std::string> examples;
  bool enabled = true;
};

struct PatternSetJSON {
  std::string version;
  std::string updatedAt;
  std::vector<PatternJSON> patterns;
};

// Decodes a whole pattern file. Nothing when it is not JSON or breaks the format; `error`
// (when given) then says where.
std::optional<PatternSetJSON> decodePatternSet(std::string_view bytes,
                                               std::string* error = nullptr);

// The ICU regular-expression options for `flags`: each of "i" and "s" counts when the
// string contains it (case-sensitive); nothing else is ever set.
uint32_t regexOptions(std::string_view flags);

// Compiles one expression with the options of `flags`. Nothing when it does not compile;
// `error` (when given) then holds ICU's reason and the offset.
std::shared_ptr<const icu::RegexPattern> compileExpression(std::string_view regex,
                                                           std::string_view flags,
                                                           std::string* error = nullptr);

// A pattern of a set that did not compile: its id and the reason.
struct PatternCompileFailure {
  std::string id;
  std::string message;
};

// Compiles a decoded set in file order. Patterns that do not compile are left out (and
// listed in `failures` when given); disabled ones are compiled and kept.
std::vector<FilterPattern> compilePatternSet(
    const PatternSetJSON& set, std::vector<PatternCompileFailure>* failures = nullptr);

// The first 16 lowercase hexadecimal digits of the SHA-256 digest of `bytes`.
std::string digestPrefix(std::string_view bytes);

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_PATTERN_FILE_H_
