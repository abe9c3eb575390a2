#include "detection/injection_filter.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "detection/literal_prefilter.h"
#include "detection/prefilter_cache.h"
#include "detection/vectorscan_prefilter.h"
#include "platform/console.h"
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

// The normalised copy with, for each of its offsets, where it comes from in the input:
// starts[p] is the input offset a match starting at p starts at, ends[p] the one a match
// ending at p ends at. Offsets are only ever placed on normalisation boundaries of the input
// (where NFKC may cut the text without changing the result), rounding a start down and an
// end up, so a range of the copy maps to the whole of the input that produced it: a removed
// zero-width character inside a match, or a full-width letter that folded to one unit, is
// covered, and nothing outside the match is.
struct OffsetMap {
  std::vector<int32_t> starts;
  std::vector<int32_t> ends;
};

OffsetMap normalizedOffsets(const icu::UnicodeString& input) {
  const int32_t length = input.length();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  // Normalisation boundaries of the input, and for each offset the nearest ones around it.
  std::vector<int32_t> previous(static_cast<size_t>(length) + 1);
  std::vector<int32_t> next(static_cast<size_t>(length) + 1);
  int32_t last = 0;
  for (int32_t i = 0; i <= length; ++i) {
    bool boundary = i == 0 || i == length ||
                    (!U16_IS_TRAIL(input.charAt(i)) && U_SUCCESS(status) &&
                     nfkc->hasBoundaryBefore(input.char32At(i)));
    if (boundary) {
      last = i;
    }
    previous[static_cast<size_t>(i)] = last;
  }
  last = length;
  for (int32_t i = length; i >= 0; --i) {
    if (previous[static_cast<size_t>(i)] == i) {
      last = i;
    }
    next[static_cast<size_t>(i)] = last;
  }

  // NFKC, one boundary-to-boundary segment at a time where the text is not already normal.
  icu::UnicodeString folded;
  OffsetMap map;
  auto keep = [&](int32_t from, int32_t to) {  // input units that normalisation leaves alone
    for (int32_t i = from; i < to; ++i) {
      folded.append(input.charAt(i));
      map.starts.push_back(previous[static_cast<size_t>(i)]);
      map.ends.push_back(next[static_cast<size_t>(i)]);
    }
  };
  int32_t i = 0;
  while (i < length && U_SUCCESS(status)) {
    const icu::UnicodeString rest(false, input.getBuffer() + i, length - i);
    int32_t normal = i + nfkc->spanQuickCheckYes(rest, status);
    if (normal < length) {
      normal = previous[static_cast<size_t>(normal)];
    }
    keep(i, std::max(normal, i));
    if (normal >= length) {
      break;
    }
    const int32_t from = std::max(normal, i);
    int32_t to = next[static_cast<size_t>(std::min(from + 1, length))];
    icu::UnicodeString segment =
        nfkc->normalize(icu::UnicodeString(false, input.getBuffer() + from, to - from), status);
    for (int32_t k = 0; k < segment.length(); ++k) {
      folded.append(segment.charAt(k));
      map.starts.push_back(from);
      map.ends.push_back(k == 0 ? from : to);
    }
    i = to;
  }
  if (U_FAILURE(status)) {
    folded = input;  // as normalize() does when NFKC fails
    map.starts.clear();
    map.ends.clear();
    for (int32_t k = 0; k < length; ++k) {
      map.starts.push_back(k);
      map.ends.push_back(k);
    }
  }
  map.starts.push_back(length);
  map.ends.push_back(length);

  // The zero-width class removed: offset q of the result stands between kept units q - 1
  // and q, so it starts where unit q starts and ends where unit q - 1 ends.
  OffsetMap result;
  const char16_t* units = folded.getBuffer();
  const int32_t foldedLength = folded.length();
  int32_t previousKept = -1;
  for (int32_t k = 0; k <= foldedLength; ++k) {
    if (k < foldedLength && isZeroWidth(units[k])) {
      continue;
    }
    result.starts.push_back(map.starts[static_cast<size_t>(k)]);
    result.ends.push_back(map.ends[static_cast<size_t>(previousKept + 1)]);
    previousKept = k;
  }
  // The look-alike map replaces units one for one and moves nothing.
  return result;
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

// The printer for scan-limit reports. Left allocated: a scan may run while the process exits.
std::mutex& scanLimitPrinterLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

DiagnosticPrinter& scanLimitPrinter() {
  static auto* print = new DiagnosticPrinter(printLine);
  return *print;
}

const icu::UnicodeString& markerUnits() {
  static const icu::UnicodeString marker = icu::UnicodeString::fromUTF8(kRedactionMarker);
  return marker;
}

}  // namespace

struct InjectionFilter::Prefilter {
  std::shared_ptr<const LiteralSet> literals;                   // nothing when no pattern needs one
  std::vector<std::vector<std::vector<int32_t>>> requirements;  // per pattern: clauses
  std::unique_ptr<VectorscanPrefilter> vectorscan;              // nothing without kFull
  // Every enabled pattern is in the Vectorscan database: an ASCII text it names none for is
  // clean without further work.
  bool vectorscanCoversAll = false;
  // Per pattern: whether its stop at the scan bound has been reported.
  std::unique_ptr<std::atomic<bool>[]> limitReported;
};

InjectionFilter::InjectionFilter() : InjectionFilter(loadAndVerifyPatterns()) {}

InjectionFilter::InjectionFilter(std::vector<FilterPattern> patterns, Prefiltering prefiltering)
    : patternList(std::move(patterns)) {
  if (buildPrefilter(prefiltering, true) && !findsOwnExamples()) {
    printLine(
        "[kestrune] The compiled-pattern cache misses the patterns' own examples; "
        "compiling again");
    buildPrefilter(prefiltering, false);
  }
}

bool InjectionFilter::findsOwnExamples() const {
  for (const FilterPattern& pattern : patternList) {
    if (!pattern.enabled || pattern.regex == nullptr) {
      continue;
    }
    for (const std::string& example : pattern.examples) {
      UErrorCode status = U_ZERO_ERROR;
      const icu::UnicodeString text = icu::UnicodeString::fromUTF8(example);
      std::unique_ptr<icu::RegexMatcher> matcher(pattern.regex->matcher(text, status));
      if (U_FAILURE(status) || matcher == nullptr || !matcher->find(status) || U_FAILURE(status)) {
        continue;  // not an example its expression finds by itself: nothing to compare
      }
      const std::vector<std::string> names = scan(example).patternNames;
      if (std::find(names.begin(), names.end(), pattern.name) == names.end()) {
        return false;
      }
    }
  }
  return true;
}

bool InjectionFilter::buildPrefilter(Prefiltering prefiltering, bool readCache) {
  const bool full = prefiltering == Prefiltering::kFull;
  // What the prefilters are built from depends on the patterns alone; with a cache
  // directory set it is read back instead of derived again (prefilter_cache.h).
  std::optional<std::filesystem::path> cacheDirectory;
  std::optional<std::string> cacheKey;
  if (prefiltering != Prefiltering::kNone) {
    cacheDirectory = PrefilterCache::directory();
    if (cacheDirectory) {
      cacheKey = PrefilterCache::key(patternList, full);
    }
  }
  PrefilterData data;
  std::unique_ptr<VectorscanPrefilter> vectorscan;
  std::shared_ptr<const LiteralSet> literals;
  bool cached = false;
  if (cacheKey && readCache) {
    if (std::optional<PrefilterData> stored = PrefilterCache::load(*cacheDirectory, *cacheKey);
        stored && stored->requirements.size() == patternList.size()) {
      if (full) {
        vectorscan = VectorscanPrefilter::deserialize(stored->vectorscan, patternList.size());
      }
      cached = !full || vectorscan != nullptr;
      if (cached) {
        literals = stored->literals;
        data.requirements = std::move(stored->requirements);
      }
    }
  }
  if (!cached) {
    data = PrefilterData{};
    data.requirements.resize(patternList.size());
    std::vector<icu::UnicodeString> literalList;
    std::map<std::u16string, int32_t> indexes;
    std::vector<std::optional<AsciiPrefilterExpression>> rewrites(patternList.size());
    for (size_t i = 0; i < patternList.size(); ++i) {
      const FilterPattern& pattern = patternList[i];
      if (pattern.regex == nullptr || prefiltering == Prefiltering::kNone) {
        continue;
      }
      if (full && pattern.enabled) {
        rewrites[i] = asciiPrefilterExpression(pattern.regex->pattern(), pattern.regex->flags());
      }
      LiteralRequirement requirement =
          requiredLiterals(pattern.regex->pattern(), pattern.regex->flags());
      for (const std::vector<icu::UnicodeString>& clause : requirement.clauses) {
        std::vector<int32_t> ids;
        for (const icu::UnicodeString& literal : clause) {
          std::u16string key(literal.getBuffer(), static_cast<size_t>(literal.length()));
          auto [it, added] = indexes.emplace(key, static_cast<int32_t>(literalList.size()));
          if (added) {
            literalList.push_back(literal);
          }
          ids.push_back(it->second);
        }
        data.requirements[i].push_back(std::move(ids));
      }
    }
    if (full) {
      vectorscan = std::make_unique<VectorscanPrefilter>(rewrites);
    }
    if (!literalList.empty()) {
      literals = std::make_shared<const LiteralSet>(literalList);
    }
    data.literals = literals;
    if (cacheKey && (!full || vectorscan->serialize(data.vectorscan))) {
      PrefilterCache::store(*cacheDirectory, *cacheKey, data);
    }
  }

  auto built = std::make_shared<Prefilter>();
  built->requirements = std::move(data.requirements);
  built->literals = std::move(literals);
  if (full) {
    built->vectorscan = std::move(vectorscan);
    built->vectorscanCoversAll = true;
    for (size_t i = 0; i < patternList.size(); ++i) {
      if (patternList[i].enabled && patternList[i].regex != nullptr &&
          !built->vectorscan->covers(i)) {
        built->vectorscanCoversAll = false;
      }
    }
  }
  built->limitReported = std::make_unique<std::atomic<bool>[]>(patternList.size());
  prefilter = std::move(built);
  return cached;
}

void InjectionFilter::setScanLimitPrinter(DiagnosticPrinter print) {
  std::lock_guard<std::mutex> guard(scanLimitPrinterLock());
  scanLimitPrinter() = print ? std::move(print) : DiagnosticPrinter(printLine);
}

int32_t InjectionFilter::scanStepLimit(int32_t length) {
  int64_t steps = int64_t{kBaseScanSteps} + length / 16;
  return static_cast<int32_t>(std::min<int64_t>(steps, kMaxScanSteps));
}

void InjectionFilter::reportScanLimit(size_t index, UErrorCode status) const {
  if (prefilter->limitReported[index].exchange(true)) {
    return;
  }
  const FilterPattern& pattern = patternList[index];
  const char* bound = status == U_REGEX_TIME_OUT         ? "its time limit"
                      : status == U_REGEX_STACK_OVERFLOW ? "its backtracking memory limit"
                                                         : u_errorName(status);
  DiagnosticPrinter print;
  {
    std::lock_guard<std::mutex> guard(scanLimitPrinterLock());
    print = scanLimitPrinter();
  }
  print("[kestrune] Pattern \"" + pattern.name + "\" (" + pattern.id + ") stopped at " + bound +
        "; a text it cannot finish counts as a detection and is redacted whole (reported "
        "once per pattern)");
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
    // A compiled pattern is shared read-only; each scan drives its own matcher, bounded in
    // steps and backtracking memory. Any failure leaves the text not cleared by this
    // pattern, which scan() then treats as a detection of the whole text.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.regex->matcher(text, status));
    if (U_SUCCESS(status) && matcher == nullptr) {
      status = U_MEMORY_ALLOCATION_ERROR;
    }
    if (U_SUCCESS(status)) {
      matcher->setTimeLimit(scanStepLimit(text.length()), status);
      matcher->setStackLimit(kScanStackBytes, status);
    }
    while (U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status)) {
      int32_t start = matcher->start(status);
      int32_t end = matcher->end(status);
      if (U_SUCCESS(status)) {
        matches.push_back({start, end - start, &pattern.name});
      }
    }
    if (U_FAILURE(status)) {
      reportScanLimit(index, status);
      matches.push_back({0, text.length(), &pattern.name, true});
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

// Chooses the kept matches to replace, from the last one back to the first, as if each
// replacement were made on the text produced by the replacements after it: a match is
// skipped when it ends past the end of the text or when its start or end is not a character
// boundary of that working text. The working text is never materialised: before the start
// of the last applied replacement it equals the input, and at that start it holds the
// marker's "[". The result is then assembled in one forward pass, so the cost stays linear
// however many matches there are.
std::vector<InjectionFilter::Match> InjectionFilter::appliedRedactions(
    const icu::UnicodeString& text, const std::vector<Match>& kept) {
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
  size_t count = 0;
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
    ++count;
    nextApplied = static_cast<int32_t>(start);
  }

  std::vector<Match> result;
  result.reserve(count);
  for (size_t k = 0; k < kept.size(); ++k) {
    if (applied[k]) {
      result.push_back(kept[k]);
    }
  }
  return result;
}

void InjectionFilter::scanText(std::string_view text, TextScan& out) const {
  // A UTF-16 form never has more units than the UTF-8 form has bytes; ICU strings are
  // indexed by int32_t, which no request body of the proxy comes near.
  if (text.empty() || text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return;
  }
  // Plain ASCII text, the common case, is left unchanged by normalisation, and on it the
  // Vectorscan database never misses a pattern that can match (see vectorscan_prefilter.h).
  std::vector<uint8_t> candidates;
  const bool prefiltered = prefilter->vectorscan != nullptr && isAsciiBytes(text) &&
                           prefilter->vectorscan->scan(text, candidates);
  if (prefiltered && prefilter->vectorscanCoversAll &&
      std::find(candidates.begin(), candidates.end(), 1) == candidates.end()) {
    return;
  }

  out.input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString normalized = normalize(out.input);

  std::vector<Match> matches;
  collectMatches(out.input, prefiltered ? &candidates : nullptr, matches);
  if (!canonicallyEqual(out.input, normalized)) {
    // Matches in the copy are moved onto the input text that produced them.
    const size_t first = matches.size();
    collectMatches(normalized, nullptr, matches);
    if (matches.size() > first) {
      const OffsetMap map = normalizedOffsets(out.input);
      const auto last = static_cast<int32_t>(map.starts.size()) - 1;
      for (size_t k = first; k < matches.size(); ++k) {
        Match& match = matches[k];
        const int32_t start = map.starts[static_cast<size_t>(std::clamp(match.location, 0, last))];
        const int32_t end =
            map.ends[static_cast<size_t>(std::clamp(match.location + match.length, 0, last))];
        match.location = start;
        match.length = std::max(end - start, 0);
      }
    }
  }
  if (matches.empty()) {
    return;
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.location < b.location; });
  if (std::any_of(matches.begin(), matches.end(), [](const Match& m) { return m.unfinished; })) {
    // A pattern could not clear the text: one detection spanning all of it, so nothing it
    // did not scan is passed on.
    std::unordered_set<std::string> seen;
    for (const Match& match : matches) {
      std::string name = *match.name + (match.unfinished ? kScanLimitSuffix : "");
      if (seen.insert(name).second) {
        out.names.push_back(std::move(name));
      }
    }
    out.matchCount = 1;
    out.applied = {Match{0, out.input.length(), nullptr, true}};
    return;
  }

  std::vector<Match> kept = deduplicateOverlaps(matches);

  std::unordered_set<std::string_view> seen;
  for (const Match& match : matches) {
    if (seen.insert(*match.name).second) {
      out.names.push_back(*match.name);
    }
  }
  out.applied = appliedRedactions(out.input, kept);
  out.matchCount = static_cast<int>(kept.size());
}

FilterResult InjectionFilter::scan(std::string_view text) const {
  TextScan found;
  scanText(text, found);
  FilterResult result;
  result.matchCount = found.matchCount;
  result.patternNames = std::move(found.names);
  if (found.applied.empty()) {
    if (found.matchCount > 0 && !isValidUtf8(text)) {
      // Counted matches that could not be placed leave the text as it is, but as text: its
      // ill-formed bytes read as U+FFFD, like everywhere else in a rewritten body.
      found.input.toUTF8String(result.redactedText);
    } else {
      result.redactedText = std::string(text);
    }
    return result;
  }
  icu::UnicodeString redacted;
  int32_t copied = 0;
  for (const Match& match : found.applied) {
    redacted.append(found.input, copied, match.location - copied);
    redacted.append(markerUnits());
    copied = match.location + match.length;
  }
  redacted.append(found.input, copied, found.input.length() - copied);
  redacted.toUTF8String(result.redactedText);
  return result;
}

bool InjectionFilter::allClean(const std::vector<std::string_view>& texts) const {
  if (prefilter->vectorscan == nullptr || !prefilter->vectorscanCoversAll) {
    return false;
  }
  // Joined by line feeds: every condition that matches inside one text still matches in the
  // joined text, and a line feed reads as the edge of a text to \b and \B, the only
  // assertions the database keeps. Very long texts are scanned where they lie.
  constexpr size_t kJoinLimit = 64 * 1024;
  std::vector<uint8_t> candidates;
  auto clean = [&](std::string_view text) {
    return prefilter->vectorscan->scan(text, candidates) &&
           std::find(candidates.begin(), candidates.end(), 1) == candidates.end();
  };
  std::string joined;
  for (std::string_view text : texts) {
    if (text.empty()) {
      continue;
    }
    if (text.size() >= kJoinLimit) {
      if (!clean(text)) {
        return false;
      }
      continue;
    }
    if (joined.size() + text.size() + 1 > kJoinLimit) {
      if (!clean(joined)) {
        return false;
      }
      joined.clear();
    }
    joined.append(text).push_back('\n');
  }
  return joined.empty() || clean(joined);
}

std::vector<InjectionFilter::Findings> InjectionFilter::findInEach(
    const std::vector<std::string_view>& texts) const {
  std::vector<Findings> results(texts.size());
  // ASCII texts are ruled out together; the others, and all of them when that fails, are
  // scanned one by one.
  std::vector<uint8_t> ruledOut(texts.size(), 0);
  if (prefilter->vectorscan != nullptr && prefilter->vectorscanCoversAll) {
    std::vector<std::string_view> ascii;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (isAsciiBytes(texts[i])) {
        ascii.push_back(texts[i]);
        ruledOut[i] = 1;
      }
    }
    if (!allClean(ascii)) {
      std::fill(ruledOut.begin(), ruledOut.end(), 0);
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (ruledOut[i] != 0) {
      continue;
    }
    TextScan found;
    scanText(texts[i], found);
    Findings& findings = results[i];
    findings.matchCount = found.matchCount;
    findings.patternNames = std::move(found.names);
    for (const Match& match : found.applied) {
      findings.redactions.push_back({match.location, match.length});
    }
  }
  return results;
}

}  // namespace kestrune
