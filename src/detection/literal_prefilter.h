#ifndef KESTRUNE_DETECTION_LITERAL_PREFILTER_H_
#define KESTRUNE_DETECTION_LITERAL_PREFILTER_H_

#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/large_block.h"

namespace kestrune {

// A necessary condition for a regular expression to match somewhere in a text: every clause
// is a list of literal strings, at least one of which occurs in the text. Literals are
// compared after full case folding of both sides and with white-space runs reduced to one
// space (see foldForPrefilter), so the condition holds for case-sensitive and
// case-insensitive expressions alike, and "\s+" can be part of a literal. No clauses means no
// condition: the expression must always be run.
struct LiteralRequirement {
  std::vector<std::vector<icu::UnicodeString>> clauses;  // folded
};

// Derives the requirement from an ICU regular expression's source and options. The parse is
// conservative: any construct it does not fully understand yields fewer clauses or none, never
// a literal the expression does not need.
LiteralRequirement requiredLiterals(const icu::UnicodeString& source, uint32_t flags);

// Finds which of a fixed list of literals occur in a text (Aho-Corasick over UTF-16 units).
// Immutable after construction; find() may run on many threads at once.
class LiteralSet {
 public:
  // The automaton in flat arrays, as the prefilter cache stores it. The trie's states are
  // numbered breadth first, root first. The children of state s are the consecutive states
  // [firstChild[s], firstChild[s + 1]), sorted by the unit leading into them (unitInto).
  struct Tables {
    std::span<const char16_t> unitInto;
    std::span<const int32_t> firstChild;  // one entry per state, plus one
    std::span<const int32_t> fail;
    // Literals ending exactly at state s: outputs[outputBegin[s] .. outputBegin[s + 1]).
    std::span<const int32_t> outputBegin;  // one entry per state, plus one
    std::span<const int32_t> outputs;
    // The longest proper suffix state that has outputs of its own, or -1: the rest of what
    // ends at a state is found by following these.
    std::span<const int32_t> outputLink;
    std::span<const uint8_t> hasOutput;  // own outputs, or an output link
    // Complete transitions for units below 128 from the shallow states reached through
    // ASCII units (asciiNext[asciiRow[state] * 128 + unit]): traffic is mostly ASCII and
    // stays near the root, so most steps are one lookup. Other states have no row (-1).
    std::span<const int32_t> asciiRow;
    std::span<const int32_t> asciiNext;
    uint32_t literalCount = 0;
  };

  // Builds the automaton for `literals`.
  explicit LiteralSet(const std::vector<icu::UnicodeString>& literals);
  // Copies `tables`, which find() needs to be consistent().
  explicit LiteralSet(const Tables& tables);

  // Whether find() can run on `tables` without leaving them: the sizes agree, every index is
  // in range, and every failure and output link leads to an earlier state, so following them
  // ends. It cannot tell whether they find the right literals (the cache's checksum covers
  // that).
  static bool consistent(const Tables& tables);

  // This set's tables, valid as long as it is.
  const Tables& tables() const { return table; }

  // Sets present[i] for each literal i found in `folded`; `present` is resized and cleared.
  void find(const icu::UnicodeString& folded, std::vector<uint8_t>& present) const;

 private:
  int32_t step(int32_t state, char16_t unit) const;
  // Sets leadsSomewhere from table.unitInto.
  void noteLeadingUnits();
  // Copies `tables` into `block` and points `table` at the copy.
  void adopt(const Tables& tables);

  LargeBlock block;
  Tables table;
  // One bit per UTF-16 unit that leads into some state: on any other unit every state goes
  // back to the root, with no search for it (most units of text in other scripts).
  std::array<uint64_t, 65536 / 64> leadsSomewhere{};
};

// The form texts and literals are compared in: full default case folding (with a fast path for
// ASCII), then every run of white space replaced by one space.
icu::UnicodeString foldForPrefilter(const icu::UnicodeString& text);

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_LITERAL_PREFILTER_H_
