// The injection filter and the request-body scan over the resource pattern set: any text
// (any bytes) must scan without a crash into valid UTF-8; a counted match is always
// redacted (widened matches may share a marker); the prefilters must not change the result;
// a valid JSON body rewritten must stay valid JSON.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "detection/injection_filter.h"
#include "detection/request_body_scan.h"
#include "fuzz_check.h"
#include "platform/utf8.h"

namespace {

std::unique_ptr<kestrune::InjectionFilter> full;
std::unique_ptr<kestrune::InjectionFilter> plain;

size_t markers(const std::string& text) {
  const std::string& marker = kestrune::InjectionFilter::redactionMarker();
  size_t count = 0;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
    ++count;
  return count;
}

// Printable ASCII, tabs and line ends: text that NFKC, the zero-width removal and the
// look-alike mapping leave as it is, so every kept match can be placed.
bool plainAscii(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 || c > 0x7E) && c != '\n' && c != '\t' && c != '\r')
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::vector<kestrune::FilterPattern> patterns = kestrune::InjectionFilter::loadAndVerifyPatterns(
      std::filesystem::path(KESTRUNE_SOURCE_DIR "/resources/patterns.json"),
      [](std::string_view) {});
  full = std::make_unique<kestrune::InjectionFilter>(
      patterns, kestrune::InjectionFilter::Prefiltering::kFull);
  plain = std::make_unique<kestrune::InjectionFilter>(
      patterns, kestrune::InjectionFilter::Prefiltering::kNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  bool declaredJson = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  kestrune::FilterResult result = full->scan(text);
  FUZZ_CHECK((result.matchCount == 0) == result.patternNames.empty());
  if (result.matchCount == 0) {
    FUZZ_CHECK(result.redactedText == text);
  } else {
    FUZZ_CHECK(kestrune::isValidUtf8(result.redactedText));
  }
  if (markers(std::string(text)) == 0) {
    const size_t placed = markers(result.redactedText);
    FUZZ_CHECK(placed <= static_cast<size_t>(result.matchCount));
    FUZZ_CHECK(result.matchCount == 0 || placed >= 1);
    if (plainAscii(text) && text.find('\r') == std::string_view::npos) {
      FUZZ_CHECK(placed == static_cast<size_t>(result.matchCount));
    }
  }
  kestrune::FilterResult reference = plain->scan(text);
  FUZZ_CHECK(reference.matchCount == result.matchCount);
  FUZZ_CHECK(reference.patternNames == result.patternNames);
  FUZZ_CHECK(reference.redactedText == result.redactedText);

  kestrune::BodyScanResult body = kestrune::scanRequestBody(*full, text, declaredJson);
  if (body.redactedBody) {
    FUZZ_CHECK(body.matchCount > 0);
    if (body.scannedAsJson) {
      if (nlohmann::json::accept(text))
        FUZZ_CHECK(nlohmann::json::accept(*body.redactedBody));
    } else
      FUZZ_CHECK(kestrune::isValidUtf8(*body.redactedBody));
  }
  FUZZ_CHECK((body.matchCount == 0) == body.patternNames.empty());
  FUZZ_CHECK(body.refusalStatus == 0 || !body.redactedBody);
  return 0;
}
