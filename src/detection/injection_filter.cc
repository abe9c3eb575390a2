#include "detection/injection_filter.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>

#include "detection/literal_prefilter.h"
#include "detection/vectorscan_prefilter.h"
#include "platform/utf8.h"

namespace kestrune {
namespace {

constexpr char kRedactionMarker[] =
    "[Possible prompt injection redacted by Kestrune. See https://kestrune.app/blocked for "
    "details]";

// Cyrillic and Greek letters that look like Latin ones, and their Latin twins. Only these
// sixteen are mapped.
constexpr std::array<std::pair<char16_t, char16_t>, 16> kHomoglyphPairs = {{
    {u'\u0430', u'a'},
    {u'\u0435', u'e'},
    {u'\u043E', u'o'},
    {u'\u0440', u'p'},
    {u'\u0441', u'c'},
    {u'\u0443', u'y'},
    {u'\u0445', u'x'},
    {u'\u0410', u'A'},
    {u'\u0415', u'E'},
    {u'\u041E', u'O'},
    {u'\u0420', u'P'},
    {u'\u0421', u'C'},
    {u'\u03B1', u'a'},
    {u'\u03B5', u'e'},
    {u'\u03BF', u'o'},
    {u'\u03C1', u'p'},
}};

// The look-alike map as a direct table over the two small blocks that hold its keys
// (U+0380-U+03FF and U+0400-U+047F), built once per process; 0 = not a key.
struct HomoglyphMap {
  static constexpr char16_t kFirst = 0x0380;
  static constexpr char16_t kLast = 0x047F;
  std::array<char16_t, kLast - kFirst + 1> replacement{};

  HomoglyphMap() {
    for (const auto& [from, to] : kHomoglyphPairs) {
      replacement[from - kFirst] = to;
    }
  }

  char16_t lookup(char16_t unit) const {
    if (unit < kFirst || unit > kLast) {
      return 0;
    }
    return replacement[unit - kFirst];
  }
};

const HomoglyphMap& homoglyphMap() {
  static const HomoglyphMap map;  // thread-safe one-time initialisation
  return map;
}

// The zero-width class: U+200B, U+200C, U+200D, U+FEFF, U+2060 and U+00AD. All are single
// UTF-16 units outside the surrogate range, so removing them unit by unit is exact.
bool isZeroWidth(char16_t unit) {
  switch (unit) {
    case 0x200B:
    case 0x200C:
    case 0x200D:
    case 0xFEFF:
    case 0x2060:
    case 0x00AD:
      return true;
    default:
      return false;
  }
}

void removeZeroWidth(icu::UnicodeString& text) {
  const char16_t* units = text.getBuffer();
  int32_t length = text.length();
  int32_t first = 0;
  while (first < length && !isZeroWidth(units[first])) {
    ++first;
  }
  if (first == length) {
    return;
  }
  icu::UnicodeString kept(text, 0, first);
  for (int32_t i = first; i < length; ++i) {
    if (!isZeroWidth(units[i])) {
      kept.append(units[i]);
    }
  }
  text = std::move(kept);
}

std::unique_ptr<icu::BreakIterator> characterBreaks(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || breaks == nullptr) {
    return nullptr;
  }
  breaks->setText(text);
  return breaks;
}

// Replaces each look-alike letter that forms a character (grapheme cluster) on its own; a
// letter carrying a combining mark, or otherwise joined to a neighbour, stays.
void mapHomoglyphs(icu::UnicodeString& text) {
  const HomoglyphMap& map = homoglyphMap();
  const char16_t* units = text.getBuffer();
  int32_t length = text.length();
  std::vector<int32_t> candidates;
  for (int32_t i = 0; i < length; ++i) {
    if (map.lookup(units[i]) != 0) {
      candidates.push_back(i);
    }
  }
  if (candidates.empty()) {
    return;
  }
  std::unique_ptr<icu::BreakIterator> breaks = characterBreaks(text);
  if (breaks == nullptr) {
    return;
  }
  std::vector<int32_t> whole;
  for (int32_t i : candidates) {
    if (breaks->isBoundary(i) && breaks->isBoundary(i + 1)) {
      whole.push_back(i);
    }
  }
  breaks.reset();
  for (int32_t i : whole) {
    text.setCharAt(i, map.lookup(text.charAt(i)));
  }
}

bool canonicallyEqual(const icu::UnicodeString& a, const icu::UnicodeString& b) {
  if (a == b) {
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) {
    return false;
  }
  icu::UnicodeString left = nfc->normalize(a, status);
  icu::UnicodeString right = nfc->normalize(b, status);
  return U_SUCCESS(status) && left == right;
}

bool isAscii(const icu::UnicodeString& text) {
  const char16_t* units = text.getBuffer();
  int32_t length = text.length();
  for (int32_t i = 0; i < length; ++i) {
    if (units[i] >= 0x80) {
      return false;
    }
  }
  return true;
}

bool isAsciiBytes(std::string_view text) {
  const char* bytes = text.data();
  size_t size = text.size();
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) {
      return false;
    }
  }
  for (; i < size; ++i) {
    if ((static_cast<unsigned char>(bytes[i]) & 0x80) != 0) {
      return false;
    }
  }
  return true;
}

const icu::UnicodeString& markerUnits() {
  static const icu::UnicodeString marker = icu::UnicodeString::fromUTF8(kRedactionMarker);
  return marker;
}

}  // namespace

struct InjectionFilter::Prefilter {
  std::unique_ptr<LiteralSet> literals;                         // nothing when no pattern needs one
  std::vector<std::vector<std::vector<int32_t>>> requirements;  // per pattern: clauses
  std::unique_ptr<VectorscanPrefilter> vectorscan;              // nothing without kFull
  // Every enabled pattern is in the Vectorscan database: an ASCII text it names none for is
  // clean without further work.
  bool vectorscanCoversAll = false;
};

InjectionFilter::InjectionFilter() : InjectionFilter(loadAndVerifyPatterns()) {}

InjectionFilter::InjectionFilter(std::vector<FilterPattern> patterns, Prefiltering prefiltering)
    : patternList(std::move(patterns)) {
  auto built = std::make_shared<Prefilter>();
  std::map<std::u16string, int32_t> indexes;
  std::vector<icu::UnicodeString> literals;
  std::vector<std::optional<AsciiPrefilterExpression>> rewrites(patternList.size());
  built->requirements.resize(patternList.size());
  for (size_t i = 0; i < patternList.size(); ++i) {
    const FilterPattern& pattern = patternList[i];
    if (pattern.regex == nullptr || prefiltering == Prefiltering::kNone) {
      continue;
    }
    if (prefiltering == Prefiltering::kFull && pattern.enabled) {
      rewrites[i] = asciiPrefilterExpression(pattern.regex->pattern(), pattern.regex->flags());
    }
    LiteralRequirement requirement =
        requiredLiterals(pattern.regex->pattern(), pattern.regex->flags());
    for (const std::vector<icu::UnicodeString>& clause : requirement.clauses) {
      std::vector<int32_t> ids;
      for (const icu::UnicodeString& literal : clause) {
        std::u16string key(literal.getBuffer(), static_cast<size_t>(literal.length()));
        auto [it, added] = indexes.emplace(key, static_cast<int32_t>(literals.size()));
        if (added) {
          literals.push_back(literal);
        }
        ids.push_back(it->second);
      }
      built->requirements[i].push_back(std::move(ids));
    }
  }
  if (!literals.empty()) {
    built->literals = std::make_unique<LiteralSet>(literals);
  }
  if (prefiltering == Prefiltering::kFull) {
    built->vectorscan = std::make_unique<VectorscanPrefilter>(rewrites);
    built->vectorscanCoversAll = true;
    for (size_t i = 0; i < patternList.size(); ++i) {
      if (patternList[i].enabled && patternList[i].regex != nullptr &&
          !built->vectorscan->covers(i)) {
        built->vectorscanCoversAll = false;
      }
    }
  }
  prefilter = std::move(built);
}

bool InjectionFilter::mayMatch(size_t pattern, const std::vector<uint8_t>& present) const {
  for (const std::vector<int32_t>& clause : prefilter->requirements[pattern]) {
    bool any = false;
    for (int32_t id : clause) {
      any = any || present[static_cast<size_t>(id)] != 0;
    }
    if (!any) {
      return false;
    }
  }
  return true;
}

const std::string& InjectionFilter::redactionMarker() {
  static const std::string marker = kRedactionMarker;
  return marker;
}

icu::UnicodeString InjectionFilter::normalize(const icu::UnicodeString& text) {
  if (isAscii(text)) {
    return text;  // NFKC, the zero-width class and the look-alike map all leave ASCII alone
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_SUCCESS(status)) {
    result = nfkc->normalize(text, status);
  }
  if (U_FAILURE(status)) {
    result = text;
  }
  removeZeroWidth(result);
  mapHomoglyphs(result);
  return result;
}

void InjectionFilter::collectMatches(const icu::UnicodeString& text,
                                     const std::vector<uint8_t>* candidates,
                                     std::vector<Match>& matches) const {
  // The literal search runs once, when the first pattern that Vectorscan did not rule out
  // comes up.
  std::vector<uint8_t> present;
  bool searched = false;
  for (size_t index = 0; index < patternList.size(); ++index) {
    const FilterPattern& pattern = patternList[index];
    if (!pattern.enabled || pattern.regex == nullptr) {
      continue;
    }
    if (candidates != nullptr && prefilter->vectorscan->covers(index) &&
        (*candidates)[index] == 0) {
      continue;
    }
    if (!searched && prefilter->literals != nullptr) {
      prefilter->literals->find(foldForPrefilter(text), present);
    }
    searched = true;
    if (!mayMatch(index, present)) {
      continue;
    }
    // A compiled pattern is shared read-only; each scan drives its own matcher.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.regex->matcher(text, status));
    if (U_FAILURE(status) || matcher == nullptr) {
      continue;
    }
    while (matcher->find(status) && U_SUCCESS(status)) {
      int32_t start = matcher->start(status);
      int32_t end = matcher->end(status);
      if (U_FAILURE(status)) {
        break;
      }
      matches.push_back({start, end - start, &pattern.name});
    }
  }
}

std::vector<InjectionFilter::Match> InjectionFilter::deduplicateOverlaps(
    const std::vector<Match>& sorted) {
  std::vector<Match> kept;
  int64_t runningEnd = 0;
  for (const Match& match : sorted) {
    if (match.location >= runningEnd) {
      kept.push_back(match);
      runningEnd = static_cast<int64_t>(match.location) + match.length;
    }
  }
  return kept;
}

// Replaces the kept matches, from the last one back to the first, as if each replacement
// were made on the text produced by the replacements after it: a match is skipped when it
// ends past the end of the text or when its start or end is not a character boundary of
// that working text. The working text is never materialised: before the start of the last
// applied replacement it equals the input, and at that start it holds the marker's "[".
// The result is then assembled in one forward pass, so the cost stays linear however many
// matches there are.
icu::UnicodeString InjectionFilter::redact(const icu::UnicodeString& text,
                                           const std::vector<Match>& kept, bool* changed) {
  const int32_t length = text.length();
  std::unique_ptr<icu::BreakIterator> breaks = characterBreaks(text);
  constexpr int32_t kNone = std::numeric_limits<int32_t>::max();
  int32_t nextApplied = kNone;  // start of the nearest replacement already made after `p`

  auto isBoundary = [&](int32_t p) {
    if (p == 0) {
      return true;
    }
    if (p == nextApplied) {
      // Before the marker's "[": a break unless the preceding character is a prepended
      // concatenation mark (the only class that binds to any following character).
      return u_getIntPropertyValue(text.char32At(p - 1), UCHAR_GRAPHEME_CLUSTER_BREAK) !=
             U_GCB_PREPEND;
    }
    if (p == length) {
      return true;
    }
    return breaks != nullptr && breaks->isBoundary(p);
  };

  std::vector<bool> applied(kept.size(), false);
  for (size_t k = kept.size(); k-- > 0;) {
    int64_t start = kept[k].location;
    int64_t end = start + kept[k].length;
    if (start < 0 || end > length) {
      continue;
    }
    if (!isBoundary(static_cast<int32_t>(start)) || !isBoundary(static_cast<int32_t>(end))) {
      continue;
    }
    applied[k] = true;
    nextApplied = static_cast<int32_t>(start);
  }

  *changed = false;
  icu::UnicodeString result;
  int32_t copied = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (!applied[k]) {
      continue;
    }
    result.append(text, copied, kept[k].location - copied);
    result.append(markerUnits());
    copied = kept[k].location + kept[k].length;
    *changed = true;
  }
  result.append(text, copied, length - copied);
  return result;
}

FilterResult InjectionFilter::scan(std::string_view text) const {
  FilterResult result;
  // A UTF-16 form never has more units than the UTF-8 form has bytes; ICU strings are
  // indexed by int32_t, which no request body of the proxy comes near.
  if (text.empty() || text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    result.redactedText = std::string(text);
    return result;
  }
  // Plain ASCII text, the common case, is left unchanged by normalisation, and on it the
  // Vectorscan database never misses a pattern that can match (see vectorscan_prefilter.h).
  std::vector<uint8_t> candidates;
  const bool prefiltered = prefilter->vectorscan != nullptr && isAsciiBytes(text) &&
                           prefilter->vectorscan->scan(text, candidates);
  if (prefiltered && prefilter->vectorscanCoversAll &&
      std::find(candidates.begin(), candidates.end(), 1) == candidates.end()) {
    result.redactedText = std::string(text);
    return result;
  }

  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString normalized = normalize(input);

  std::vector<Match> matches;
  collectMatches(input, prefiltered ? &candidates : nullptr, matches);
  if (!canonicallyEqual(input, normalized)) {
    collectMatches(normalized, nullptr, matches);
  }
  if (matches.empty()) {
    result.redactedText = std::string(text);
    return result;
  }

  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.location < b.location; });
  std::vector<Match> kept = deduplicateOverlaps(matches);

  std::unordered_set<std::string_view> seen;
  for (const Match& match : matches) {
    if (seen.insert(*match.name).second) {
      result.patternNames.push_back(*match.name);
    }
  }

  bool changed = false;
  icu::UnicodeString redacted = redact(input, kept, &changed);
  if (changed || !isValidUtf8(text)) {
    // Counted matches that could not be placed leave the text as it is, but as text: its
    // ill-formed bytes read as U+FFFD, like everywhere else in a rewritten body.
    redacted.toUTF8String(result.redactedText);
  } else {
    result.redactedText = std::string(text);
  }
  result.matchCount = static_cast<int>(kept.size());
  return result;
}

}  // namespace kestrune
