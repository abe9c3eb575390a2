#ifndef KESTRUNE_DETECTION_INJECTION_FILTER_H_
#define KESTRUNE_DETECTION_INJECTION_FILTER_H_

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One compiled detection pattern. `regex` is compiled once, with its options, and only ever
// used through its const interface, so one compiled expression serves every thread.
struct FilterPattern {
  std::string id;
  std::string name;
  std::string category;
  std::string severity;
  std::shared_ptr<const icu::RegexPattern> regex;
  bool enabled = true;
  // Texts the pattern is meant to find (from the pattern file; may be empty). A filter
  // whose prefilters were read from the cache checks that it finds each of them.
  std::vector<std::string> examples = {};
};

// What a scan found: the number of matches left after overlap removal, the distinct names
// of every pattern that matched (in order of first match location), and the text with each
// kept match replaced by the redaction marker (the unchanged text when nothing matched).
struct FilterResult {
  int matchCount = 0;
  std::vector<std::string> patternNames;
  std::string redactedText;
};

// Receives the "[kestrune] ..." lines written while patterns are loaded.
using DiagnosticPrinter = std::function<void(std::string_view)>;

// The detection engine: an ordered, fixed list of patterns. Each scan matches the text and,
// when they differ, its folded copies (text_folding.h: NFKC, invisible characters and
// combining marks removed or, in the second copy, invisible characters read as a space,
// look-alike letters mapped to Latin), pools the matches, drops overlapping ones, widens
// the rest to whole characters and replaces them by the redaction marker: every counted
// match is redacted. A filter's results never change after construction: scan() may run on
// many threads at once without a lock, also while its prefilters are prepared in the
// background.
class InjectionFilter {
 public:
  // How scan() rules patterns out before running them. Every choice gives the same results;
  // only the time differs.
  enum class Prefiltering {
    kNone,      // every enabled pattern is run
    kLiterals,  // only patterns whose required literals occur (literal_prefilter.h)
    kFull,      // besides, only those Vectorscan conditions allow (vectorscan_prefilter.h)
  };

  // When the prefilters are made ready: reading them from the cache (with the check of the
  // patterns' own examples that follows) takes tens of milliseconds, deriving them seconds.
  enum class Preparation {
    kNow,  // before the constructor returns
    // On a thread of the filter's own. Until they are ready, a scan waits while a cache file
    // is being read; otherwise it runs every enabled pattern (kNone) until the literal
    // search is built (under a second), then those whose literals occur (kLiterals), with
    // the same results.
    kInBackground,
  };

  // The application's resource pattern set, else the built-in fallback list
  // (loadAndVerifyPatterns()).
  InjectionFilter();
  // Keeps `patterns` as given, in order.
  explicit InjectionFilter(std::vector<FilterPattern> patterns,
                           Prefiltering prefiltering = Prefiltering::kFull,
                           Preparation preparation = Preparation::kNow);
  // Does not wait for a preparation in the background, which finishes on its own.
  ~InjectionFilter();
  InjectionFilter(const InjectionFilter&) = delete;
  InjectionFilter& operator=(const InjectionFilter&) = delete;

  // Whether the prefilters are ready (always, once a kNow constructor has returned).
  bool prefilterReady() const;
  // Returns once the prefilters are ready.
  void waitForPrefilter() const;

  // `text` is UTF-8 (ill-formed bytes are read as U+FFFD). Locations inside the engine
  // are UTF-16 code units. Never fails.
  //
  // Each pattern's run over a text is bounded (scanStepLimit() engine steps, and ICU's
  // backtracking memory limit). A pattern that stops at a bound has not cleared the text,
  // so the text counts as one detection covering all of it: matchCount is 1, the pattern
  // is named with kScanLimitSuffix after its name (besides the names of every other
  // pattern that matched, each of which was still run), and redactedText is the marker
  // alone, so nothing it could not scan is passed on. The first time a pattern of this
  // filter stops at a bound, one "[kestrune] ..." line says so on standard output.
  FilterResult scan(std::string_view text) const;

  // One replacement that redaction makes in a text: a range of its UTF-16 code units.
  struct Redaction {
    int32_t location;
    int32_t length;
  };
  // What scan() finds in one text, for callers that redact in an encoding of their own.
  struct Findings {
    int matchCount = 0;
    std::vector<std::string> patternNames;  // distinct, in order of first match
    std::vector<Redaction> redactions;      // in order, none overlapping
  };
  // Scans each of `texts` (well-formed UTF-8) as scan() would scan it alone; result[i]
  // belongs to texts[i], and replacing its redactions by the marker gives scan()'s
  // redactedText. Many texts cost about what one text of their joint length costs: one
  // prefilter pass over all of them together rules out the ones that cannot match.
  std::vector<Findings> findInEach(const std::vector<std::string_view>& texts) const;

  // Where the one line about a pattern stopping at its bound goes: printLine (standard
  // output) unless set otherwise, e.g. to standard error by a command whose standard output
  // carries its results. Set it before scanning starts; safe from any thread.
  static void setScanLimitPrinter(DiagnosticPrinter print);

  // Appended to the name of a pattern that stopped at its bound: "<name> (scan limit)".
  static constexpr const char kScanLimitSuffix[] = " (scan limit)";

  // ICU engine steps (roughly half a millisecond each) one pattern may spend on a text of
  // `length` UTF-16 units: a fixed allowance plus one step per 16 units, at most
  // kMaxScanSteps. The shipped patterns need under one step per 50 units even on text
  // built to make them backtrack; a pattern whose work grows faster than the text runs
  // into the bound.
  static int32_t scanStepLimit(int32_t length);
  static constexpr int32_t kBaseScanSteps = 1000;
  static constexpr int32_t kMaxScanSteps = 100000;
  // ICU's memory for backtracking, per pattern run.
  static constexpr int32_t kScanStackBytes = 8 * 1024 * 1024;

  const std::vector<FilterPattern>& patterns() const { return patternList; }

  // "[Possible prompt injection redacted by Kestrune. See https://kestrune.app/blocked for
  // details]"
  static const std::string& redactionMarker();

  // A folded copy that scan() matches besides the text itself (FoldedText::fold()), with
  // invisible characters removed or, with `invisibleAsSpace`, read as one space per run.
  static icu::UnicodeString normalize(const icu::UnicodeString& text,
                                      bool invisibleAsSpace = false);

  // The application's resource patterns.json compiled, or the fallback list when it is
  // missing, unreadable or does not decode. Prints its lines with printLine.
  static std::vector<FilterPattern> loadAndVerifyPatterns();
  // The same for a given resource file (nothing = not found), printing through `print`.
  static std::vector<FilterPattern> loadAndVerifyPatterns(
      const std::optional<std::filesystem::path>& resourceFile, const DiagnosticPrinter& print);

  // The six built-in patterns, case-insensitive and enabled.
  static std::vector<FilterPattern> fallbackPatterns();

 private:
  // One match: a UTF-16 range of the text it was found in and the pattern's name.
  struct Match {
    int32_t location;
    int32_t length;
    const std::string* name;
    // The pattern stopped at its bound on this text: the match stands for the whole text.
    bool unfinished = false;
  };

  // Literals some patterns need (see literal_prefilter.h): a pattern is run on a text only
  // when each of its clauses has a literal present there. And a Vectorscan database of the
  // patterns whose rewrite for ASCII text it takes (see vectorscan_prefilter.h). Both are
  // derived once from the patterns.
  struct Prefilter;
  struct PreparedPrefilters;

  // Which patterns a scan runs, and whether it runs them. A scan for the prefilters'
  // verdict on one pattern (`only`, with `prefiltersOnly`) records a match of no length for
  // it, on each text the prefilters let it be run on, instead of running it.
  struct Scope {
    std::optional<size_t> only;  // nothing: every enabled pattern
    bool prefiltersOnly = false;
  };

  // Runs the enabled patterns over `text`. With `candidates` (from the Vectorscan database,
  // for ASCII text), a pattern in the database is run only when it is named there; any
  // other only when its literals occur and its UTF-8 conditions match (utf8_prefilter.h).
  void collectMatches(const Prefilter* prefilter, const icu::UnicodeString& text,
                      const std::vector<uint8_t>* candidates, std::vector<Match>& matches,
                      const Scope& scope) const;
  static std::vector<Match> deduplicateOverlaps(const std::vector<Match>& sorted);
  // The ranges redaction replaces for the kept matches, widened to whole characters, in
  // order and not overlapping; never empty when `kept` is not.
  static std::vector<Match> appliedRedactions(const icu::UnicodeString& text,
                                              const std::vector<Match>& kept);

  // Everything one scan finds: `input` is the text as UTF-16 (left empty when the
  // prefilter alone showed the text clean).
  struct TextScan {
    icu::UnicodeString input;
    int matchCount = 0;
    std::vector<std::string> names;  // distinct, in order of first match
    std::vector<Match> applied;
  };
  // With a verdict-only `scope`, `out` names the pattern when the prefilters let it be run
  // on the text or a folded copy, and holds nothing else.
  void scanText(const Prefilter* prefilter, std::string_view text, TextScan& out,
                const Scope& scope) const;
  // Whether the Vectorscan database alone shows that no pattern matches any of `texts`
  // (ASCII, scanned joined together).
  static bool allClean(const Prefilter* prefilter, const std::vector<std::string_view>& texts);

  // Derives the prefilters (calling `beforeDeriving` first, and handing the literal search
  // alone to `literalsReady` as soon as it is built, long before the Vectorscan databases),
  // or reads them from the cache when `readCache` and a file holds them (then *cached is
  // set).
  std::shared_ptr<Prefilter> buildPrefilter(
      Prefiltering prefiltering, bool readCache, bool* cached,
      const std::function<void()>& beforeDeriving = nullptr,
      const std::function<void(std::shared_ptr<const Prefilter>)>& literalsReady = nullptr) const;
  // A filter that prepares the prefilters `into` another filter's shared state.
  InjectionFilter(std::vector<FilterPattern> patterns, Prefiltering prefiltering,
                  std::shared_ptr<PreparedPrefilters> into);
  // Builds the prefilters (checking what the cache gave) and makes them the ones in use.
  void prepare(Prefiltering prefiltering);
  // The prefilters for the next scan: while a cache file is being read, it waits for them.
  const Prefilter* prefilterForScan() const;
  // Whether `prefilter` lets every enabled pattern be run on each of its examples that its
  // own expression matches: a cache file written by someone else (its checksum recomputed)
  // could otherwise rule patterns out. Only an example the prefilters rule out is matched
  // with the expression, so the check costs little more than the prefilters themselves.
  bool findsOwnExamples(const Prefilter* prefilter) const;
  static bool mayMatch(const Prefilter* prefilter, size_t pattern,
                       const std::vector<uint8_t>& present);
  // Prints the bound line the first time pattern `index` of this filter stops at it.
  void reportScanLimit(size_t index, UErrorCode status) const;

  std::vector<FilterPattern> patternList;
  // Per pattern: whether its stop at the scan bound has been reported.
  std::unique_ptr<std::atomic<bool>[]> limitReported;
  // The prefilters scans use (each scan takes them once), and their preparation.
  std::shared_ptr<PreparedPrefilters> prepared;
};

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_INJECTION_FILTER_H_
