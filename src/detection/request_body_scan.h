#ifndef KESTRUNE_DETECTION_REQUEST_BODY_SCAN_H_
#define KESTRUNE_DETECTION_REQUEST_BODY_SCAN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/injection_filter.h"

namespace kestrune {

class SuffixDetector;

// How a request body is scanned.
struct BodyScanOptions {
  // False spares the application's system prompt: the content of a message whose role is
  // "system" or "developer" in the request's top-level "messages" or "input" array, and the
  // value of a top-level "system", "instructions", "systemInstruction",
  // "system_instruction" or "preamble" key are forwarded unscanned. Every other string of
  // the body (user, assistant and tool messages, keys, and any text not in JSON) is scanned
  // either way. True (the default) scans them like any other text.
  bool scanSystemPrompts = true;
  // When set, every scanned text is also searched for adversarial suffixes
  // (suffix_detector.h), each redacted like a match. Not owned.
  const SuffixDetector* suffixes = nullptr;
};

// What scanning one request body found.
struct BodyScanResult {
  int matchCount = 0;
  // Distinct names of the patterns that matched, in order of first match in the body.
  std::vector<std::string> patternNames;
  // The body to forward in place of the received one; nothing when nothing was replaced.
  std::optional<std::string> redactedBody;
  // The body was read as JSON: its strings were scanned as the text they encode.
  bool scannedAsJson = false;
  // Some non-empty system-prompt text was forwarded unscanned (scanSystemPrompts false).
  bool systemPromptSpared = false;
  // Not 0 when the body cannot be scanned in the form its reader will read it: the HTTP
  // status to refuse it with (400, 415), and why. Nothing else is set then.
  int refusalStatus = 0;
  std::string refusalReason;
};

// Scans a request body the way the proxy forwards it. A JSON body (`declaredJson`, from a
// JSON content type, or a body whose first character is { or [) is scanned string by string,
// keys included, each string as the text it encodes (escapes undone, ill-formed UTF-8 read as
// U+FFFD); the "text" strings of the {"type": "text"} parts of one array (a message's text
// parts) are scanned joined by line feeds, as the model reads them. A match is redacted by
// replacing exactly the bytes that encode it (in each part it spans), so the result stays
// JSON and every other byte is kept. The reading is lenient where servers are (any number,
// NaN, a byte order mark, any depth, JSON Lines); a JSON-looking body it cannot read is
// scanned as text when it holds no backslash (nothing is escaped), else refused (400), and
// JSON in UTF-16 or UTF-32 is refused (415). With a multipart `boundary`, each part is read
// as JSON or text by its own type and redacted in place. Any other body is scanned as UTF-8
// text (ill-formed bytes read as U+FFFD), as InjectionFilter::scan() does. `options` may
// spare a JSON body's system prompt and add the adversarial-suffix search (see
// BodyScanOptions). Never fails; safe to call from many threads at once.
BodyScanResult scanRequestBody(const InjectionFilter& filter, std::string_view body,
                               bool declaredJson, std::string_view boundary = {},
                               const BodyScanOptions& options = {});

// The boundary of a multipart Content-Type, or "" for any other type.
std::string multipartBoundary(std::string_view contentType);

// True for a Content-Type naming JSON: application/json, any */*+json type, or JSON Lines
// (*/jsonl, */x-ndjson, */jsonlines).
bool isJsonContentType(std::string_view contentType);

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_REQUEST_BODY_SCAN_H_
