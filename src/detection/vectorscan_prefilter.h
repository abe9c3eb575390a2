#ifndef KESTRUNE_DETECTION_VECTORSCAN_PREFILTER_H_
#define KESTRUNE_DETECTION_VECTORSCAN_PREFILTER_H_

#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/large_block.h"

struct hs_database;
struct hs_scratch;

namespace kestrune {

// Vectorscan expressions, each of which matches somewhere in every text of a kind (ASCII text,
// or the UTF-8 form of any text, see below) in which a given ICU expression matches somewhere
// (and possibly in more).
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

// The rewrite of the same subset for any text, to be matched against the text's UTF-8 in the
// library's UTF-8 mode: every condition matches somewhere in the UTF-8 form of every text in
// which the ICU expression matches somewhere. ASCII parts are written as for ASCII text; a
// non-ASCII character as itself (case-insensitively, with everything that folds as it does);
// classes, escapes and the dot may also take any non-ASCII character; \b and \B are dropped
// (next to a non-ASCII letter ICU and the library disagree on them). It holds for texts in
// which every character folds to one (no "ß", "ﬁ" or "İ", which full case folding lets match
// several characters of an expression). Nothing when asciiPrefilterExpression() gives
// nothing for the same reasons.
std::optional<AsciiPrefilterExpression> utf8PrefilterExpression(const icu::UnicodeString& source,
                                                                uint32_t flags);

// What a compiled database depends on besides its expressions: the library's version and
// the processor features it sees, as one line of text.
std::string vectorscanBuildEnvironment();

// Whether the library's scan code that the prefilters run (see runVectorscanScan) is there.
// The first call looks it up among the loaded libraries, which waits while another thread
// loads one (a desktop library starting up its modules, say): call it early on a thread
// that has nothing else to do, and later calls return at once.
bool vectorscanScanAvailable();

// Compiles `sources` (with `flags` and `ids`, one each) into one block-mode database for the
// processors the scan code below runs on. An expression the library refuses is removed from
// the three lists and the rest compiled; nothing when none is left or compiling fails.
hs_database* compileVectorscanDatabase(std::vector<const char*>& sources,
                                       std::vector<unsigned int>& flags,
                                       std::vector<unsigned int>& ids);

// Receives each match of a scan; a non-zero result stops it.
using VectorscanMatchHandler = int (*)(unsigned int id, unsigned long long from,
                                       unsigned long long to, unsigned int flags, void* context);

// Scans `text` (at most UINT32_MAX bytes) with `database` through the library's SSE scan
// code (the only build that finds every match, see the .cc): the library's status, 0 for a
// complete scan, -3 for one a handler stopped, anything else a failure.
int runVectorscanScan(const hs_database* database, std::string_view text, hs_scratch* scratch,
                      VectorscanMatchHandler onMatch, void* context);

// Whether some text without ASCII white space (tab to carriage return, space) could match a
// rewrite as asciiPrefilterExpression() writes it. True whenever that cannot be told.
bool mayMatchWithoutSpace(const std::string& condition);

// A prefilter's databases as bytes, to be stored and loaded again. The bytes are views into
// memory that `bytes` keeps alive: the strings serialize() made, or a mapped cache file.
struct StoredVectorscanPrefilter {
  std::string_view database;          // the key search and the patterns' own; empty: none
  std::vector<uint32_t> owners;       // unused by this form; must be empty
  std::string_view unspacedDatabase;  // see VectorscanPrefilter
  std::vector<uint32_t> unspacedOwners;
  std::shared_ptr<const void> bytes;
};

// Per pattern, its keys as keyLiterals() gives them (key_literal.h): lists of items, each
// item lower-case words separated by spaces; every ASCII text the pattern matches holds, in
// each list, an item all of whose words it holds (ignoring case).
using PatternKeys = std::vector<std::vector<std::vector<std::string>>>;

// Vectorscan databases, in prefilter mode, of the conditions of the patterns that have them;
// compiled once. A pattern may match a text when all its conditions match somewhere in it.
// A condition Vectorscan refuses is left out; a pattern left with none is not covered (and
// must then always be run).
//
// The cost of a scan grows little with the number of patterns: one literal search finds
// which of the keys' words the text holds, and only a pattern with, in every key list, an
// item whose words are all there is scanned for, in a database of its own conditions (which
// stops as soon as they are all met). Patterns without keys are always scanned for.
// A second database holds only the patterns that could match text without white space: it
// serves texts without any (long base64 or hexadecimal strings, say), on which most
// patterns cannot match at all.
// scan() may run on many threads at once: scratch space comes from a pool that grows to the
// number of concurrent scans and is freed with the object.
class VectorscanPrefilter {
 public:
  // expressions[i] is the rewrite for pattern i, or nothing when it has none; keys[i] its
  // keys (none when `keys` is shorter).
  explicit VectorscanPrefilter(
      const std::vector<std::optional<AsciiPrefilterExpression>>& expressions,
      const PatternKeys& keys = {});
  // Databases stored earlier by serialize(), for `patternCount` patterns. Nothing when the
  // bytes do not make databases this library and processor can run, or an owner is out of
  // range.
  static std::unique_ptr<VectorscanPrefilter> deserialize(const StoredVectorscanPrefilter& stored,
                                                          size_t patternCount);
  ~VectorscanPrefilter();
  VectorscanPrefilter(const VectorscanPrefilter&) = delete;
  VectorscanPrefilter& operator=(const VectorscanPrefilter&) = delete;

  // Whether pattern `index` is in the database.
  bool covers(size_t index) const { return index < covered.size() && covered[index] != 0; }

  // For an ASCII `text`: sets mayMatch[i] (resized and cleared first) for each covered
  // pattern that may match it; a covered pattern left at 0 does not match. False when the
  // scan could not run, and then nothing is known. With `only`, only that pattern is looked
  // for; every other is left at 0.
  bool scan(std::string_view text, std::vector<uint8_t>& mayMatch,
            std::optional<size_t> only = std::nullopt) const;

  // The databases as bytes, for deserialize(). Empty when there is no database (none of the
  // patterns could be taken).
  bool serialize(StoredVectorscanPrefilter& stored) const;

 private:
  // One compiled database and the pattern of each of its ids (SIZE_MAX: none).
  struct Database {
    hs_database* handle = nullptr;
    std::vector<size_t> owner;
    // Where a loaded database lives (shared with the others loaded with it); a compiled one
    // lives in Vectorscan's own allocation.
    std::shared_ptr<LargeBlock> memory;
    // Frees the database (not its owners).
    void release();
  };

  explicit VectorscanPrefilter(size_t patternCount)
      : keyListStart(patternCount + 1, 0),
        covered(patternCount, 0),
        unspacedRuledOut(patternCount, 0) {}
  // Allocates the scratch prototype for the databases held and marks the covered patterns;
  // on failure frees them all and leaves no database.
  void adopt();
  void releaseAll();
  void clearKeys();
  bool scanWith(const Database& database, std::string_view text,
                std::vector<uint8_t>& mayMatch) const;
  // Which key words `text` holds (one byte per word).
  bool findKeys(std::string_view text, hs_scratch* scratch, std::vector<uint8_t>& found) const;
  // Whether `found` holds, in each key list of `pattern`, all words of one of its items.
  bool keyed(size_t pattern, const std::vector<uint8_t>& found) const;

  hs_scratch* takeScratch() const;
  void returnScratch(hs_scratch* scratch) const;

  // The literal search for the words of every pattern's keys, one id per word. No handle:
  // no pattern has keys. Pattern p's key lists are [keyListStart[p], keyListStart[p + 1]);
  // list l's items [listItemStart[l], listItemStart[l + 1]); item i's words
  // itemWords[itemWordStart[i] .. itemWordStart[i + 1]).
  Database keys;
  std::vector<uint32_t> keyListStart;
  std::vector<uint32_t> listItemStart{0};
  std::vector<uint32_t> itemWordStart{0};
  std::vector<uint32_t> itemWords;
  uint32_t wordCount = 0;
  // Each covered pattern's own conditions, one id each, in the order of the patterns
  // (owner[0] is the pattern; owner.size() the number of conditions).
  std::vector<Database> own;
  Database unspaced;  // no handle when it could not be built: `own` then serves every text
  hs_scratch* prototype = nullptr;  // cloned for each scan that finds the pool empty
  std::vector<uint8_t> covered;
  std::vector<uint8_t> unspacedRuledOut;  // covered, and cannot match text without space
  mutable std::mutex poolLock;
  mutable std::vector<hs_scratch*> pool;
};

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_VECTORSCAN_PREFILTER_H_
