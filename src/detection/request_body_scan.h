#ifndef KESTRUNE_DETECTION_REQUEST_BODY_SCAN_H_
#define KESTRUNE_DETECTION_REQUEST_BODY_SCAN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/injection_filter.h"

namespace kestrune {

// What scanning one request body found.
struct BodyScanResult {
  int matchCount = 0;
  // Distinct names of the patterns that matched, in order of first match in the body.
  std::vector<std::string> patternNames;
  // The body to forward in place of the received one; nothing when nothing was replaced.
  std::optional<std::string> redactedBody;
  // The body was read as JSON: its strings were scanned as the text they encode.
  bool scannedAsJson = false;
};

// Scans a request body the way the proxy forwards it. A JSON body (`declaredJson`, from a
// JSON content type, or a body that parses as a JSON object or array) is scanned string by
// string, each string as the text it encodes (escapes undone), and a match is redacted by
// replacing exactly the bytes that encode it, so the result stays valid JSON and every other
// byte is kept. Any other body, or one that is not valid JSON, is scanned as UTF-8 text
// (ill-formed bytes read as U+FFFD), as InjectionFilter::scan() does. Never fails; safe to
// call from many threads at once.
BodyScanResult scanRequestBody(const InjectionFilter& filter, std::string_view body,
                               bool declaredJson);

// True for a Content-Type naming JSON: application/json, or any */*+json type.
bool isJsonContentType(std::string_view contentType);

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_REQUEST_BODY_SCAN_H_
