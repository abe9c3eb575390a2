#ifndef KESTRUNE_DETECTION_TEXT_FOLDING_H_
#define KESTRUNE_DETECTION_TEXT_FOLDING_H_

#include <unicode/unistr.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace kestrune {

// The folded copy of a text that detection matches besides the text itself, and where each
// part of it comes from in the text.
//
// Folding, per normalisation segment of the text: NFKC; then every default-ignorable code
// point (zero-width and joining characters, bidirectional controls, invisible operators,
// variation selectors, tag characters, fillers, the soft hyphen) and every combining mark is
// removed; a letter that decomposes into a Latin letter and marks becomes that letter (é, İ);
// a letter whose confusable skeleton is an ASCII letter's (UTS #39: Cyrillic і, Greek Ι,
// dotless ı), and a small capital (ɪ, ᴇ) or Greek ε, becomes that ASCII letter. With
// Invisible::kSpace, a run of default-ignorable code points reads as one space instead of
// nothing, for text that uses an invisible character as the gap between words.
//
// The map back to the text costs one 12-byte entry per place where the copy's length
// departs from the text's (a removed character, a ligature, a decomposed letter), nothing
// where units correspond one for one. Immutable once built; safe to read from many threads.
class FoldedText {
 public:
  enum class Invisible { kRemoved, kSpace };

  static FoldedText fold(const icu::UnicodeString& input, Invisible invisible);

  const icu::UnicodeString& text() const { return folded; }
  // Whether the input holds a default-ignorable code point (so that the kSpace fold differs).
  bool hadInvisible() const { return invisibleSeen; }

  // The range of the input that the copy's range [start, end) comes from: from where the
  // character at `start` came from to where the one before `end` came from, so characters
  // removed inside the range are covered and those removed just outside it are not.
  std::pair<int32_t, int32_t> inputRange(int32_t start, int32_t end) const;

  // Bytes held for the map back to the input (the copy itself aside).
  size_t mapBytes() const { return runs.capacity() * sizeof(Run); }

 private:
  // Units [folded, next run's folded) of the copy. With inputEnd < 0 they correspond one for
  // one to input units from `input` on; otherwise all of them come from input [input,
  // inputEnd).
  struct Run {
    int32_t folded;
    int32_t input;
    int32_t inputEnd;
  };
  // Appends the `count` units that input [from, to) folded to; with `oneForOne` they stand
  // for the input units one by one.
  void append(const char16_t* units, int32_t count, int32_t from, int32_t to, bool oneForOne);
  const Run& runAt(int32_t unit) const;
  int32_t unitStart(int32_t unit) const;
  int32_t unitEnd(int32_t unit) const;

  icu::UnicodeString folded;
  std::vector<Run> runs;
  int32_t inputLength = 0;
  bool invisibleSeen = false;
};

// The ASCII letter a single code point folds to (see FoldedText), or 0 when it does not fold
// to one. Exposed for tests.
char16_t foldedLetter(UChar32 c);

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_TEXT_FOLDING_H_
