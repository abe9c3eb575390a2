#include "reference_scan.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

namespace kestrune::testing {
namespace {

// Where a range of a folded copy comes from in the input. At each normalisation boundary b of
// the input, folding the text before b gives a prefix of the copy, of length N(b); the range
// [start, end) of the copy comes from the input between the last boundary with N(b) <= start
// and the first with N(b) >= end.
std::pair<int32_t, int32_t> inputRange(const icu::UnicodeString& input, bool invisibleAsSpace,
                                       int32_t start, int32_t end) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  int32_t from = 0;
  int32_t to = input.length();
  bool toFound = false;
  for (int32_t b = 0; b <= input.length(); ++b) {
    if (b != 0 && b != input.length() &&
        (U16_IS_TRAIL(input.charAt(b)) || !nfkc->hasBoundaryBefore(input.char32At(b)))) {
      continue;
    }
    int32_t n =
        InjectionFilter::normalize(icu::UnicodeString(input, 0, b), invisibleAsSpace).length();
    if (n <= start) {
      from = b;
    }
    if (n >= end && !toFound) {
      to = b;
      toFound = true;
    }
  }
  return {from, std::max(from, to)};
}

}  // namespace

FilterResult referenceScan(const std::vector<FilterPattern>& patterns, const std::string& text) {
  FilterResult result;
  result.redactedText = text;
  if (text.empty()) {
    return result;
  }
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  icu::UnicodeString removed = InjectionFilter::normalize(input);
  icu::UnicodeString spaced = InjectionFilter::normalize(input, true);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  std::vector<const icu::UnicodeString*> texts = {&input};
  if (nfc->normalize(input, status) != nfc->normalize(removed, status)) {
    texts.push_back(&removed);
  }
  if (spaced != removed && nfc->normalize(input, status) != nfc->normalize(spaced, status)) {
    texts.push_back(&spaced);
  }
  struct Found {
    int32_t location, length;
    std::string name;
  };
  std::vector<Found> found;
  for (const icu::UnicodeString* scanned : texts) {
    for (const FilterPattern& pattern : patterns) {
      if (!pattern.enabled)
        continue;
      std::unique_ptr<icu::RegexMatcher> matcher(pattern.regex->matcher(*scanned, status));
      while (matcher->find(status)) {
        int32_t start = matcher->start(status);
        int32_t end = matcher->end(status);
        if (scanned != &input) {
          std::tie(start, end) = inputRange(input, scanned == &spaced, start, end);
        }
        found.push_back({start, end - start, pattern.name});
      }
    }
  }
  if (found.empty()) {
    return result;
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.location < b.location; });
  std::vector<Found> kept;
  int64_t end = 0;
  for (const Found& f : found) {
    if (f.location >= end) {
      kept.push_back(f);
      end = f.location + f.length;
    }
    if (std::find(result.patternNames.begin(), result.patternNames.end(), f.name) ==
        result.patternNames.end()) {
      result.patternNames.push_back(f.name);
    }
  }
  // Each range widened to the characters it touches: from the last boundary at or before its
  // start to the first at or after its end.
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  breaks->setText(input);
  std::vector<int32_t> boundaries;
  for (int32_t b = breaks->first(); b != icu::BreakIterator::DONE; b = breaks->next()) {
    boundaries.push_back(b);
  }
  std::vector<std::pair<int32_t, int32_t>> ranges;
  for (const Found& f : kept) {
    int32_t start = f.location;
    int32_t stop = f.location + f.length;
    int32_t from = *std::prev(std::upper_bound(boundaries.begin(), boundaries.end(), start));
    int32_t to = *std::lower_bound(boundaries.begin(), boundaries.end(), stop);
    if (!ranges.empty() && from < ranges.back().second) {
      ranges.back().second = std::max(ranges.back().second, to);
    } else {
      ranges.emplace_back(from, to);
    }
  }
  icu::UnicodeString working = input;
  icu::UnicodeString marker = icu::UnicodeString::fromUTF8(InjectionFilter::redactionMarker());
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    working.replace(it->first, it->second - it->first, marker);
  }
  result.matchCount = static_cast<int>(kept.size());
  result.redactedText.clear();
  working.toUTF8String(result.redactedText);
  return result;
}

}  // namespace kestrune::testing
