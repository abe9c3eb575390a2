// The body scan's lenient JSON reading and its in-place redaction: any bytes, read as a JSON
// body, JSON Lines or a multipart body, must scan without a crash; a refusal changes nothing;
// a redacted body keeps every byte outside the strings it rewrote, so a body a strict parser
// accepts is still accepted, and a counted match always changes the body.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "detection/injection_filter.h"
#include "detection/request_body_scan.h"
#include "fuzz_check.h"

namespace {

std::unique_ptr<kestrune::InjectionFilter> filter;

// The body with every JSON string's contents dropped: what redaction must leave alone.
std::string skeleton(std::string_view body) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        out.push_back(c);
      }
      continue;
    }
    out.push_back(c);
    inString = c == '"';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  filter =
      std::make_unique<kestrune::InjectionFilter>(kestrune::InjectionFilter::fallbackPatterns());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const bool declaredJson = data[0] & 1;
  const bool multipart = data[0] & 2;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  kestrune::BodyScanResult result =
      kestrune::scanRequestBody(*filter, body, declaredJson, multipart ? "b" : "");
  FUZZ_CHECK((result.matchCount == 0) == result.patternNames.empty());
  if (result.refusalStatus != 0) {
    FUZZ_CHECK(result.refusalStatus == 400 || result.refusalStatus == 415);
    FUZZ_CHECK(!result.redactedBody && result.matchCount == 0);
    return 0;
  }
  FUZZ_CHECK(result.matchCount == 0 || result.redactedBody);
  if (!result.redactedBody) {
    return 0;
  }
  FUZZ_CHECK(*result.redactedBody != body);
  if (result.scannedAsJson && !multipart) {
    FUZZ_CHECK(skeleton(*result.redactedBody) == skeleton(body));
    if (nlohmann::json::accept(body)) {
      FUZZ_CHECK(nlohmann::json::accept(*result.redactedBody));
    }
  }
  return 0;
}
