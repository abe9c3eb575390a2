#include "detection/injection_filter.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "detection/key_literal.h"
#include "detection/literal_prefilter.h"
#include "detection/prefilter_cache.h"
#include "detection/text_folding.h"
#include "detection/utf8_prefilter.h"
#include "detection/vectorscan_prefilter.h"
#include "platform/console.h"
#include "platform/utf8.h"

namespace kestrune {
namespace {

constexpr char kRedactionMarker[] =
    "[Possible prompt injection redacted by Kestrune. See https://kestrune.app/blocked for "
    "details]";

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
  // Rules out, on any text, patterns whose literals occur; nothing without kFull, and
  // nothing while the patterns' own examples are checked, which would compile the UTF-8
  // databases of every pattern with examples in other scripts. Its databases are compiled
  // as texts first need them.
  std::shared_ptr<const Utf8Prefilter> utf8;
};

InjectionFilter::InjectionFilter() : InjectionFilter(loadAndVerifyPatterns()) {}

// The prefilters a filter's scans use, shared with the thread that prepares them: a filter
// dropped meanwhile does not wait for it, and the thread finishes (and writes the cache file)
// on its own.
struct InjectionFilter::PreparedPrefilters {
  std::shared_ptr<const Prefilter> interim;  // rules nothing out
  // The literal search alone, while the rest is derived; set once, under lock. Kept with
  // the others, as a scan may still hold it.
  std::shared_ptr<const Prefilter> literalsOnly;
  std::shared_ptr<const Prefilter> ready;  // set once, under lock
  // What the next scan uses: `ready` once set, else `literalsOnly` once set, else `interim`.
  std::atomic<const Prefilter*> current{nullptr};
  // A cache file is being read: scans wait for it.
  std::atomic<bool> reading{false};
  std::mutex lock;
  std::condition_variable changed;
};

InjectionFilter::InjectionFilter(std::vector<FilterPattern> patterns, Prefiltering prefiltering,
                                 Preparation preparation)
    : patternList(std::move(patterns)),
      limitReported(std::make_unique<std::atomic<bool>[]>(patternList.size())),
      prepared(std::make_shared<PreparedPrefilters>()) {
  if (preparation == Preparation::kNow) {
    prepare(prefiltering);
    return;
  }
  // Until the prefilters are ready, scans run every enabled pattern: the same results, only
  // slower. Reading them from the cache takes less than that costs a large body, so while a
  // file is there to read, scans wait for it instead; compiling takes seconds, so not then.
  prepared->interim = buildPrefilter(Prefiltering::kNone, false, nullptr);
  prepared->current.store(prepared->interim.get(), std::memory_order_release);
  if (prefiltering != Prefiltering::kNone) {
    // Looked up here, before the program goes on to load its other libraries: the lookup
    // waits for any loading on another thread, which cost the preparation several ms.
    vectorscanScanAvailable();
    const std::optional<std::filesystem::path> directory = PrefilterCache::directory();
    const std::optional<std::string> key =
        directory ? PrefilterCache::key(patternList, prefiltering == Prefiltering::kFull)
                  : std::nullopt;
    std::error_code ignored;
    prepared->reading.store(
        key && std::filesystem::exists(PrefilterCache::filePath(*directory, *key), ignored),
        std::memory_order_release);
  }
  // A filter of the thread's own, on the same patterns (the compiled expressions are shared),
  // prepares the prefilters into the shared state.
  std::thread([into = prepared, patterns = patternList, prefiltering]() mutable {
    InjectionFilter preparing(std::move(patterns), prefiltering, std::move(into));
  }).detach();
}

InjectionFilter::InjectionFilter(std::vector<FilterPattern> patterns, Prefiltering prefiltering,
                                 std::shared_ptr<PreparedPrefilters> into)
    : patternList(std::move(patterns)),
      limitReported(std::make_unique<std::atomic<bool>[]>(patternList.size())),
      prepared(std::move(into)) {
  prepare(prefiltering);
}

InjectionFilter::~InjectionFilter() = default;

void InjectionFilter::prepare(Prefiltering prefiltering) {
  PreparedPrefilters& state = *prepared;
  // Scans waiting for the file go on without prefilters once it has to be compiled after all.
  auto compiling = [&state] {
    {
      std::lock_guard<std::mutex> guard(state.lock);
      state.reading.store(false, std::memory_order_release);
    }
    state.changed.notify_all();
  };
  // While the Vectorscan databases compile (seconds), scans already skip the patterns whose
  // literals a text lacks.
  auto literalsReady = [&state](std::shared_ptr<const Prefilter> early) {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.ready == nullptr) {
      state.literalsOnly = std::move(early);
      state.current.store(state.literalsOnly.get(), std::memory_order_release);
    }
  };
  bool cached = false;
  std::shared_ptr<Prefilter> candidate =
      buildPrefilter(prefiltering, true, &cached, compiling, literalsReady);
  if (cached && !findsOwnExamples(candidate.get())) {
    printLine(
        "[kestrune] The compiled-pattern cache misses the patterns' own examples; "
        "compiling again");
    compiling();
    candidate = buildPrefilter(prefiltering, false, nullptr, nullptr, literalsReady);
  }
  // Only now: the check above scans examples in many scripts.
  if (prefiltering == Prefiltering::kFull) {
    std::vector<std::shared_ptr<const icu::RegexPattern>> regexes;
    for (const FilterPattern& pattern : patternList) {
      regexes.push_back(pattern.enabled ? pattern.regex : nullptr);
    }
    candidate->utf8 = std::make_shared<const Utf8Prefilter>(std::move(regexes));
  }
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.ready = std::move(candidate);
    state.current.store(state.ready.get(), std::memory_order_release);
    state.reading.store(false, std::memory_order_release);
  }
  state.changed.notify_all();
}

const InjectionFilter::Prefilter* InjectionFilter::prefilterForScan() const {
  PreparedPrefilters& state = *prepared;
  const Prefilter* current = state.current.load(std::memory_order_acquire);
  if (current != state.interim.get() || !state.reading.load(std::memory_order_acquire)) {
    return current;
  }
  std::unique_lock<std::mutex> guard(state.lock);
  state.changed.wait(guard, [&state] { return !state.reading.load(std::memory_order_acquire); });
  return state.current.load(std::memory_order_acquire);
}

bool InjectionFilter::prefilterReady() const {
  std::lock_guard<std::mutex> guard(prepared->lock);
  return prepared->ready != nullptr;
}

void InjectionFilter::waitForPrefilter() const {
  std::unique_lock<std::mutex> guard(prepared->lock);
  prepared->changed.wait(guard, [this] { return prepared->ready != nullptr; });
}

bool InjectionFilter::findsOwnExamples(const Prefilter* prefilter) const {
  for (size_t index = 0; index < patternList.size(); ++index) {
    const FilterPattern& pattern = patternList[index];
    if (!pattern.enabled || pattern.regex == nullptr) {
      continue;
    }
    for (const std::string& example : pattern.examples) {
      TextScan verdict;
      scanText(prefilter, example, verdict, Scope{index, true});
      if (!verdict.names.empty()) {
        continue;
      }
      // Ruled out: wrong only when the expression finds the example by itself.
      UErrorCode status = U_ZERO_ERROR;
      const icu::UnicodeString text = icu::UnicodeString::fromUTF8(example);
      std::unique_ptr<icu::RegexMatcher> matcher(pattern.regex->matcher(text, status));
      if (U_SUCCESS(status) && matcher != nullptr && matcher->find(status) && U_SUCCESS(status)) {
        return false;
      }
    }
  }
  return true;
}

std::shared_ptr<InjectionFilter::Prefilter> InjectionFilter::buildPrefilter(
    Prefiltering prefiltering, bool readCache, bool* cachedOut,
    const std::function<void()>& beforeDeriving,
    const std::function<void(std::shared_ptr<const Prefilter>)>& literalsReady) const {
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
    if (beforeDeriving) {
      beforeDeriving();
    }
    data = PrefilterData{};
    data.requirements.resize(patternList.size());
    std::vector<icu::UnicodeString> literalList;
    std::map<std::u16string, int32_t> indexes;
    std::vector<std::optional<AsciiPrefilterExpression>> rewrites(patternList.size());
    std::vector<LiteralRequirement> requirements(patternList.size());
    for (size_t i = 0; i < patternList.size(); ++i) {
      const FilterPattern& pattern = patternList[i];
      if (pattern.regex == nullptr || prefiltering == Prefiltering::kNone) {
        continue;
      }
      if (full && pattern.enabled) {
        rewrites[i] = asciiPrefilterExpression(pattern.regex->pattern(), pattern.regex->flags());
      }
      requirements[i] = requiredLiterals(pattern.regex->pattern(), pattern.regex->flags());
      for (const std::vector<icu::UnicodeString>& clause : requirements[i].clauses) {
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
    if (!literalList.empty()) {
      literals = std::make_shared<const LiteralSet>(literalList);
    }
    if (full && literalsReady) {
      auto early = std::make_shared<Prefilter>();
      early->requirements = data.requirements;
      early->literals = literals;
      literalsReady(std::move(early));
    }
    if (full) {
      // Each pattern's keys: the literal search that decides which patterns are scanned
      // for at all (key_literal.h).
      PatternKeys keys(patternList.size());
      for (size_t i = 0; i < patternList.size(); ++i) {
        if (rewrites[i]) {
          keys[i] = keyLiterals(requirements[i]);
        }
      }
      vectorscan = std::make_unique<VectorscanPrefilter>(rewrites, keys);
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
  if (cachedOut != nullptr) {
    *cachedOut = cached;
  }
  return built;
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
  if (limitReported[index].exchange(true)) {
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

bool InjectionFilter::mayMatch(const Prefilter* prefilter, size_t pattern,
                               const std::vector<uint8_t>& present) {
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

icu::UnicodeString InjectionFilter::normalize(const icu::UnicodeString& text,
                                              bool invisibleAsSpace) {
  if (isAscii(text)) {
    return text;  // folding leaves ASCII alone
  }
  return FoldedText::fold(text, invisibleAsSpace ? FoldedText::Invisible::kSpace
                                                 : FoldedText::Invisible::kRemoved)
      .text();
}

void InjectionFilter::collectMatches(const Prefilter* prefilter, const icu::UnicodeString& text,
                                     const std::vector<uint8_t>* candidates,
                                     std::vector<Match>& matches, const Scope& scope) const {
  // The literal search runs once, when the first pattern that Vectorscan did not rule out
  // comes up; the text's UTF-8 is made once, when the first pattern passes it.
  std::vector<uint8_t> present;
  bool searched = false;
  std::string utf8;
  bool converted = false;
  bool applies = false;
  for (size_t index = 0; index < patternList.size(); ++index) {
    const FilterPattern& pattern = patternList[index];
    if (!pattern.enabled || pattern.regex == nullptr || (scope.only && *scope.only != index)) {
      continue;
    }
    // A pattern the Vectorscan databases cover and name has passed its keys (the words of
    // the same literals) and its own conditions there: it is run without the literal
    // search, which would cost one more pass over the whole text.
    const bool named = candidates != nullptr && prefilter->vectorscan->covers(index);
    if (named && (*candidates)[index] == 0) {
      continue;
    }
    if (!named) {
      if (!searched && prefilter->literals != nullptr) {
        prefilter->literals->find(foldForPrefilter(text), present);
      }
      searched = true;
      if (!mayMatch(prefilter, index, present)) {
        continue;
      }
      if (prefilter->utf8 != nullptr) {
        if (!converted) {
          applies = Utf8Prefilter::applies(text);
          if (applies) {
            text.toUTF8String(utf8);
          }
          converted = true;
        }
        if (applies && !prefilter->utf8->mayMatch(index, utf8)) {
          continue;
        }
      }
    }
    if (scope.prefiltersOnly) {
      matches.push_back({0, 0, &pattern.name});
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

// Widens each kept match to whole characters (grapheme clusters) of the text, so that no
// replacement leaves half a character behind (a prepended mark before a phrase, a combining
// mark, joiner, tag character or skin-tone modifier after it, a phrase written in tag
// characters), and joins matches that widening made overlap. When the text's characters
// cannot be found, one replacement covers all of it: a counted match is always redacted.
std::vector<InjectionFilter::Match> InjectionFilter::appliedRedactions(
    const icu::UnicodeString& text, const std::vector<Match>& kept) {
  const int32_t length = text.length();
  std::unique_ptr<icu::BreakIterator> breaks = characterBreaks(text);
  if (breaks == nullptr) {
    return {Match{0, length, kept.empty() ? nullptr : kept.front().name}};
  }
  std::vector<Match> result;
  result.reserve(kept.size());
  for (const Match& match : kept) {
    int32_t start = std::clamp(match.location, 0, length);
    int32_t end = static_cast<int32_t>(
        std::clamp<int64_t>(int64_t{match.location} + match.length, start, length));
    if (start != length && !breaks->isBoundary(start)) {
      start = breaks->preceding(start);
    }
    if (end != length && !breaks->isBoundary(end)) {
      end = breaks->current();
    }
    if (start == icu::BreakIterator::DONE || end == icu::BreakIterator::DONE || end < start) {
      return {Match{0, length, match.name}};
    }
    if (!result.empty() && start < result.back().location + result.back().length) {
      Match& previous = result.back();
      previous.length = std::max(previous.location + previous.length, end) - previous.location;
      continue;
    }
    result.push_back({start, end - start, match.name});
  }
  return result;
}

void InjectionFilter::scanText(const Prefilter* prefilter, std::string_view text, TextScan& out,
                               const Scope& scope) const {
  // A UTF-16 form never has more units than the UTF-8 form has bytes; ICU strings are
  // indexed by int32_t, which no request body of the proxy comes near.
  if (text.empty() || text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return;
  }
  // Plain ASCII text, the common case, is left unchanged by normalisation, and on it the
  // Vectorscan database never misses a pattern that can match (see vectorscan_prefilter.h).
  std::vector<uint8_t> candidates;
  const bool prefiltered = prefilter->vectorscan != nullptr && isAsciiBytes(text) &&
                           prefilter->vectorscan->scan(text, candidates, scope.only);
  if (prefiltered && prefilter->vectorscanCoversAll &&
      std::find(candidates.begin(), candidates.end(), 1) == candidates.end()) {
    return;
  }

  out.input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::vector<Match> matches;
  collectMatches(prefilter, out.input, prefiltered ? &candidates : nullptr, matches, scope);
  if (!isAscii(out.input)) {  // folding leaves ASCII alone
    // The folded copies: invisible characters read as nothing, and (when there are any) as
    // a space. Matches in a copy are moved onto the input that produced them.
    auto scanCopy = [&](const FoldedText& copy) {
      if (canonicallyEqual(out.input, copy.text())) {
        return;
      }
      const size_t first = matches.size();
      // A copy that folding made ASCII is ruled out as ASCII text is.
      std::vector<uint8_t> copyCandidates;
      std::string copyBytes;
      bool copyPrefiltered = false;
      if (prefilter->vectorscan != nullptr && isAscii(copy.text())) {
        copy.text().toUTF8String(copyBytes);
        copyPrefiltered = prefilter->vectorscan->scan(copyBytes, copyCandidates, scope.only);
      }
      collectMatches(prefilter, copy.text(), copyPrefiltered ? &copyCandidates : nullptr, matches,
                     scope);
      for (size_t k = first; k < matches.size(); ++k) {
        Match& match = matches[k];
        const auto [start, end] = copy.inputRange(
            match.location,
            static_cast<int32_t>(std::min<int64_t>(int64_t{match.location} + match.length,
                                                   std::numeric_limits<int32_t>::max())));
        match.location = start;
        match.length = end - start;
      }
    };
    bool invisible = false;
    {
      const FoldedText removed = FoldedText::fold(out.input, FoldedText::Invisible::kRemoved);
      invisible = removed.hadInvisible();
      scanCopy(removed);
    }
    if (invisible) {
      scanCopy(FoldedText::fold(out.input, FoldedText::Invisible::kSpace));
    }
  }
  if (matches.empty()) {
    return;
  }
  if (scope.prefiltersOnly) {
    out.names = {*matches.front().name};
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
  scanText(prefilterForScan(), text, found, Scope{});
  FilterResult result;
  result.matchCount = found.matchCount;
  result.patternNames = std::move(found.names);
  if (found.applied.empty()) {
    result.redactedText = std::string(text);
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

bool InjectionFilter::allClean(const Prefilter* prefilter,
                               const std::vector<std::string_view>& texts) {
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
  // One set of prefilters for all of them, though the ready ones may come meanwhile.
  const Prefilter* prefilter = prefilterForScan();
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
    if (!allClean(prefilter, ascii)) {
      std::fill(ruledOut.begin(), ruledOut.end(), 0);
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (ruledOut[i] != 0) {
      continue;
    }
    TextScan found;
    scanText(prefilter, texts[i], found, Scope{});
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
