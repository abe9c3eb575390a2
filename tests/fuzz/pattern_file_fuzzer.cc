// The pattern-file loader: any bytes as patterns.json. What decodes is compiled, built into
// a filter (literal and Vectorscan prefilters included) and run over each pattern's
// examples; the prefilters may only save time, so the result must equal a plain run.
#include <cstdint>
#include <string>

#include "detection/injection_filter.h"
#include "detection/pattern_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<kestrune::PatternSetJSON> set = kestrune::decodePatternSet(bytes, &error);
  if (!set) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  std::vector<kestrune::PatternCompileFailure> failures;
  std::vector<kestrune::FilterPattern> patterns = kestrune::compilePatternSet(*set, &failures);
  FUZZ_CHECK(patterns.size() + failures.size() == set->patterns.size());
  if (patterns.size() > 8)
    return 0;  // keeps each run short; eight patterns reach every path
  kestrune::InjectionFilter full(patterns, kestrune::InjectionFilter::Prefiltering::kFull);
  kestrune::InjectionFilter plain(patterns, kestrune::InjectionFilter::Prefiltering::kNone);
  for (const kestrune::PatternJSON& pattern : set->patterns) {
    for (const std::string& example : pattern.examples) {
      if (example.size() > 512)
        continue;
      kestrune::FilterResult a = full.scan(example);
      kestrune::FilterResult b = plain.scan(example);
      FUZZ_CHECK(a.matchCount == b.matchCount);
      FUZZ_CHECK(a.patternNames == b.patternNames);
      FUZZ_CHECK(a.redactedText == b.redactedText);
    }
  }
  return 0;
}
