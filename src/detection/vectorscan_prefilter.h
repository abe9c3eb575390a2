#ifndef KESTRUNE_DETECTION_VECTORSCAN_PREFILTER_H_
#define KESTRUNE_DETECTION_VECTORSCAN_PREFILTER_H_

#include <unicode/unistr.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct hs_database;
struct hs_scratch;

namespace kestrune {

// Vectorscan expressions over bytes, each of which matches somewhere in every ASCII text in
// which a given ICU expression matches somewhere (and possibly in more).
struct AsciiPrefilterExpression {
  std::vector<std::string> conditions;
  unsigned int flags = 0;  // Vectorscan compile flags
};

// Rewrites an ICU regular expression (source and UREGEX_* options) for ASCII texts. Only a
// checked subset of the syntax is taken: literals and escaped symbols, the character escapes,
// \s \S \d \D \w \W \b \B, ".", groups, look-arounds, alternation, the greedy, lazy and
// possessive quantifiers, anchors, bracket classes without nesting, set operators or
// properties, and the i, s and m options. Everything the rewrite emits is spelled out as
// ASCII byte classes (case-insensitivity included), so its meaning on ASCII text does not
// depend on how the two engines read Unicode; assertions it cannot mirror exactly
// (look-arounds, anchors other than \b and \B) are dropped, which only widens the match. A
// non-ASCII character can match ASCII text only through case folding; when one in a
// case-insensitive part folds together with anything containing ASCII (the long s, the Kelvin
// sign, sharp s, ligatures, dotted capital I...), or the source leaves the subset, the result
// is nothing and the expression must always be run.
std::optional<AsciiPrefilterExpression> asciiPrefilterExpression(const icu::UnicodeString& source,
                                                                 uint32_t flags);

// A Vectorscan database, in prefilter mode, of the conditions of the patterns that have them;
// compiled once. A pattern may match a text when all its conditions match somewhere in it. A
// pattern with a condition Vectorscan refuses is left out (and must then always be run).
// scan() may run on many threads at once: scratch space comes from a pool that grows to the
// number of concurrent scans and is freed with the object.
class VectorscanPrefilter {
 public:
  // expressions[i] is the rewrite for pattern i, or nothing when it has none.
  explicit VectorscanPrefilter(
      const std::vector<std::optional<AsciiPrefilterExpression>>& expressions);
  ~VectorscanPrefilter();
  VectorscanPrefilter(const VectorscanPrefilter&) = delete;
  VectorscanPrefilter& operator=(const VectorscanPrefilter&) = delete;

  // Whether pattern `index` is in the database.
  bool covers(size_t index) const { return index < covered.size() && covered[index] != 0; }

  // For an ASCII `text`: sets mayMatch[i] (resized and cleared first) for each covered
  // pattern that may match it; a covered pattern left at 0 does not match. False when the
  // scan could not run, and then nothing is known.
  bool scan(std::string_view text, std::vector<uint8_t>& mayMatch) const;

 private:
  hs_scratch* takeScratch() const;
  void returnScratch(hs_scratch* scratch) const;

  hs_database* database = nullptr;
  hs_scratch* prototype = nullptr;  // cloned for each scan that finds the pool empty
  std::vector<uint8_t> covered;
  std::vector<size_t> owner;  // the pattern of each condition (database id)
  mutable std::mutex poolLock;
  mutable std::vector<hs_scratch*> pool;
};

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_VECTORSCAN_PREFILTER_H_
