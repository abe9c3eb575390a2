#ifndef KESTRUNE_DETECTION_CONDITION_ANCHOR_H_
#define KESTRUNE_DETECTION_CONDITION_ANCHOR_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// How many literal bytes (a byte, or a letter in either case) in a row make a rare enough
// place for a condition to start.
inline constexpr size_t kConditionAnchorLength = 4;

// How many literal bytes every match of a cut condition must still hold.
inline constexpr size_t kConditionCutLiterals = 10;

// A prefilter condition, as asciiPrefilterExpression() writes it, cut to begin at its first
// anchor: a run of at least kConditionAnchorLength literal bytes that every match goes
// through. Wherever `condition` matches, the result matches the end of that match, in the
// same text, so a text it rules out is ruled out by `condition` too.
//
// Vectorscan starts its work wherever the first part of a condition matches. A condition
// that starts with a short, common word ("the", "you", "it") is therefore tracked through
// nearly every line of ordinary text; one that starts with "restrictions" costs next to
// nothing until that word appears. Each branch of an alternation is cut on its own; when one
// of them has no anchor, neither is the alternation cut. No cut reaches past a gap of any
// length (".*"), and none leaves fewer than kConditionCutLiterals literal bytes on some
// path: either would let too much text through to the full expression. Returns `condition`
// unchanged then, when it starts with an anchor already, or when it holds syntax this
// reader does not know.
std::string fromFirstAnchor(std::string_view condition);

// Reads one byte of a condition at `pos`, written as asciiPrefilterExpression() writes bytes
// ("\\xHH", or a letter or digit as itself), and moves `pos` past it. Nothing, with `pos`
// unchanged, for anything else.
std::optional<int> readConditionByte(std::string_view text, size_t& pos);

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_CONDITION_ANCHOR_H_
