#include "detection/request_body_scan.h"

#include <strings.h>

#include "platform/utf8.h"

namespace kestrune {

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
  (void)declaredJson;
  BodyScanResult out;
  FilterResult result = filter.scan(decodeUtf8Lossy(body));
  out.matchCount = result.matchCount;
  out.patternNames = std::move(result.patternNames);
  if (result.matchCount > 0) {
    out.redactedBody = std::move(result.redactedText);
  }
  return out;
}

}  // namespace kestrune
