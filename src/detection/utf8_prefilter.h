#ifndef KESTRUNE_DETECTION_UTF8_PREFILTER_H_
#define KESTRUNE_DETECTION_UTF8_PREFILTER_H_

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

struct hs_database;
struct hs_scratch;

namespace kestrune {

// Rules patterns out of texts of any script before ICU runs them: each pattern's conditions
// as utf8PrefilterExpression() writes them (vectorscan_prefilter.h), in a Vectorscan database
// of its own, matched against the text's UTF-8. A pattern some condition of which does not
// match a text does not match it.
//
// A pattern's database is compiled the first time it is asked about, so that building the
// filter (and loading it from the cache) costs nothing more; most patterns are never asked
// about, since the literal search rules them out first. mayMatch() may run on many threads
// at once: a pattern's compilation happens once, and scratch space comes from a pool.
class Utf8Prefilter {
 public:
  // patterns[i] is pattern i's compiled expression (nothing: never asked about).
  explicit Utf8Prefilter(std::vector<std::shared_ptr<const icu::RegexPattern>> patterns);
  ~Utf8Prefilter();
  Utf8Prefilter(const Utf8Prefilter&) = delete;
  Utf8Prefilter& operator=(const Utf8Prefilter&) = delete;

  // Whether the rewrites hold for `text`: none of its characters has a full case folding of
  // more than one character ("ß", "ﬁ", "İ", some Greek with iota subscript), which lets
  // case-insensitive parts match across characters in ways the rewrite does not follow.
  static bool applies(const icu::UnicodeString& text);

  // Whether pattern `index` may match the text whose well-formed UTF-8 is `text`, for a text
  // the rewrites apply to. True whenever that cannot be told: the pattern has no rewrite,
  // the library refused every condition, or the scan failed.
  bool mayMatch(size_t index, std::string_view text) const;

 private:
  struct Entry {
    std::once_flag compiled;
    hs_database* database = nullptr;  // nothing: the pattern is not ruled out this way
    size_t conditions = 0;
  };
  const Entry& entry(size_t index) const;
  hs_scratch* takeScratch(const hs_database* database) const;
  void returnScratch(hs_scratch* scratch) const;

  std::vector<std::shared_ptr<const icu::RegexPattern>> patternList;
  std::unique_ptr<Entry[]> entries;
  mutable std::mutex poolLock;
  mutable std::vector<hs_scratch*> pool;
};

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_UTF8_PREFILTER_H_
