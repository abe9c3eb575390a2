#include "detection/vectorscan_prefilter.h"

#include <dlfcn.h>
#include <hs/hs.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unicode/regex.h>
#include <unicode/uniset.h>
#include <unicode/usetiter.h>

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "detection/condition_anchor.h"
#include "detection/regex_source_reader.h"

namespace kestrune {
namespace {

using AsciiSet = std::bitset<128>;

// A byte no ASCII text holds: stands for everything that cannot match ASCII text.
constexpr char kNever[] = "\\x80";

// Upper bounds of repeats above this are dropped ({0,300} becomes {0,}): the database then
// needs far less time to build and a little more text passes.
constexpr int64_t kLargestBound = 16;
// Repeat counts above this are not taken at all.
constexpr int64_t kLargestCount = 100000;

AsciiSet asciiRange(int from, int to) {
  AsciiSet set;
  for (int c = from; c <= to; ++c) {
    set.set(static_cast<size_t>(c));
  }
  return set;
}

// The engine's classes restricted to ASCII: \s is White_Space (tab to carriage return and
// the space), \d the decimal digits, \w letters, digits and the connector "_".
AsciiSet spaceClass() {
  AsciiSet set = asciiRange(0x09, 0x0D);
  set.set(' ');
  return set;
}

AsciiSet digitClass() {
  return asciiRange('0', '9');
}

AsciiSet wordClass() {
  AsciiSet set = asciiRange('0', '9') | asciiRange('A', 'Z') | asciiRange('a', 'z');
  set.set('_');
  return set;
}

// The class of \s \S \d \D \w or \W, by the letter after the backslash; nothing for any
// other letter.
std::optional<AsciiSet> classEscape(UChar32 letter) {
  switch (letter) {
    case 's':
      return spaceClass();
    case 'S':
      return ~spaceClass();
    case 'd':
      return digitClass();
    case 'D':
      return ~digitClass();
    case 'w':
      return wordClass();
    case 'W':
      return ~wordClass();
    default:
      return std::nullopt;
  }
}

AsciiSet caseClosed(AsciiSet set) {
  for (int c = 'A'; c <= 'Z'; ++c) {
    if (set[static_cast<size_t>(c)] || set[static_cast<size_t>(c + 32)]) {
      set.set(static_cast<size_t>(c));
      set.set(static_cast<size_t>(c + 32));
    }
  }
  return set;
}

// A letter or digit as itself, anything else as \xHH: the same byte inside and outside
// brackets, and short, since the library limits an expression's length.
std::string byteAtom(int c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
    return std::string(1, static_cast<char>(c));
  }
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
  return buffer;
}

// One atom matching exactly the bytes of `set`.
std::string emitSet(const AsciiSet& set) {
  if (set.none()) {
    return kNever;
  }
  if (set.count() == 1) {
    for (int c = 0; c < 128; ++c) {
      if (set[static_cast<size_t>(c)]) {
        return byteAtom(c);
      }
    }
  }
  std::string out = "[";
  for (int c = 0; c < 128;) {
    if (!set[static_cast<size_t>(c)]) {
      ++c;
      continue;
    }
    int end = c;
    while (end + 1 < 128 && set[static_cast<size_t>(end + 1)]) {
      ++end;
    }
    out += byteAtom(c);
    if (end > c) {
      out += '-';
      out += byteAtom(end);
    }
    c = end + 1;
  }
  return out + "]";
}

// Whether nothing that case-folds together with a member of `set` holds an ASCII character:
// then, matched case-insensitively, the members still never match inside ASCII text.
bool caseClosureAvoidsAscii(const icu::UnicodeSet& set) {
  icu::UnicodeSet closed(set);
  closed.closeOver(USET_CASE_INSENSITIVE);
  if (closed.containsSome(0, 0x7F)) {
    return false;
  }
  icu::UnicodeSetIterator it(closed);
  while (it.nextRange()) {
    if (!it.isString()) {
      continue;
    }
    const icu::UnicodeString& string = it.getString();
    for (int32_t i = 0; i < string.length(); ++i) {
      if (string.charAt(i) < 0x80) {
        return false;
      }
    }
  }
  return true;
}

// A code point in the syntax of a UTF-8 expression: "\x{HHHH}", or as byteAtom() writes
// ASCII.
std::string codePointAtom(UChar32 c) {
  if (c < 0x80) {
    return byteAtom(c);
  }
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%x}", static_cast<unsigned int>(c));
  return buffer;
}

// One atom matching the code points of `set` (strings left aside), for UTF-8 text; nothing
// when the set is empty.
std::string emitUnicodeSet(const icu::UnicodeSet& set) {
  std::string out;
  int ranges = 0;
  for (int32_t r = 0; r < set.getRangeCount(); ++r) {
    const UChar32 from = set.getRangeStart(r);
    const UChar32 to = set.getRangeEnd(r);
    out += codePointAtom(from);
    if (to > from) {
      out += '-';
      out += codePointAtom(to);
    }
    ++ranges;
  }
  if (ranges == 0) {
    return {};
  }
  if (ranges == 1 && set.getRangeStart(0) == set.getRangeEnd(0)) {
    return out;
  }
  return "[" + out + "]";
}

// Any one non-ASCII code point, in a UTF-8 expression.
constexpr char kAnyNonAscii[] = "[^\\x00-\\x7f]";

// The rewrite of one part of an expression. `exact` matches wherever the part matches, over
// the same span (and maybe elsewhere). `suffix` matches, for every match of the part, some
// text that ends where that match ends: the text a look-behind requires before a point can
// stand for everything before that point. `behind` tells that `suffix` was built that way,
// in one branch at least, so that nothing before it may be joined to it.
struct Rewrite {
  std::string exact;
  std::string suffix;
  bool behind = false;
};

// A recursive-descent reader of the checked subset of ICU syntax that writes the rewrite as
// it goes: for ASCII text, or (`utf8`) for any text as UTF-8, in the library's UTF-8 mode.
// It fails on anything outside the subset.
class AsciiRewriter : private RegexSourceReader {
 public:
  // `forceCaseless`: read every part as case-insensitive, whatever the options say.
  AsciiRewriter(const icu::UnicodeString& source, bool caseless, bool forceCaseless, bool utf8)
      : RegexSourceReader(source),
        caseless(caseless || forceCaseless),
        forced(forceCaseless),
        utf8(utf8) {}

  bool rewrite(Rewrite& whole) { return alternation(whole) && atEnd(); }

  // Set when the source turns case-insensitivity on with a bare "(?i)": how far such a
  // setting reaches is not mirrored, so the caller reads the whole source as caseless.
  bool needsForcedCaseless() const { return restart; }

  // The non-ASCII characters read in case-insensitive parts.
  const icu::UnicodeSet& caselessNonAscii() const { return wide; }

 private:
  bool alternation(Rewrite& out) {
    if (!concatenation(out)) {
      return false;
    }
    while (accept('|')) {
      Rewrite branch;
      if (!concatenation(branch)) {
        return false;
      }
      out.exact += '|';
      out.exact += branch.exact;
      out.suffix += '|';
      out.suffix += branch.suffix;
      out.behind = out.behind || branch.behind;
    }
    return true;
  }

  // The suffix form starts at the last part built from a look-behind: that part's suffix
  // form, then the exact form of everything after it.
  bool concatenation(Rewrite& out) {
    out = Rewrite();
    while (!atEnd() && peek() != '|' && peek() != ')') {
      Rewrite piece;
      bool zeroWidth = false;
      if (!atom(piece, zeroWidth)) {
        return false;
      }
      std::string repeat;
      if (!quantifier(repeat)) {
        return false;
      }
      if (!repeat.empty()) {
        if (zeroWidth) {
          return false;  // a repeated assertion or option setting
        }
        std::string quantified = "(?:";
        quantified += piece.exact;
        quantified += ')';
        quantified += repeat;
        piece.exact = quantified;
        piece.suffix = std::move(quantified);
        piece.behind = false;
      }
      out.exact += piece.exact;
      if (piece.behind) {
        out.suffix = std::move(piece.suffix);
        out.behind = true;
      } else {
        out.suffix += piece.exact;
      }
    }
    return true;
  }

  // Reads an optional quantifier into `repeat` (empty when there is none). Lazy and
  // possessive forms only change which match is reported or how much is tried again, so
  // they become the greedy form, whose matches include theirs.
  bool quantifier(std::string& repeat) {
    UChar32 c = peek();
    if (c == '*' || c == '+' || c == '?') {
      advance();
      repeat = std::string(1, static_cast<char>(c));
    } else if (c == '{') {
      advance();
      int64_t minimum = 0;
      if (!digits(minimum) || minimum > kLargestCount) {
        return false;
      }
      repeat = '{';
      repeat += std::to_string(minimum);
      if (accept(',')) {
        repeat += ',';
        if (peek() != '}') {
          int64_t maximum = 0;
          if (!digits(maximum) || maximum > kLargestCount || maximum < minimum) {
            return false;
          }
          if (maximum <= kLargestBound) {
            repeat += std::to_string(maximum);
          }
        }
      }
      if (!accept('}')) {
        return false;
      }
      repeat += '}';
    } else {
      return true;
    }
    if (peek() == '?' || peek() == '+') {
      advance();
    }
    c = peek();
    return c != '*' && c != '+' && c != '?' && c != '{';
  }

  bool atom(Rewrite& out, bool& zeroWidth) {
    if (peek() == '(') {
      return group(out, zeroWidth);
    }
    if (!simpleAtom(out.exact, zeroWidth)) {
      return false;
    }
    out.suffix = out.exact;
    return true;
  }

  // Everything but a group: one string serves as both forms.
  bool simpleAtom(std::string& out, bool& zeroWidth) {
    UChar32 c = peek();
    switch (c) {
      case '[':
        return set(out);
      case '.':
        // Without the s option ICU's dot leaves out the line ends; all of ASCII is wider.
        advance();
        out += emitClass(asciiRange(0, 127));
        return true;
      case '^':
      case '$':
        // ICU's "$" also matches before a final "\r", VT or FF; dropped (as are all anchors
        // but \b and \B), the rewrite matches more, never less.
        advance();
        zeroWidth = true;
        return true;
      case '\\':
        return escape(out, zeroWidth);
      case '*':
      case '+':
      case '?':
      case '{':
      case '}':
      case ']':
        return false;
      default:
        advance();
        return literal(c, out);
    }
  }

  bool literal(UChar32 c, std::string& out) {
    if (c < 0x80 && !(utf8 && caseless)) {
      AsciiSet set;
      set.set(static_cast<size_t>(c));
      out += emitSet(caseless ? caseClosed(set) : set);
      return true;
    }
    if (U_IS_SURROGATE(c)) {
      return false;
    }
    if (caseless && c >= 0x80) {
      wide.add(c);
    }
    if (!utf8) {
      out += kNever;
      return true;
    }
    if (!caseless) {
      out += codePointAtom(c);
      return true;
    }
    // Case-insensitively a character also matches those that fold as it does; one that
    // folds to several can match as many characters of the text (texts with a character
    // that folds to several are not scanned this way, see utf8_prefilter.h).
    icu::UnicodeSet closure(c, c);
    closure.closeOver(USET_CASE_INSENSITIVE);
    const bool strings = closure.hasStrings();
    closure.removeAllStrings();
    const std::string atom = emitUnicodeSet(closure);
    out += strings ? "(?:" + atom + "|" + kAnyNonAscii + "+)" : atom;
    return true;
  }

  // One atom for a class that may also match non-ASCII characters: `members` in the ASCII
  // rewrite, and besides any non-ASCII character in the UTF-8 one.
  std::string emitClass(const AsciiSet& members) const {
    if (!utf8) {
      return emitSet(members);
    }
    if (members.none()) {
      return kAnyNonAscii;
    }
    return "(?:" + emitSet(members) + "|" + kAnyNonAscii + ")";
  }

  // Look-arounds are zero-width and drop out of the exact form (which then matches more,
  // never less); a positive look-behind's own text becomes the suffix form.
  bool group(Rewrite& out, bool& zeroWidth) {
    advance();  // (
    const bool outer = caseless;
    bool assertion = false;
    bool lookbehind = false;
    if (accept('?')) {
      UChar32 c = peek();
      if (c == ':' || c == '>') {
        advance();  // an atomic group matches a subset of the plain one
      } else if (c == '=' || c == '!') {
        advance();
        assertion = true;
      } else if (c == '<') {
        advance();
        if (accept('=')) {
          assertion = true;
          lookbehind = true;
        } else if (accept('!')) {
          assertion = true;
        } else {
          // A named capture group: (?<name>...), the name ASCII letters and digits.
          UChar32 first = peek();
          if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
            return false;
          }
          while ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z') ||
                 (peek() >= '0' && peek() <= '9')) {
            advance();
          }
          if (!accept('>')) {
            return false;
          }
        }
      } else {
        // Option settings: (?ism-ism) or (?ism-ism:...). "s" and "m" concern only the dot
        // and the anchors, which the rewrite reads widest anyway.
        bool on = true;
        bool sawOption = false;
        bool caselessOn = false;
        bool caselessOff = false;
        for (;; advance()) {
          UChar32 option = peek();
          if (option == '-' && on) {
            on = false;
          } else if (option == 'i') {
            (on ? caselessOn : caselessOff) = true;
          } else if (option != 's' && option != 'm') {
            break;
          }
          sawOption = true;
        }
        if (!sawOption) {
          return false;
        }
        if (accept(')')) {
          zeroWidth = true;
          if (caselessOn && !forced) {
            restart = true;
            return false;
          }
          return true;  // turning case-insensitivity off is ignored: matching more is safe
        }
        if (!accept(':')) {
          return false;
        }
        if (caselessOn) {
          caseless = true;
        } else if (caselessOff && !forced) {
          caseless = false;
        }
      }
    }
    Rewrite inner;
    if (!alternation(inner) || !accept(')')) {
      return false;
    }
    caseless = outer;
    if (assertion) {
      zeroWidth = true;
      if (lookbehind) {
        out.suffix = "(?:";
        out.suffix += inner.suffix;
        out.suffix += ')';
        out.behind = true;
      }
      return true;
    }
    out.exact = "(?:";
    out.exact += inner.exact;
    out.exact += ')';
    out.suffix = "(?:";
    out.suffix += inner.suffix;
    out.suffix += ')';
    out.behind = inner.behind;
    return true;
  }

  bool escape(std::string& out, bool& zeroWidth) {
    advance();  // backslash
    if (std::optional<AsciiSet> members = classEscape(peek())) {
      advance();
      out += emitClass(*members);
      return true;
    }
    switch (peek()) {
      case 'b':
      case 'B':
        // Between two ASCII characters (or at an end), ICU's boundary is the change between
        // \w and \W, as is Vectorscan's in byte mode. Next to other characters the two
        // differ, so the UTF-8 rewrite drops it.
        if (!utf8) {
          out += peek() == 'b' ? "\\b" : "\\B";
        }
        advance();
        zeroWidth = true;
        return true;
      case 'A':
      case 'z':
      case 'Z':
      case 'G':
        advance();
        zeroWidth = true;
        return true;
      default: {
        UChar32 c = U_SENTINEL;
        if (!characterOrSymbol(c)) {
          return false;
        }
        return literal(c, out);
      }
    }
  }

  // After a backslash: a character escape or an escaped ASCII symbol. Anything else (back
  // references, octal, control characters, \N{...}, \p{...}, \Q...\E, \h \v \R \X, unknown
  // letters) fails.
  bool characterOrSymbol(UChar32& c) {
    switch (characterEscape(c)) {
      case Escape::kCharacter:
        return true;
      case Escape::kMalformed:
        return false;
      case Escape::kOther:
        break;
    }
    UChar32 next = peek();
    if (next < 0x21 || next >= 0x7F || (next >= '0' && next <= '9') ||
        (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z')) {
      return false;
    }
    c = next;
    advance();
    return true;
  }

  // A bracket class of single characters, ranges and the escapes \s \S \d \D \w \W, with an
  // optional "^". "-" stands for itself only first or last. Nested classes, "[:...:]", "&&",
  // "--" and property escapes fail.
  bool set(std::string& out) {
    advance();  // [
    const bool negated = accept('^');
    if (peek() == ']') {
      return false;
    }
    if (peek() == ':') {
      // "[:name:]" is a property; a class that only starts with ":" is not.
      int32_t close = text.indexOf(u']', pos);
      if (close < 0 || text.charAt(close - 1) == u':') {
        return false;
      }
    }
    AsciiSet members;
    icu::UnicodeSet others;  // non-ASCII members
    bool escapes = false;    // holds \s \S \d \D \w or \W, which hold non-ASCII characters
    auto add = [&](UChar32 low, UChar32 high) {
      for (UChar32 c = low; c <= high && c < 0x80; ++c) {
        members.set(static_cast<size_t>(c));
      }
      if (high >= 0x80) {
        others.add(std::max<UChar32>(low, 0x80), high);
      }
    };
    bool first = true;
    for (;; first = false) {
      UChar32 c = peek();
      if (atEnd() || c == '[') {
        return false;
      }
      if (c == ']') {
        advance();
        break;
      }
      if ((c == '&' || c == '-') && peekAfter() == c) {
        return false;
      }
      if (c == '-') {
        if (!first && peekAfter() != ']') {
          return false;
        }
        advance();
        add('-', '-');
        continue;
      }
      UChar32 low = U_SENTINEL;
      AsciiSet escapedClass;
      bool isClass = false;
      if (!setElement(low, escapedClass, isClass)) {
        return false;
      }
      if (isClass) {
        members |= escapedClass;
        escapes = true;
        continue;
      }
      if (peek() == '-' && peekAfter() != ']') {
        advance();
        UChar32 high = U_SENTINEL;
        if (!setElement(high, escapedClass, isClass) || isClass || high < low) {
          return false;
        }
        add(low, high);
      } else {
        add(low, low);
      }
    }
    if (others.containsSome(0xD800, 0xDFFF)) {
      return false;
    }
    if (utf8) {
      return unicodeSet(members, others, negated, escapes, out);
    }
    // ICU closes a case-insensitive class over case before complementing it.
    if (caseless) {
      members = caseClosed(members);
      wide.addAll(others);
    }
    if (negated) {
      members = ~members;
    }
    out += emitSet(members);
    return true;
  }

  // The UTF-8 rewrite of a bracket class: its members closed over case when caseless (the
  // strings the closure adds read as any non-ASCII characters), or for a negated class or
  // one with class escapes, its ASCII part and any non-ASCII character.
  bool unicodeSet(const AsciiSet& ascii, const icu::UnicodeSet& others, bool negated, bool escapes,
                  std::string& out) {
    icu::UnicodeSet members(others);
    for (int c = 0; c < 128; ++c) {
      if (ascii[static_cast<size_t>(c)]) {
        members.add(c);
      }
    }
    bool strings = false;
    if (caseless) {
      wide.addAll(others);
      members.closeOver(USET_CASE_INSENSITIVE);
      strings = members.hasStrings();
      members.removeAllStrings();
    }
    AsciiSet asciiMembers;
    for (int c = 0; c < 128; ++c) {
      asciiMembers.set(static_cast<size_t>(c), members.contains(c) != 0);
    }
    if (negated) {
      out += emitClass(~asciiMembers);
      return true;
    }
    if (escapes || strings) {
      icu::UnicodeSet asciiPart(members);
      asciiPart.retain(0, 0x7F);
      const std::string any = std::string(kAnyNonAscii) + (strings ? "+" : "");
      out += asciiPart.isEmpty() ? any : "(?:" + emitUnicodeSet(asciiPart) + "|" + any + ")";
      return true;
    }
    std::string atom = emitUnicodeSet(members);
    if (atom.empty()) {
      return false;
    }
    out += atom;
    return true;
  }

  // One member of a bracket class: a character (`c`) or a class escape (`escaped`).
  bool setElement(UChar32& c, AsciiSet& escaped, bool& isClass) {
    isClass = false;
    UChar32 next = peek();
    if (next == '-' || next == '[' || next == ']' || atEnd()) {
      return false;
    }
    if (next != '\\') {
      advance();
      c = next;
      return true;
    }
    advance();
    if (std::optional<AsciiSet> members = classEscape(peek())) {
      advance();
      escaped = *members;
      isClass = true;
      return true;
    }
    return characterOrSymbol(c);
  }

  bool caseless;
  const bool forced;
  const bool utf8;
  bool restart = false;
  icu::UnicodeSet wide;
};

using ScanFunction = hs_error_t (*)(const hs_database_t*, const char*, unsigned int, unsigned int,
                                    hs_scratch_t*, match_event_handler, void*);

// The library picks its scan code by processor at load time, and the AVX2 and AVX-512
// versions of Vectorscan 5.4.9 (Debian 12) miss matches: "\[[^\]]{0,100}\]\(https://" in a
// text holding "![x](https://e", depending on where the text lies in memory (AVX-512), and
// "curl.*\|\s*python" with dot-all (AVX2). The SSE4.2 build, and the SSSE3 one for older
// processors, find them. The multi-architecture library exports each build's entry point
// under its own name; without them nothing is scanned.
ScanFunction sseScanFunction() {
  static const ScanFunction function = []() -> ScanFunction {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const char* name = nullptr;
    if (__builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt")) {
      name = "corei7_hs_scan";
    } else if (__builtin_cpu_supports("ssse3")) {
      name = "core2_hs_scan";
    }
    return name != nullptr ? reinterpret_cast<ScanFunction>(dlsym(RTLD_DEFAULT, name)) : nullptr;
#else
    return nullptr;
#endif
  }();
  return function;
}

// Whether Vectorscan takes an expression: the cheap check that catches most refusals (an
// expression that matches the empty text, say) before the whole database is built.
bool accepted(const std::string& expression, unsigned int flags) {
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_expression_info(expression.c_str(), flags, &info, &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    return false;
  }
  std::free(info);
  return true;
}

}  // namespace

std::string vectorscanBuildEnvironment() {
  std::string text = std::string("vectorscan ") + hs_version();
  hs_platform_info_t platform{};
  if (hs_populate_platform(&platform) == HS_SUCCESS) {
    text += " tune " + std::to_string(platform.tune) + " features " +
            std::to_string(platform.cpu_features);
  }
#if defined(__x86_64__)
  __builtin_cpu_init();
  text += std::string(" sse4.2 ") + (__builtin_cpu_supports("sse4.2") ? "1" : "0") + " popcnt " +
          (__builtin_cpu_supports("popcnt") ? "1" : "0") + " ssse3 " +
          (__builtin_cpu_supports("ssse3") ? "1" : "0");
#endif
  return text;
}

namespace {

std::optional<AsciiPrefilterExpression> prefilterExpression(const icu::UnicodeString& source,
                                                            uint32_t flags, bool utf8) {
  if ((flags &
       ~static_cast<uint32_t>(UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL | UREGEX_MULTILINE)) != 0) {
    return std::nullopt;
  }
  const bool caseless = (flags & UREGEX_CASE_INSENSITIVE) != 0;
  for (bool forced : {false, true}) {
    AsciiRewriter rewriter(source, caseless, forced, utf8);
    Rewrite whole;
    if (!rewriter.rewrite(whole)) {
      if (rewriter.needsForcedCaseless() && !forced) {
        continue;
      }
      return std::nullopt;
    }
    if (!caseClosureAvoidsAscii(rewriter.caselessNonAscii())) {
      return std::nullopt;
    }
    // Only whether the source matches somewhere matters, not where, so both forms are
    // conditions; with look-behinds they differ and each rules out texts the other lets by.
    AsciiPrefilterExpression result;
    result.flags = HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | (utf8 ? HS_FLAG_UTF8 : 0);
    result.conditions.push_back(std::move(whole.suffix));
    if (whole.exact != result.conditions.front()) {
      result.conditions.push_back(std::move(whole.exact));
    }
    return result;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AsciiPrefilterExpression> asciiPrefilterExpression(const icu::UnicodeString& source,
                                                                 uint32_t flags) {
  return prefilterExpression(source, flags, false);
}

std::optional<AsciiPrefilterExpression> utf8PrefilterExpression(const icu::UnicodeString& source,
                                                                uint32_t flags) {
  return prefilterExpression(source, flags, true);
}

namespace {

bool isSpace(int c) {
  return (c >= 0x09 && c <= 0x0D) || c == ' ';
}

// Whether `text` holds a byte of ASCII white space.
bool hasAsciiSpace(std::string_view text) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i nine = _mm_set1_epi8(0x09);
  const __m128i four = _mm_set1_epi8(4);
  const __m128i space = _mm_set1_epi8(' ');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // b - 9 <= 4 (unsigned) for tab to carriage return, or b == ' '.
    const __m128i offset = _mm_sub_epi8(bytes, nine);
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(offset, four), four);
    if (_mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(bytes, space))) != 0) {
      return true;
    }
  }
#endif
  for (; i < text.size(); ++i) {
    if (isSpace(static_cast<unsigned char>(text[i]))) {
      return true;
    }
  }
  return false;
}

// Reads a rewrite as asciiPrefilterExpression() writes it (groups "(?:", alternation, "\\xHH"
// bytes, letters and digits, bracket classes of those and ranges, \\b and \\B, the
// quantifiers) and tells whether some text without white space could match it. Anything
// else it meets makes the answer "yes".
class UnspacedMatchReader {
 public:
  explicit UnspacedMatchReader(std::string_view text) : text(text) {}

  bool mayMatch() {
    std::optional<bool> result = alternation();
    return !result || pos != text.size() || *result;
  }

 private:
  std::optional<bool> alternation() {
    std::optional<bool> any = concatenation();
    while (any && pos < text.size() && text[pos] == '|') {
      ++pos;
      std::optional<bool> branch = concatenation();
      if (!branch) {
        return std::nullopt;
      }
      any = *any || *branch;
    }
    return any;
  }

  std::optional<bool> concatenation() {
    bool all = true;
    while (pos < text.size() && text[pos] != '|' && text[pos] != ')') {
      std::optional<bool> piece = atom();
      if (!piece) {
        return std::nullopt;
      }
      std::optional<int64_t> minimum = quantifierMinimum();
      if (!minimum) {
        return std::nullopt;
      }
      all = all && (*piece || *minimum == 0);
    }
    return all;
  }

  // The least count the quantifier after an atom allows: 1 when there is none.
  std::optional<int64_t> quantifierMinimum() {
    if (pos >= text.size()) {
      return 1;
    }
    const char c = text[pos];
    if (c == '*' || c == '?') {
      ++pos;
      return 0;
    }
    if (c == '+') {
      ++pos;
      return 1;
    }
    if (c != '{') {
      return 1;
    }
    const size_t close = text.find('}', pos);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    int64_t minimum = 0;
    size_t i = pos + 1;
    if (i >= close || text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    for (; i < close && text[i] >= '0' && text[i] <= '9'; ++i) {
      minimum = std::min<int64_t>(minimum * 10 + (text[i] - '0'), 1000000);
    }
    pos = close + 1;
    return minimum;
  }

  std::optional<bool> atom() {
    const char c = text[pos];
    if (c == '(') {
      if (text.substr(pos, 3) != "(?:") {
        return std::nullopt;
      }
      pos += 3;
      std::optional<bool> inner = alternation();
      if (!inner || pos >= text.size() || text[pos] != ')') {
        return std::nullopt;
      }
      ++pos;
      return inner;
    }
    if (c == '[') {
      ++pos;
      bool any = false;
      while (pos < text.size() && text[pos] != ']') {
        std::optional<int> low = byte();
        if (!low) {
          return std::nullopt;
        }
        int high = *low;
        if (pos < text.size() && text[pos] == '-') {
          ++pos;
          std::optional<int> end = byte();
          if (!end) {
            return std::nullopt;
          }
          high = *end;
        }
        for (int b = *low; b <= high && b < 0x80; ++b) {
          any = any || !isSpace(b);
        }
      }
      if (pos >= text.size()) {
        return std::nullopt;
      }
      ++pos;  // ]
      return any;
    }
    if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == 'b' || text[pos + 1] == 'B')) {
      pos += 2;
      return true;  // zero-width
    }
    std::optional<int> b = byte();
    if (!b) {
      return std::nullopt;
    }
    return *b < 0x80 && !isSpace(*b);
  }

  std::optional<int> byte() { return readConditionByte(text, pos); }

  std::string_view text;
  size_t pos = 0;
};

// Compiles `sources` into one database; a source the library refuses is taken out (with
// its flags and id) and the rest compiled again. Nothing when none can be taken.
}  // namespace

hs_database* compileVectorscanDatabase(std::vector<const char*>& sources,
                                       std::vector<unsigned int>& flags,
                                       std::vector<unsigned int>& ids) {
  // For the baseline processor, so that the SSE scan code can run it.
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  platform.cpu_features = 0;
  while (!sources.empty()) {
    hs_database* database = nullptr;
    hs_compile_error_t* error = nullptr;
    hs_error_t status = hs_compile_multi(sources.data(), flags.data(), ids.data(),
                                         static_cast<unsigned int>(sources.size()), HS_MODE_BLOCK,
                                         &platform, &database, &error);
    if (status == HS_SUCCESS) {
      return database;
    }
    int failed = error != nullptr ? error->expression : -1;
    hs_free_compile_error(error);
    if (failed < 0 || static_cast<size_t>(failed) >= sources.size()) {
      return nullptr;
    }
    const auto k = static_cast<std::ptrdiff_t>(failed);
    sources.erase(sources.begin() + k);
    flags.erase(flags.begin() + k);
    ids.erase(ids.begin() + k);
  }
  return nullptr;
}

int runVectorscanScan(const hs_database* database, std::string_view text, hs_scratch* scratch,
                      VectorscanMatchHandler onMatch, void* context) {
  const ScanFunction scan = sseScanFunction();
  if (scan == nullptr || text.size() > UINT32_MAX) {
    return HS_INVALID;
  }
  return scan(database, text.data(), static_cast<unsigned int>(text.size()), 0, scratch, onMatch,
              context);
}

bool vectorscanScanAvailable() {
  return sseScanFunction() != nullptr;
}

bool mayMatchWithoutSpace(const std::string& condition) {
  return UnspacedMatchReader(condition).mayMatch();
}

namespace {

// One key literal as an expression: its bytes, and a run of ASCII white space for each space
// (the folded form reads a run as one space).
std::string keyExpression(const std::string& literal) {
  std::string out;
  for (char c : literal) {
    out += c == ' ' ? std::string("[\\x09-\\x0d\\x20]+") : byteAtom(static_cast<unsigned char>(c));
  }
  return out;
}

// The stored form of the key search and the patterns' own databases, in one string: a
// header, the key tables (keyListStart, listItemStart, itemWordStart, itemWords), the key
// database, then each own database after its header.
constexpr char kPackMagic[4] = {'K', 'V', 'K', '2'};
struct PackHeader {
  char magic[4];
  uint32_t patterns;
  uint32_t owns;
  uint32_t words;
  uint32_t lists;
  uint32_t items;
  uint32_t itemWords;
  uint32_t reserved;
  uint64_t keyBytes;
};
struct OwnHeader {
  uint32_t pattern;
  uint32_t conditions;
  uint64_t bytes;
};

// How many bytes a bracket class as the rewrite writes it ("[a-z\\x09-\\x0d]") covers;
// 0 when it is written some other way.
int classBytes(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
    return 0;
  }
  std::string_view body = text.substr(1, text.size() - 2);
  size_t pos = 0;
  int total = 0;
  while (pos < body.size()) {
    std::optional<int> from = readConditionByte(body, pos);
    if (!from) {
      return 0;
    }
    int to = *from;
    if (pos < body.size() && body[pos] == '-') {
      ++pos;
      std::optional<int> end = readConditionByte(body, pos);
      if (!end || *end < *from) {
        return 0;
      }
      to = *end;
    }
    total += to - *from + 1;
  }
  return total;
}

// A class this wide repeated without bound runs on through nearly any text.
constexpr int kWideClassBytes = 96;

// Splits a condition at its unbounded gaps ("X(?:[...]){0,}Y" into "X" and "Y"): each part
// matches wherever the whole does, so the parts together still rule out every text the
// condition rules out that lacks a part, and a literal search finds each cheaply, where the
// whole keeps the engine busy from X to the end of the text. Only gaps in the condition's
// top-level sequence (or that of a single group around all of it) are cut; nothing comes
// back when there is no such gap.
std::vector<std::string> splitAtGaps(const std::string& condition) {
  std::string body = condition;
  // A single group around everything: look inside it.
  auto groupEnd = [](const std::string& text, size_t open) -> size_t {
    int depth = 0;
    bool bracket = false;
    for (size_t i = open; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\\') {
        ++i;
      } else if (bracket) {
        bracket = c != ']';
      } else if (c == '[') {
        bracket = true;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return i;
      }
    }
    return std::string::npos;
  };
  if (body.rfind("(?:", 0) == 0 && groupEnd(body, 0) == body.size() - 1) {
    body = body.substr(3, body.size() - 4);
  }
  std::vector<std::string> parts;
  std::string current;
  bool bracket = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\\') {
      current += body.substr(i, 2);
      ++i;
      continue;
    }
    if (bracket) {
      bracket = c != ']';
      current += c;
      continue;
    }
    if (c == '[') {
      bracket = true;
      current += c;
      continue;
    }
    if (c == '|') {
      return {};  // an alternation at the top: no sequence to cut
    }
    if (c == '(') {
      const size_t end = groupEnd(body, i);
      if (end == std::string::npos) {
        return {};
      }
      // A group of one wide class repeated without bound: a gap.
      const std::string group = body.substr(i, end - i + 1);
      size_t next = end + 1;
      bool gap = false;
      if (group.rfind("(?:[", 0) == 0 &&
          classBytes(std::string_view(group).substr(3, group.size() - 4)) >= kWideClassBytes) {
        if (next < body.size() && body[next] == '*') {
          gap = true;
          next += 1;
        } else if (next < body.size() && body[next] == '{') {
          const size_t close = body.find('}', next);
          gap = close != std::string::npos && body[close - 1] == ',';
          next = gap ? close + 1 : next;
        }
      }
      if (gap) {
        if (!current.empty()) {
          parts.push_back(std::move(current));
        }
        current.clear();
        i = next - 1;
        continue;
      }
      current += group;
      i = end;
      continue;
    }
    current += c;
  }
  if (parts.empty()) {
    return {};
  }
  if (!current.empty()) {
    parts.push_back(std::move(current));
  }
  return parts;
}

}  // namespace

VectorscanPrefilter::VectorscanPrefilter(
    const std::vector<std::optional<AsciiPrefilterExpression>>& expressions,
    const PatternKeys& patternKeys)
    : VectorscanPrefilter(expressions.size()) {
  if (hs_valid_platform() != HS_SUCCESS || sseScanFunction() == nullptr) {
    return;
  }
  // Per pattern, a database of its conditions, each id the condition's place. Any of a
  // pattern's conditions rules texts out on its own, so one the library refuses (one too
  // long, say) is left out and the others still serve.
  std::vector<const char*> unspacedSources;
  std::vector<unsigned int> unspacedFlags;
  std::vector<unsigned int> unspacedIds;
  std::deque<std::string> compiled;  // each condition from its first anchor on
  for (size_t i = 0; i < expressions.size(); ++i) {
    if (!expressions[i]) {
      continue;
    }
    bool unspacedPossible = true;
    const size_t first = compiled.size();
    for (const std::string& condition : expressions[i]->conditions) {
      // The whole condition tells more about text without white space than its cut form.
      if (!mayMatchWithoutSpace(condition)) {
        unspacedPossible = false;
      }
      std::string cut = fromFirstAnchor(condition);
      std::string taken;
      if (cut != condition && accepted(cut, expressions[i]->flags)) {
        taken = std::move(cut);
      } else if (accepted(condition, expressions[i]->flags)) {
        taken = condition;
      } else {
        continue;
      }
      std::vector<std::string> parts = splitAtGaps(taken);
      if (!parts.empty() && std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
            return accepted(part, expressions[i]->flags);
          })) {
        compiled.insert(compiled.end(), parts.begin(), parts.end());
      } else {
        compiled.push_back(std::move(taken));
      }
    }
    // A condition with an unbounded gap keeps the engine busy from the gap's start to the
    // end of the text (or line): when the pattern has others without one, it is left out,
    // which only lets a few more texts through to the others.
    auto unbounded = [](const std::string& condition) {
      size_t open = 0;
      while ((open = condition.find("(?:[", open)) != std::string::npos) {
        const size_t close = condition.find("])", open);
        if (close == std::string::npos) {
          return false;
        }
        const size_t after = close + 2;
        const bool repeated = after < condition.size() &&
                              (condition[after] == '*' ||
                               (condition[after] == '{' &&
                                condition.find(",}", after) == condition.find('}', after) - 1));
        if (repeated && classBytes(std::string_view(condition).substr(
                            open + 3, close - open - 2)) >= kWideClassBytes) {
          return true;
        }
        open = after;
      }
      return false;
    };
    if (std::any_of(compiled.begin() + static_cast<std::ptrdiff_t>(first), compiled.end(),
                    [&](const std::string& condition) { return !unbounded(condition); })) {
      compiled.erase(std::remove_if(compiled.begin() + static_cast<std::ptrdiff_t>(first),
                                    compiled.end(), unbounded),
                     compiled.end());
    }
    std::vector<const char*> sources;
    std::vector<unsigned int> flags;
    std::vector<unsigned int> ids;
    for (size_t k = first; k < compiled.size(); ++k) {
      ids.push_back(static_cast<unsigned int>(sources.size()));
      sources.push_back(compiled[k].c_str());
      flags.push_back(expressions[i]->flags);
    }
    Database database;
    database.handle = compileVectorscanDatabase(sources, flags, ids);
    if (database.handle == nullptr) {
      continue;
    }
    // Ids are renumbered densely over the conditions the library took.
    if (sources.size() != compiled.size() - first) {
      std::vector<unsigned int> dense(sources.size());
      for (size_t k = 0; k < dense.size(); ++k) {
        dense[k] = static_cast<unsigned int>(k);
      }
      database.release();
      database.handle = compileVectorscanDatabase(sources, flags, dense);
      if (database.handle == nullptr || sources.size() != dense.size()) {
        database.release();
        continue;
      }
    }
    database.owner.assign(sources.size(), i);
    own.push_back(std::move(database));
    if (unspacedPossible) {
      for (const char* condition : sources) {
        unspacedIds.push_back(static_cast<unsigned int>(unspaced.owner.size()));
        unspacedSources.push_back(condition);
        unspacedFlags.push_back(expressions[i]->flags);
        unspaced.owner.push_back(i);
      }
    }
  }
  if (own.empty()) {
    return;
  }
  // The same conditions again, of the patterns that could match text without white space.
  const size_t wanted = unspacedSources.size();
  unspaced.handle = unspacedSources.empty()
                        ? nullptr
                        : compileVectorscanDatabase(unspacedSources, unspacedFlags, unspacedIds);
  if (unspacedSources.size() != wanted) {
    // Something was refused here that a pattern's own database took: do without this one
    // (its owners stay, so that nothing is ruled out for want of it).
    unspaced.release();
  }

  // The key search: every word of every key of a covered pattern, caseless, once. A list
  // without items is never found: its pattern cannot match ASCII text.
  std::vector<uint8_t> owned(expressions.size(), 0);
  for (const Database& database : own) {
    owned[database.owner[0]] = 1;
  }
  std::map<std::string, uint32_t> wordIds;
  for (size_t i = 0; i < expressions.size(); ++i) {
    keyListStart[i] = static_cast<uint32_t>(listItemStart.size() - 1);
    if (owned[i] == 0 || i >= patternKeys.size()) {
      continue;
    }
    for (const std::vector<std::string>& list : patternKeys[i]) {
      for (const std::string& item : list) {
        size_t start = 0;
        while (start < item.size()) {
          size_t end = std::min(item.find(' ', start), item.size());
          if (end > start) {
            auto [it, added] = wordIds.emplace(item.substr(start, end - start),
                                               static_cast<uint32_t>(wordIds.size()));
            itemWords.push_back(it->second);
          }
          start = end + 1;
        }
        itemWordStart.push_back(static_cast<uint32_t>(itemWords.size()));
      }
      listItemStart.push_back(static_cast<uint32_t>(itemWordStart.size() - 1));
    }
  }
  keyListStart[expressions.size()] = static_cast<uint32_t>(listItemStart.size() - 1);
  std::deque<std::string> keySources;
  std::vector<const char*> sources;
  std::vector<unsigned int> flags;
  std::vector<unsigned int> ids;
  for (const auto& [word, id] : wordIds) {
    keySources.push_back(keyExpression(word));
    sources.push_back(keySources.back().c_str());
    flags.push_back(HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH);
    ids.push_back(id);
  }
  wordCount = static_cast<uint32_t>(wordIds.size());
  const size_t keyCount = sources.size();
  keys.handle = sources.empty() ? nullptr : compileVectorscanDatabase(sources, flags, ids);
  if (keyCount != 0 && (keys.handle == nullptr || sources.size() != keyCount)) {
    // A word refused: no pattern is ruled out by keys.
    keys.release();
    clearKeys();
  }
  adopt();
}

void VectorscanPrefilter::clearKeys() {
  std::fill(keyListStart.begin(), keyListStart.end(), 0);
  listItemStart.assign(1, 0);
  itemWordStart.assign(1, 0);
  itemWords.clear();
  wordCount = 0;
}

void VectorscanPrefilter::releaseAll() {
  keys.release();
  unspaced.release();
  for (Database& database : own) {
    database.release();
  }
  own.clear();
  keys = Database();
  unspaced = Database();
  clearKeys();
}

void VectorscanPrefilter::adopt() {
  bool ok = !own.empty();
  size_t previous = 0;
  for (size_t k = 0; k < own.size() && ok; ++k) {
    const Database& database = own[k];
    // One database per pattern, in order, every id owned by it.
    ok = database.handle != nullptr && !database.owner.empty() &&
         database.owner[0] < covered.size() && (k == 0 || database.owner[0] > previous) &&
         std::all_of(database.owner.begin(), database.owner.end(),
                     [&](size_t pattern) { return pattern == database.owner[0]; }) &&
         hs_alloc_scratch(database.handle, &prototype) == HS_SUCCESS;
    previous = ok ? database.owner[0] : 0;
  }
  // Every range ascends and stays inside what it indexes; without a key database there are
  // no keys.
  auto ascends = [](const std::vector<uint32_t>& starts, size_t end) {
    if (starts.empty() || starts.front() != 0 || starts.back() != end) {
      return false;
    }
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
      if (starts[i] > starts[i + 1]) {
        return false;
      }
    }
    return true;
  };
  ok = ok && keyListStart.front() == 0 && ascends(keyListStart, listItemStart.size() - 1) &&
       ascends(listItemStart, itemWordStart.size() - 1) &&
       ascends(itemWordStart, itemWords.size()) &&
       std::all_of(itemWords.begin(), itemWords.end(),
                   [&](uint32_t word) { return word < wordCount; }) &&
       (keys.handle != nullptr || (keyListStart.back() == 0 && wordCount == 0));
  if (ok && keys.handle != nullptr) {
    ok = hs_alloc_scratch(keys.handle, &prototype) == HS_SUCCESS;
  }
  if (ok && unspaced.handle != nullptr) {
    ok = hs_alloc_scratch(unspaced.handle, &prototype) == HS_SUCCESS;
  }
  if (!ok) {
    hs_free_scratch(prototype);
    prototype = nullptr;
    releaseAll();
    return;
  }
  for (const Database& database : own) {
    covered[database.owner[0]] = 1;
  }
  // Without a database for text without white space (none built, or no pattern could
  // match such text), the patterns it would hold are known from what it leaves out.
  std::vector<uint8_t> inUnspaced(covered.size(), 0);
  for (size_t pattern : unspaced.owner) {
    if (pattern < inUnspaced.size()) {
      inUnspaced[pattern] = 1;
    }
  }
  const bool unspacedUsable = unspaced.handle != nullptr || unspaced.owner.empty();
  for (size_t i = 0; i < covered.size(); ++i) {
    unspacedRuledOut[i] = unspacedUsable && covered[i] != 0 && inUnspaced[i] == 0 ? 1 : 0;
  }
}

std::unique_ptr<VectorscanPrefilter> VectorscanPrefilter::deserialize(
    const StoredVectorscanPrefilter& stored, size_t patternCount) {
  std::unique_ptr<VectorscanPrefilter> result(new VectorscanPrefilter(patternCount));
  if (!stored.owners.empty()) {
    return nullptr;
  }
  if (stored.database.empty()) {
    // No database was built.
    return stored.unspacedDatabase.empty() && stored.unspacedOwners.empty() ? std::move(result)
                                                                            : nullptr;
  }
  if (hs_valid_platform() != HS_SUCCESS || sseScanFunction() == nullptr) {
    return nullptr;
  }
  // Into memory of their own rather than Vectorscan's heap (see LargeBlock), all in one
  // block: filling it then costs a few huge-page faults instead of one for every 4 KiB page
  // of each database. A loaded database is only a little larger than its stored bytes; one
  // that does not fit anyway gets a block of its own.
  std::shared_ptr<LargeBlock> block;
  size_t used = 0;
  auto load = [&](std::string_view bytes, Database& database) {
    if (bytes.empty()) {
      return true;
    }
    size_t size = 0;
    if (hs_serialized_database_size(bytes.data(), bytes.size(), &size) != HS_SUCCESS) {
      return false;
    }
    constexpr size_t kAlignment = 64;
    used = (used + kAlignment - 1) / kAlignment * kAlignment;
    std::shared_ptr<LargeBlock> memory = block;
    std::byte* at = nullptr;
    if (block != nullptr && block->data() != nullptr && used <= block->size() &&
        block->size() - used >= size) {
      at = block->data() + used;
      used += size;
    } else {
      memory = std::make_shared<LargeBlock>(size);
      at = memory->data();
    }
    auto* handle = reinterpret_cast<hs_database*>(at);
    if (handle == nullptr ||
        hs_deserialize_database_at(bytes.data(), bytes.size(), handle) != HS_SUCCESS) {
      return false;
    }
    database.handle = handle;
    database.memory = std::move(memory);
    return true;
  };
  auto unpack = [&]() {
    std::string_view rest = stored.database;
    PackHeader header{};
    if (rest.size() < sizeof header) {
      return false;
    }
    std::memcpy(&header, rest.data(), sizeof header);
    rest.remove_prefix(sizeof header);
    if (std::memcmp(header.magic, kPackMagic, sizeof kPackMagic) != 0 ||
        header.patterns != patternCount || header.owns == 0 || header.owns > patternCount) {
      return false;
    }
    constexpr size_t kSlackPerDatabase = 256;
    block = std::make_shared<LargeBlock>(stored.database.size() + stored.unspacedDatabase.size() +
                                         (size_t{header.owns} + 2) * kSlackPerDatabase);
    auto table = [&](std::vector<uint32_t>& values, uint64_t count) {
      if (count > rest.size() / sizeof(uint32_t)) {
        return false;
      }
      values.resize(static_cast<size_t>(count));
      std::memcpy(values.data(), rest.data(), values.size() * sizeof(uint32_t));
      rest.remove_prefix(values.size() * sizeof(uint32_t));
      return true;
    };
    result->wordCount = header.words;
    if (!table(result->keyListStart, uint64_t{patternCount} + 1) ||
        !table(result->listItemStart, uint64_t{header.lists} + 1) ||
        !table(result->itemWordStart, uint64_t{header.items} + 1) ||
        !table(result->itemWords, header.itemWords)) {
      return false;
    }
    if (header.keyBytes > rest.size() ||
        !load(rest.substr(0, static_cast<size_t>(header.keyBytes)), result->keys)) {
      return false;
    }
    rest.remove_prefix(static_cast<size_t>(header.keyBytes));
    for (uint32_t k = 0; k < header.owns; ++k) {
      OwnHeader own{};
      if (rest.size() < sizeof own) {
        return false;
      }
      std::memcpy(&own, rest.data(), sizeof own);
      rest.remove_prefix(sizeof own);
      if (own.pattern >= patternCount || own.conditions == 0 || own.bytes == 0 ||
          own.bytes > rest.size()) {
        return false;
      }
      Database& database = result->own.emplace_back();
      database.owner.assign(own.conditions, own.pattern);
      if (!load(rest.substr(0, static_cast<size_t>(own.bytes)), database) ||
          database.handle == nullptr) {
        return false;
      }
      rest.remove_prefix(static_cast<size_t>(own.bytes));
    }
    for (uint32_t pattern : stored.unspacedOwners) {
      if (pattern != UINT32_MAX && pattern >= patternCount) {
        return false;
      }
      result->unspaced.owner.push_back(pattern == UINT32_MAX ? SIZE_MAX : pattern);
    }
    return rest.empty() && load(stored.unspacedDatabase, result->unspaced);
  };
  if (!unpack()) {
    result->releaseAll();
    return nullptr;
  }
  result->adopt();
  if (result->own.empty()) {
    return nullptr;
  }
  return result;
}

bool VectorscanPrefilter::serialize(StoredVectorscanPrefilter& stored) const {
  stored = StoredVectorscanPrefilter();
  auto strings = std::make_shared<std::pair<std::string, std::string>>();
  auto save = [](const Database& database, std::string& bytes) {
    if (database.handle == nullptr) {
      return true;
    }
    char* serialized = nullptr;
    size_t length = 0;
    if (hs_serialize_database(database.handle, &serialized, &length) != HS_SUCCESS) {
      return false;
    }
    bytes.assign(serialized, length);
    std::free(serialized);
    return true;
  };
  if (own.empty()) {
    return true;
  }
  std::string keyBytes;
  if (!save(keys, keyBytes) || !save(unspaced, strings->second)) {
    return false;
  }
  for (size_t pattern : unspaced.owner) {
    stored.unspacedOwners.push_back(pattern == SIZE_MAX ? UINT32_MAX
                                                        : static_cast<uint32_t>(pattern));
  }
  PackHeader header{};
  std::memcpy(header.magic, kPackMagic, sizeof kPackMagic);
  header.patterns = static_cast<uint32_t>(covered.size());
  header.owns = static_cast<uint32_t>(own.size());
  header.words = wordCount;
  header.lists = static_cast<uint32_t>(listItemStart.size() - 1);
  header.items = static_cast<uint32_t>(itemWordStart.size() - 1);
  header.itemWords = static_cast<uint32_t>(itemWords.size());
  header.keyBytes = keyBytes.size();
  std::string& packed = strings->first;
  packed.assign(reinterpret_cast<const char*>(&header), sizeof header);
  for (const std::vector<uint32_t>* values :
       {&keyListStart, &listItemStart, &itemWordStart, &itemWords}) {
    packed.append(reinterpret_cast<const char*>(values->data()), values->size() * sizeof(uint32_t));
  }
  packed += keyBytes;
  for (const Database& database : own) {
    std::string bytes;
    if (!save(database, bytes)) {
      return false;
    }
    OwnHeader ownHeader{};
    ownHeader.pattern = static_cast<uint32_t>(database.owner[0]);
    ownHeader.conditions = static_cast<uint32_t>(database.owner.size());
    ownHeader.bytes = bytes.size();
    packed.append(reinterpret_cast<const char*>(&ownHeader), sizeof ownHeader);
    packed += bytes;
  }
  stored.database = strings->first;
  stored.unspacedDatabase = strings->second;
  stored.bytes = std::move(strings);
  return true;
}

void VectorscanPrefilter::Database::release() {
  if (memory == nullptr) {
    hs_free_database(handle);
  }
  handle = nullptr;
  memory.reset();
}

VectorscanPrefilter::~VectorscanPrefilter() {
  for (hs_scratch* scratch : pool) {
    hs_free_scratch(scratch);
  }
  hs_free_scratch(prototype);
  releaseAll();
}

hs_scratch* VectorscanPrefilter::takeScratch() const {
  std::lock_guard<std::mutex> guard(poolLock);
  if (!pool.empty()) {
    hs_scratch* scratch = pool.back();
    pool.pop_back();
    return scratch;
  }
  hs_scratch* scratch = nullptr;
  if (hs_clone_scratch(prototype, &scratch) != HS_SUCCESS) {
    return nullptr;
  }
  return scratch;
}

void VectorscanPrefilter::returnScratch(hs_scratch* scratch) const {
  std::lock_guard<std::mutex> guard(poolLock);
  pool.push_back(scratch);
}

bool VectorscanPrefilter::scan(std::string_view text, std::vector<uint8_t>& mayMatch,
                               std::optional<size_t> only) const {
  mayMatch.assign(covered.size(), 0);
  if (own.empty() || text.size() > UINT32_MAX) {
    return false;
  }
  // A pattern that cannot match text without white space is ruled out of such a text
  // without a look; the others are scanned for in the smaller database.
  const bool unspacedText =
      std::find(unspacedRuledOut.begin(), unspacedRuledOut.end(), 1) != unspacedRuledOut.end() &&
      !hasAsciiSpace(text);
  if (unspacedText && unspaced.handle != nullptr) {
    if (!scanWith(unspaced, text, mayMatch)) {
      return false;
    }
    for (size_t i = 0; i < mayMatch.size(); ++i) {
      if (unspacedRuledOut[i] != 0 || (only && *only != i)) {
        mayMatch[i] = 0;
      }
    }
    return true;
  }
  hs_scratch* scratch = takeScratch();
  if (scratch == nullptr) {
    return false;
  }
  std::vector<uint8_t> found;
  bool ok = findKeys(text, scratch, found);
  // Each pattern whose every key list was found is scanned for in its own database, which
  // stops as soon as all its conditions have matched.
  struct Progress {
    std::vector<uint8_t> met;
    size_t left = 0;
  } progress;
  auto onMatch = [](unsigned int id, unsigned long long, unsigned long long, unsigned int,
                    void* context) -> int {
    auto& state = *static_cast<Progress*>(context);
    if (state.met[id] == 0) {
      state.met[id] = 1;
      --state.left;
    }
    return state.left == 0 ? 1 : 0;
  };
  for (size_t k = 0; k < own.size() && ok; ++k) {
    const Database& database = own[k];
    const size_t pattern = database.owner[0];
    if ((unspacedText && unspacedRuledOut[pattern] != 0) || (only && *only != pattern)) {
      continue;
    }
    if (!keyed(pattern, found)) {
      continue;
    }
    progress.met.assign(database.owner.size(), 0);
    progress.left = database.owner.size();
    const hs_error_t status =
        sseScanFunction()(database.handle, text.data(), static_cast<unsigned int>(text.size()), 0,
                          scratch, onMatch, &progress);
    ok = status == HS_SUCCESS || status == HS_SCAN_TERMINATED;
    mayMatch[pattern] = progress.left == 0 ? 1 : 0;
  }
  returnScratch(scratch);
  return ok;
}

bool VectorscanPrefilter::keyed(size_t pattern, const std::vector<uint8_t>& found) const {
  for (uint32_t list = keyListStart[pattern]; list < keyListStart[pattern + 1]; ++list) {
    bool any = false;
    for (uint32_t item = listItemStart[list]; item < listItemStart[list + 1] && !any; ++item) {
      any = true;
      for (uint32_t k = itemWordStart[item]; k < itemWordStart[item + 1] && any; ++k) {
        any = found[itemWords[k]] != 0;
      }
    }
    if (!any) {
      return false;
    }
  }
  return true;
}

bool VectorscanPrefilter::findKeys(std::string_view text, hs_scratch* scratch,
                                   std::vector<uint8_t>& found) const {
  found.assign(wordCount, 0);
  if (keys.handle == nullptr) {
    return true;
  }
  auto onMatch = [](unsigned int id, unsigned long long, unsigned long long, unsigned int,
                    void* context) -> int {
    (*static_cast<std::vector<uint8_t>*>(context))[id] = 1;
    return 0;
  };
  return sseScanFunction()(keys.handle, text.data(), static_cast<unsigned int>(text.size()), 0,
                           scratch, onMatch, &found) == HS_SUCCESS;
}

bool VectorscanPrefilter::scanWith(const Database& database, std::string_view text,
                                   std::vector<uint8_t>& mayMatch) const {
  hs_scratch* scratch = takeScratch();
  if (scratch == nullptr) {
    return false;
  }
  std::vector<uint8_t> met(database.owner.size(), 0);
  auto onMatch = [](unsigned int id, unsigned long long, unsigned long long, unsigned int,
                    void* context) -> int {
    (*static_cast<std::vector<uint8_t>*>(context))[id] = 1;
    return 0;
  };
  hs_error_t status =
      sseScanFunction()(database.handle, text.data(), static_cast<unsigned int>(text.size()), 0,
                        scratch, onMatch, &met);
  returnScratch(scratch);
  if (status != HS_SUCCESS) {
    return false;
  }
  // A pattern may match when every one of its conditions in this database was met.
  std::copy(covered.begin(), covered.end(), mayMatch.begin());
  for (size_t id = 0; id < database.owner.size(); ++id) {
    if (met[id] == 0 && database.owner[id] != SIZE_MAX) {
      mayMatch[database.owner[id]] = 0;
    }
  }
  return true;
}

}  // namespace kestrune
