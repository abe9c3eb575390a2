#include "detection/text_folding.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <string>

namespace kestrune {
namespace {

struct LookAlike {
  uint32_t codePoint;
  char letter;
};

constexpr LookAlike kLookAlikes[] = {
#include "detection/look_alike_letters.inc"
};

// Letters drawn as Latin ones that UTS #39 does not list as confusable with them: small
// capitals, and Greek epsilon. Sorted by code point.
constexpr LookAlike kSmallCapitals[] = {
    {0x0262, 'g'}, {0x026A, 'i'}, {0x0274, 'n'}, {0x0280, 'r'}, {0x028F, 'y'}, {0x0299, 'b'},
    {0x029C, 'h'}, {0x029F, 'l'}, {0x03B5, 'e'}, {0x1D00, 'a'}, {0x1D04, 'c'}, {0x1D05, 'd'},
    {0x1D07, 'e'}, {0x1D0A, 'j'}, {0x1D0B, 'k'}, {0x1D0D, 'm'}, {0x1D0F, 'o'}, {0x1D18, 'p'},
    {0x1D1B, 't'}, {0x1D1C, 'u'}, {0x1D20, 'v'}, {0x1D21, 'w'}, {0x1D22, 'z'}, {0xA730, 'f'},
    {0xA731, 's'}, {0xA7AF, 'q'},
};

template <size_t N>
char16_t lookUp(const LookAlike (&table)[N], UChar32 c) {
  const LookAlike* found =
      std::lower_bound(std::begin(table), std::end(table), static_cast<uint32_t>(c),
                       [](const LookAlike& entry, uint32_t key) { return entry.codePoint < key; });
  return found != std::end(table) && found->codePoint == static_cast<uint32_t>(c)
             ? static_cast<char16_t>(found->letter)
             : 0;
}

bool isAsciiLetter(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isInvisible(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool isMark(UChar32 c) {
  return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

char16_t tableLetter(UChar32 c) {
  if (char16_t letter = lookUp(kLookAlikes, c)) {
    return letter;
  }
  return lookUp(kSmallCapitals, c);
}

}  // namespace

char16_t foldedLetter(UChar32 c) {
  if (c < 0x80) {
    return isAsciiLetter(c) ? static_cast<char16_t>(c) : 0;
  }
  if (char16_t letter = tableLetter(c)) {
    return letter;
  }
  // A letter with marks (é, İ, ǰ): its base alone, when that is or looks like a Latin letter.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString decomposition;
  if (U_FAILURE(status) || nfkd->isInert(c) || !nfkd->getDecomposition(c, decomposition)) {
    return 0;
  }
  UChar32 base = -1;
  for (int32_t k = 0; k < decomposition.length(); k += U16_LENGTH(decomposition.char32At(k))) {
    UChar32 part = decomposition.char32At(k);
    if (isMark(part) || isInvisible(part)) {
      continue;
    }
    if (base >= 0) {
      return 0;
    }
    base = part;
  }
  if (base < 0) {
    return 0;
  }
  return base < 0x80 ? (isAsciiLetter(base) ? static_cast<char16_t>(base) : 0) : tableLetter(base);
}

namespace {

// What folding makes of the BMP unit `unit` when it stands in a segment of its own, for the
// common cases: the unit itself (ASCII, and most letters of most scripts, which NFKC leaves
// alone with a boundary on both sides), or the ASCII letter it looks like (Cyrillic о,
// Greek ι); 0 for anything else (invisible, a mark, changed by NFKC, a surrogate), which
// takes the general path. The answer for each non-ASCII unit is worked out once per process
// and kept (a pure function of the Unicode data), so that text in other scripts does not pay
// for it character by character.
char16_t foldedAlone(char16_t unit, const icu::Normalizer2* nfkc) {
  if (unit < 0x80) {
    return unit;
  }
  // 0: not known yet; 1: the unit itself; 2: the general path; otherwise an ASCII letter.
  static std::array<std::atomic<uint8_t>, 0x10000> known{};
  std::atomic<uint8_t>& entry = known[unit];
  uint8_t state = entry.load(std::memory_order_relaxed);
  if (state == 0) {
    state = 2;
    if (!U16_IS_SURROGATE(unit) && nfkc != nullptr && nfkc->isInert(unit) && !isInvisible(unit) &&
        !isMark(unit)) {
      const char16_t letter = foldedLetter(unit);
      state = letter == 0 ? 1 : static_cast<uint8_t>(letter);
    }
    entry.store(state, std::memory_order_relaxed);
  }
  return state == 1 ? unit : state == 2 ? 0 : static_cast<char16_t>(state);
}

}  // namespace

FoldedText FoldedText::fold(const icu::UnicodeString& input, Invisible invisible) {
  FoldedText out;
  const char16_t* units = input.getBuffer();
  const int32_t length = input.length();
  out.inputLength = length;
  out.folded.getBuffer(length);  // reserve: the copy is rarely longer than the text
  out.folded.releaseBuffer(0);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString normal;
  icu::UnicodeString piece;
  bool afterInvisible = false;
  const icu::Normalizer2* inert = U_SUCCESS(status) ? nfkc : nullptr;
  std::u16string run;
  int32_t i = 0;
  while (i < length) {
    // A unit that folds alone followed by another (ASCII followed by ASCII, most letters of
    // other scripts) is a segment of its own, each unit folded to one.
    auto alone = [&](int32_t at) { return foldedAlone(units[at], inert); };
    if (alone(i) != 0 && (i + 1 == length || alone(i + 1) != 0)) {
      int32_t j = i;
      run.clear();
      while (j < length && (j == i || j + 1 == length || alone(j + 1) != 0)) {
        const char16_t unit = alone(j);
        if (unit == 0) {
          break;
        }
        run.push_back(unit);
        ++j;
      }
      out.append(run.data(), j - i, i, j, true);
      afterInvisible = false;
      i = j;
      continue;
    }
    // One segment: up to the next place where NFKC may cut the text.
    int32_t to = i;
    U16_FWD_1(units, to, length);
    while (to < length) {
      int32_t next = to;
      UChar32 c;
      U16_NEXT(units, next, length, c);
      if (U_SUCCESS(status) && nfkc->hasBoundaryBefore(c)) {
        break;
      }
      to = next;
    }
    const icu::UnicodeString segment(false, units + i, to - i);
    const icu::UnicodeString* source = &segment;
    if (U_SUCCESS(status) && nfkc->quickCheck(segment, status) != UNORM_YES && U_SUCCESS(status)) {
      normal.remove();
      nfkc->normalize(segment, normal, status);
      if (U_SUCCESS(status)) {
        source = &normal;
      }
    }
    status = U_ZERO_ERROR;
    piece.remove();
    for (int32_t k = 0; k < source->length();) {
      const UChar32 c = source->char32At(k);
      k += U16_LENGTH(c);
      if (isInvisible(c)) {
        out.invisibleSeen = true;
        if (invisible == Invisible::kSpace && !afterInvisible) {
          piece.append(u' ');
        }
        afterInvisible = true;
        continue;
      }
      if (isMark(c)) {
        continue;
      }
      afterInvisible = false;
      if (c < 0x80) {
        piece.append(static_cast<char16_t>(c));
      } else if (char16_t letter = foldedLetter(c)) {
        piece.append(letter);
      } else {
        piece.append(c);
      }
    }
    // Units of a segment correspond one for one only when it is one character that stays
    // as long; a match inside any other segment covers all of it.
    out.append(piece.getBuffer(), piece.length(), i, to,
               piece.length() == to - i && to - i == U16_LENGTH(input.char32At(i)));
    i = to;
  }
  return out;
}

void FoldedText::append(const char16_t* units, int32_t count, int32_t from, int32_t to,
                        bool oneForOne) {
  if (count == 0) {
    return;
  }
  const int32_t at = folded.length();
  if (oneForOne) {
    const bool continues = !runs.empty() && runs.back().inputEnd < 0 &&
                           runs.back().input + (at - runs.back().folded) == from;
    if (!continues) {
      runs.push_back({at, from, -1});
    }
  } else {
    runs.push_back({at, from, to});
  }
  folded.append(units, count);
}

const FoldedText::Run& FoldedText::runAt(int32_t unit) const {
  auto after = std::upper_bound(runs.begin(), runs.end(), unit,
                                [](int32_t key, const Run& run) { return key < run.folded; });
  return *std::prev(after);
}

int32_t FoldedText::unitStart(int32_t unit) const {
  const Run& run = runAt(unit);
  return run.inputEnd < 0 ? run.input + (unit - run.folded) : run.input;
}

int32_t FoldedText::unitEnd(int32_t unit) const {
  const Run& run = runAt(unit);
  return run.inputEnd < 0 ? run.input + (unit - run.folded) + 1 : run.inputEnd;
}

std::pair<int32_t, int32_t> FoldedText::inputRange(int32_t start, int32_t end) const {
  const int32_t length = folded.length();
  const int32_t from = start >= length ? inputLength : unitStart(std::max(start, 0));
  const int32_t to = end <= 0 ? 0 : unitEnd(std::min(end, length) - 1);
  return {from, std::max(from, to)};
}

}  // namespace kestrune
