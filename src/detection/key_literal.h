#ifndef KESTRUNE_DETECTION_KEY_LITERAL_H_
#define KESTRUNE_DETECTION_KEY_LITERAL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "detection/literal_prefilter.h"

namespace kestrune {

// Words a pattern needs, for one literal search that rules patterns out of ASCII texts before
// anything else runs: a pattern whose keys a text lacks is not looked for in it at all.
//
// The keys are lists of items, one list per clause of the pattern's literal requirement
// (literal_prefilter.h), one item per literal of the clause: the literal's words of at least
// kMinimumKeyLength letters, separated by spaces, all of which a text holding the literal
// holds. Every ASCII text the pattern matches holds, ignoring case, all words of some item of
// each list. Requiring every word of an item, not only its rarest, is what keeps the search
// selective: the words that begin most patterns ("ignore", "your", "system", "previous")
// are everywhere in chat about software, while the phrases the patterns need are not.
//
// A literal with no word that long gives no list for its clause (a clause that cannot be
// looked for this way rules nothing out). A clause whose literals all hold non-ASCII
// characters gives an empty list: the pattern never matches ASCII text. No lists: nothing
// rules the pattern out. An item that holds all words of another of its list is left out
// (wherever it is found, so is the other).
inline constexpr size_t kMinimumKeyLength = 4;

std::vector<std::vector<std::string>> keyLiterals(const LiteralRequirement& requirement);

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_KEY_LITERAL_H_
