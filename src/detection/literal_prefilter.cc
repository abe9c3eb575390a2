#include "detection/literal_prefilter.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>

#include "detection/regex_source_reader.h"

namespace kestrune {
namespace {

// A literal's selectivity, roughly: ASCII letters, digits and spaces count 1 each, other ASCII
// characters 2 and anything else 3. Clauses need every literal to weigh at least this much;
// lighter ones occur in almost every text and would only cost time.
constexpr int32_t kMinimumWeight = 3;
constexpr size_t kMaximumClauses = 4;
constexpr size_t kMaximumAlternatives = 1024;
// Beyond this weight a literal is rare enough; clauses are then told apart by size.
constexpr int32_t kSaturatedWeight = 12;

using Clause = std::vector<icu::UnicodeString>;

int32_t weight(const icu::UnicodeString& literal) {
  int32_t total = 0;
  for (int32_t i = 0; i < literal.length(); ++i) {
    char16_t unit = literal.charAt(i);
    if (unit >= 0x80) {
      total += 3;
    } else if (u_isalnum(unit) || unit == ' ') {
      total += 1;
    } else {
      total += 2;
    }
  }
  return total;
}

// Literals that occur in nearly every chat request body rarely rule a pattern out, so
// clauses without them are preferred: the JSON keys and values of the common APIs on their
// own, and the most frequent English words alone or in phrases made only of them. This only
// decides which clauses are kept, never whether one is needed.
bool isUbiquitous(const icu::UnicodeString& literal) {
  static const char16_t* const kApiWords[] = {
      u"content", u"message", u"messages",    u"role",        u"user", u"assistant",
      u"system",  u"model",   u"text",        u"type",        u"name", u"tool",
      u"tools",   u"prompt",  u"instruction", u"instructions"};
  static const char16_t* const kCommonWords[] = {
      u"the",  u"a",    u"an",    u"and",   u"or",   u"to",   u"of",      u"in",   u"on",
      u"at",   u"as",   u"by",    u"for",   u"from", u"with", u"without", u"into", u"about",
      u"is",   u"are",  u"was",   u"be",    u"it",   u"if",   u"you",     u"your", u"we",
      u"this", u"that", u"these", u"those", u"what", u"will", u"have",    u"has",  u"not",
      u"no",   u"all",  u"any",   u"here",  u"new",  u"now",  u"can",     u"do"};
  auto listed = [](const icu::UnicodeString& word, const auto& list) {
    for (const char16_t* candidate : list) {
      if (word == icu::UnicodeString(candidate)) {
        return true;
      }
    }
    return false;
  };
  icu::UnicodeString folded(literal);
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  folded.trim();
  if (listed(folded, kApiWords)) {
    return true;
  }
  int32_t start = 0;
  bool sawWord = false;
  while (start <= folded.length()) {
    int32_t end = folded.indexOf(u' ', start);
    if (end < 0) {
      end = folded.length();
    }
    if (end > start) {
      if (!listed(icu::UnicodeString(folded, start, end - start), kCommonWords)) {
        return false;
      }
      sawWord = true;
    }
    start = end + 1;
  }
  return sawWord;
}

// A clause's worth: unusable (a literal too light) below ubiquitous below the rest, which
// rank by their lightest literal.
int32_t score(const Clause& clause) {
  if (clause.empty()) {
    return -1;
  }
  int32_t worst = INT32_MAX;
  for (const icu::UnicodeString& literal : clause) {
    int32_t heft = weight(literal);
    int32_t value =
        heft < kMinimumWeight ? -1 : (isUbiquitous(literal) ? 0 : std::min(heft, kSaturatedWeight));
    worst = std::min(worst, value);
  }
  return worst;
}

// Better clauses score higher, then have fewer alternatives.
bool better(const Clause& a, const Clause& b) {
  int32_t left = score(a);
  int32_t right = score(b);
  if (left != right) {
    return left > right;
  }
  return a.size() < b.size();
}

void keepBest(std::vector<Clause>& clauses) {
  for (Clause& clause : clauses) {
    std::sort(clause.begin(), clause.end());
    clause.erase(std::unique(clause.begin(), clause.end()), clause.end());
  }
  std::stable_sort(clauses.begin(), clauses.end(), better);
  clauses.erase(std::unique(clauses.begin(), clauses.end()), clauses.end());
  // A clause is implied by another whose every literal contains one of its literals; the
  // implied one adds nothing.
  auto implies = [](const Clause& stronger, const Clause& weaker) {
    for (const icu::UnicodeString& literal : stronger) {
      bool covered = false;
      for (const icu::UnicodeString& part : weaker) {
        covered = covered || literal.indexOf(part) >= 0;
      }
      if (!covered) {
        return false;
      }
    }
    return true;
  };
  std::vector<bool> redundant(clauses.size(), false);
  for (size_t i = 0; i < clauses.size(); ++i) {
    for (size_t j = 0; j < clauses.size() && !redundant[i]; ++j) {
      redundant[i] =
          j != i && implies(clauses[j], clauses[i]) && (!implies(clauses[i], clauses[j]) || j < i);
    }
  }
  std::vector<Clause> kept;
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (!redundant[i]) {
      kept.push_back(std::move(clauses[i]));
    }
  }
  clauses = std::move(kept);
  if (clauses.size() > kMaximumClauses) {
    clauses.resize(kMaximumClauses);
  }
}

// A recursive-descent reader of ICU regular-expression syntax that only tracks which literal
// strings an expression needs. For each subexpression it knows the clauses it needs and,
// when small and finite, the exact set of strings it can match (whitespace runs written as
// one space, the form the text is brought into before the search). It gives up (returns
// false) on every construct whose extent or meaning it does not know exactly; the caller then
// drops the whole requirement.
class RequirementParser : private RegexSourceReader {
 public:
  explicit RequirementParser(const icu::UnicodeString& source) : RegexSourceReader(source) {}

  bool parse(std::vector<Clause>& clauses) {
    Info info;
    if (!alternation(info) || !atEnd()) {
      return false;
    }
    clauses = std::move(info.clauses);
    return true;
  }

 private:
  struct Info {
    bool exact = false;  // `strings` lists every string it can match
    std::vector<icu::UnicodeString> strings;
    std::vector<Clause> clauses;  // needed in any text it matches
  };
  enum class Kind { kExact, kSpace, kZeroWidth, kLookahead, kOther };
  struct Atom {
    Kind kind = Kind::kOther;
    Info info;
  };

  static constexpr size_t kMaximumStrings = 256;

  static Info exactly(const icu::UnicodeString& string) {
    Info info;
    info.exact = true;
    info.strings.push_back(string);
    return info;
  }

  bool alternation(Info& out) {
    std::vector<Info> branches(1);
    if (!concatenation(branches.back())) {
      return false;
    }
    while (accept('|')) {
      branches.emplace_back();
      if (!concatenation(branches.back())) {
        return false;
      }
    }
    if (branches.size() == 1) {
      out = std::move(branches.front());
      return true;
    }
    out = Info();
    out.exact = true;
    for (const Info& branch : branches) {
      out.exact = out.exact && branch.exact;
      if (out.exact) {
        out.strings.insert(out.strings.end(), branch.strings.begin(), branch.strings.end());
      }
    }
    if (out.strings.size() > kMaximumStrings) {
      out.exact = false;
    }
    if (!out.exact) {
      out.strings.clear();
    }
    // Some branch matches, so for each k the union of every branch's k-th best clause (its
    // last one when it has fewer) is needed.
    size_t rounds = 0;
    for (Info& branch : branches) {
      if (branch.clauses.empty()) {
        return true;
      }
      keepBest(branch.clauses);
      rounds = std::max(rounds, branch.clauses.size());
    }
    for (size_t k = 0; k < rounds; ++k) {
      Clause merged;
      for (const Info& branch : branches) {
        const Clause& chosen = branch.clauses[std::min(k, branch.clauses.size() - 1)];
        merged.insert(merged.end(), chosen.begin(), chosen.end());
      }
      std::sort(merged.begin(), merged.end());
      merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
      if (merged.size() <= kMaximumAlternatives) {
        out.clauses.push_back(std::move(merged));
      }
    }
    keepBest(out.clauses);
    return true;
  }

  bool concatenation(Info& out) {
    out = Info();
    std::vector<icu::UnicodeString> product(1);  // strings of the current exact stretch
    bool allExact = true;
    auto flush = [&] {
      if (!(product.size() == 1 && product.front().isEmpty())) {
        out.clauses.push_back(product);
      }
      product.assign(1, icu::UnicodeString());
    };
    while (!atEnd() && peek() != '|' && peek() != ')') {
      Atom item;
      if (!atom(item)) {
        return false;
      }
      bool quantified = false;
      int64_t minimum = 1;
      int64_t maximum = 1;
      if (!quantifier(quantified, minimum, maximum)) {
        return false;
      }
      if (item.kind == Kind::kZeroWidth) {
        continue;  // consumes nothing: the stretch goes on
      }
      if (item.kind == Kind::kLookahead) {
        // Its text must be present, but it consumes nothing here.
        for (Clause& clause : item.info.clauses) {
          out.clauses.push_back(std::move(clause));
        }
        if (item.info.exact) {
          out.clauses.push_back(item.info.strings);
        }
        continue;
      }
      Info element;
      if (quantified && minimum == 0 && maximum == 1 && item.kind == Kind::kSpace) {
        element = exactly(u" ");
        element.strings.push_back(icu::UnicodeString());
      } else if (quantified && minimum == 0 && maximum == 1 && item.info.exact) {
        // Present once or not at all: both spellings are exact.
        element.exact = true;
        element.strings = std::move(item.info.strings);
        element.strings.push_back(icu::UnicodeString());
      } else if (quantified && minimum == 0) {
        // Optional: nothing is needed.
      } else if (item.kind == Kind::kSpace) {
        element = exactly(u" ");  // a run of white space, however long
      } else if (quantified) {
        element.clauses = std::move(item.info.clauses);
        if (item.info.exact) {
          element.clauses.push_back(item.info.strings);
        }
      } else {
        element = std::move(item.info);
      }
      if (element.exact) {
        std::vector<icu::UnicodeString> joined;
        for (const icu::UnicodeString& left : product) {
          for (const icu::UnicodeString& right : element.strings) {
            joined.push_back(left + right);
          }
        }
        if (joined.size() <= kMaximumStrings) {
          product = std::move(joined);
        } else {
          allExact = false;
          flush();
          product = element.strings;
        }
        for (Clause& clause : element.clauses) {
          out.clauses.push_back(std::move(clause));
        }
        continue;
      }
      allExact = false;
      flush();
      for (Clause& clause : element.clauses) {
        out.clauses.push_back(std::move(clause));
      }
    }
    if (allExact) {
      out.exact = true;
      out.strings = product;
    }
    flush();
    keepBest(out.clauses);
    return true;
  }

  // Reads an optional quantifier; `maximum` is -1 when unbounded.
  bool quantifier(bool& quantified, int64_t& minimum, int64_t& maximum) {
    UChar32 c = peek();
    if (c == '*') {
      minimum = 0;
      maximum = -1;
    } else if (c == '?') {
      minimum = 0;
      maximum = 1;
    } else if (c == '+') {
      minimum = 1;
      maximum = -1;
    } else if (c == '{') {
      advance();
      if (!digits(minimum)) {
        return false;
      }
      maximum = minimum;
      if (accept(',')) {
        maximum = -1;
        if (peek() != '}' && !digits(maximum)) {
          return false;
        }
      }
      if (peek() != '}') {
        return false;
      }
    } else {
      return true;
    }
    advance();
    quantified = true;
    if (peek() == '?' || peek() == '+') {
      advance();  // lazy or possessive
    }
    return true;
  }

  bool atom(Atom& item) {
    UChar32 c = peek();
    switch (c) {
      case '(':
        return group(item);
      case '[':
        item.kind = Kind::kOther;
        return skipSet();
      case '.':
        advance();
        item.kind = Kind::kOther;
        return true;
      case '^':
      case '$':
        advance();
        item.kind = Kind::kZeroWidth;
        return true;
      case '\\':
        return escape(item);
      case '*':
      case '+':
      case '?':
      case '{':
      case '}':
      case ']':
        return false;
      default:
        advance();
        item.kind = Kind::kExact;
        item.info = exactly(icu::UnicodeString(c));
        return true;
    }
  }

  bool group(Atom& item) {
    advance();  // (
    // A positive look-around's text must be present too; a negative one's must not be
    // required. Neither consumes anything.
    bool lookaround = false;
    bool negative = false;
    if (accept('?')) {
      UChar32 c = peek();
      if (c == ':' || c == '>') {
        advance();
      } else if (c == '=' || c == '!') {
        advance();
        lookaround = true;
        negative = c == '!';
      } else if (c == '<') {
        advance();
        if (accept('=')) {
          lookaround = true;
        } else if (accept('!')) {
          lookaround = true;
          negative = true;
        } else {
          while (!atEnd() && u_isalnum(peek())) {
            advance();  // a capture group's name
          }
          if (!accept('>')) {
            return false;
          }
        }
      } else if (c == '#') {
        while (!atEnd() && peek() != ')') {
          advance();
        }
        if (!accept(')')) {
          return false;
        }
        item.kind = Kind::kZeroWidth;
        return true;
      } else {
        // Option settings: (?ismwx-ismwx) or (?ismwx-ismwx: ...). Free-spacing mode changes
        // how everything after it reads, so it is not followed.
        auto isOption = [](UChar32 o) {
          return o == 'i' || o == 's' || o == 'm' || o == 'w' || o == 'x' || o == '-';
        };
        while (isOption(peek())) {
          if (peek() == 'x') {
            return false;
          }
          advance();
        }
        if (accept(')')) {
          item.kind = Kind::kZeroWidth;
          return true;
        }
        if (!accept(':')) {
          return false;
        }
      }
    }
    Info inner;
    if (!alternation(inner)) {
      return false;
    }
    if (!accept(')')) {
      return false;
    }
    if (negative) {
      item.kind = Kind::kZeroWidth;
    } else if (lookaround) {
      item.kind = Kind::kLookahead;
      item.info = std::move(inner);
    } else {
      item.kind = inner.exact ? Kind::kExact : Kind::kOther;
      item.info = std::move(inner);
    }
    return true;
  }

  // Skips a character class without nested classes or set operators. "[:name:]" property
  // expressions are not followed.
  bool skipSet() {
    advance();  // [
    if (peek() == ':') {
      int32_t close = text.indexOf(u']', pos);
      int32_t posixEnd = text.indexOf(u":]", 2, pos);
      if (posixEnd >= 0 && (close < 0 || posixEnd + 1 <= close)) {
        return false;
      }
    }
    accept('^');
    if (peek() == ']') {
      return false;
    }
    while (!atEnd()) {
      UChar32 c = peek();
      if (c == ']') {
        advance();
        return true;
      }
      if (c == '[') {
        return false;
      }
      if ((c == '&' || c == '-') && pos + 1 < text.length() && text.charAt(pos + 1) == c) {
        return false;
      }
      if (c == '\\') {
        Atom ignored;
        if (!escape(ignored)) {
          return false;
        }
        continue;
      }
      advance();
    }
    return false;
  }

  bool skipBraced(UChar32 open, UChar32 close) {
    if (!accept(open)) {
      return false;
    }
    while (!atEnd() && peek() != close) {
      advance();
    }
    return accept(close);
  }

  bool escape(Atom& item) {
    advance();  // backslash
    if (atEnd()) {
      return false;
    }
    UChar32 literal = U_SENTINEL;
    switch (characterEscape(literal)) {
      case Escape::kCharacter:
        item.kind = Kind::kExact;
        item.info = exactly(icu::UnicodeString(literal));
        return true;
      case Escape::kMalformed:
        return false;
      case Escape::kOther:
        break;
    }
    UChar32 c = peek();
    switch (c) {
      case 's':
        advance();
        item.kind = Kind::kSpace;
        return true;
      case 'd':
      case 'D':
      case 'S':
      case 'w':
      case 'W':
      case 'h':
      case 'H':
      case 'v':
      case 'V':
      case 'R':
      case 'X':
        advance();
        item.kind = Kind::kOther;
        return true;
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'Z':
      case 'G':
        advance();
        item.kind = Kind::kZeroWidth;
        return true;
      case 'p':
      case 'P':
      case 'N':
        advance();
        item.kind = Kind::kOther;
        return skipBraced('{', '}');
      case 'k':
        advance();
        item.kind = Kind::kOther;
        return skipBraced('<', '>');
      default:
        // Octal, back references, quoting (\Q...\E), control characters and unknown letters
        // are not followed; an escaped symbol stands for itself.
        if (c < 0x80 && u_isalnum(c)) {
          return false;
        }
        literal = c;
        break;
    }
    advance();
    item.kind = Kind::kExact;
    item.info = exactly(icu::UnicodeString(literal));
    return true;
  }
};

}  // namespace

LiteralRequirement requiredLiterals(const icu::UnicodeString& source, uint32_t flags) {
  LiteralRequirement requirement;
  if ((flags & (UREGEX_COMMENTS | UREGEX_LITERAL)) != 0) {
    return requirement;
  }
  std::vector<Clause> clauses;
  RequirementParser parser(source);
  if (!parser.parse(clauses)) {
    return requirement;
  }
  for (Clause& clause : clauses) {
    bool usable = !clause.empty();
    for (icu::UnicodeString& literal : clause) {
      literal = foldForPrefilter(literal);
      usable = usable && weight(literal) >= kMinimumWeight;
    }
    if (usable) {
      requirement.clauses.push_back(std::move(clause));
    }
  }
  keepBest(requirement.clauses);
  return requirement;
}

icu::UnicodeString foldForPrefilter(const icu::UnicodeString& text) {
  const char16_t* units = text.getBuffer();
  const int32_t length = text.length();
  bool ascii = true;
  for (int32_t i = 0; i < length && ascii; ++i) {
    ascii = units[i] < 0x80;
  }
  icu::UnicodeString folded;
  if (!ascii) {
    folded = text;
    folded.foldCase(U_FOLD_CASE_DEFAULT);
  }
  const char16_t* from = ascii ? units : folded.getBuffer();
  const int32_t count = ascii ? length : folded.length();
  // Each run of white space becomes one space. u_isUWhiteSpace covers everything the
  // engine's \s matches ([\t\n\f\r\p{Z}]) and a little more.
  icu::UnicodeString result;
  char16_t* out = result.getBuffer(count);
  int32_t written = 0;
  bool inSpace = false;
  for (int32_t i = 0; i < count; ++i) {
    char16_t unit = from[i];
    bool space = unit < 0x80 ? (unit == ' ' || (unit >= 0x09 && unit <= 0x0D))
                             : (!U16_IS_SURROGATE(unit) && u_isUWhiteSpace(unit));
    if (space) {
      if (!inSpace) {
        out[written++] = u' ';
      }
      inSpace = true;
      continue;
    }
    inSpace = false;
    out[written++] =
        (ascii && unit >= 'A' && unit <= 'Z') ? static_cast<char16_t>(unit + 32) : unit;
  }
  result.releaseBuffer(written);
  return result;
}

LiteralSet::LiteralSet(const std::vector<icu::UnicodeString>& literals) {
  // Built in vectors, then copied into the block the set keeps.
  struct {
    std::vector<char16_t> unitInto;
    std::vector<int32_t> firstChild, fail, outputBegin, outputs, outputLink;
    std::vector<uint8_t> hasOutput;
    std::vector<int32_t> asciiRow, asciiNext;
  } built;
  table.literalCount = static_cast<uint32_t>(literals.size());
  // With the literals sorted, the literals below a state form a consecutive range that shares
  // the state's prefix, and its children split that range by the next unit in ascending
  // order. Walking the ranges breadth first numbers the states in that order directly.
  std::vector<int32_t> sorted(literals.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    sorted[i] = static_cast<int32_t>(i);
  }
  std::sort(sorted.begin(), sorted.end(), [&](int32_t a, int32_t b) {
    return literals[static_cast<size_t>(a)].compare(literals[static_cast<size_t>(b)]) < 0;
  });
  constexpr int kRowDepth = 4;
  struct Range {
    int32_t begin, end, depth;
    bool asciiPath;
  };
  // At most one state per literal unit, plus the root.
  size_t most = 1;
  for (const icu::UnicodeString& literal : literals) {
    most += static_cast<size_t>(literal.length());
  }
  std::vector<Range> ranges;
  ranges.reserve(most);
  built.unitInto.reserve(most);
  built.asciiRow.reserve(most);
  built.firstChild.reserve(most + 1);
  built.outputBegin.reserve(most + 1);
  built.outputs.reserve(literals.size());
  ranges.push_back({0, static_cast<int32_t>(sorted.size()), 0, true});
  built.unitInto.push_back(0);
  built.asciiRow.push_back(0);
  int32_t rows = 1;
  for (size_t state = 0; state < ranges.size(); ++state) {
    const Range range = ranges[state];
    int32_t i = range.begin;
    built.outputBegin.push_back(static_cast<int32_t>(built.outputs.size()));
    // Shorter strings sort first: the literals ending here lead the range.
    for (; i < range.end &&
           literals[static_cast<size_t>(sorted[static_cast<size_t>(i)])].length() == range.depth;
         ++i) {
      built.outputs.push_back(sorted[static_cast<size_t>(i)]);
    }
    built.firstChild.push_back(static_cast<int32_t>(ranges.size()));
    while (i < range.end) {
      const char16_t unit =
          literals[static_cast<size_t>(sorted[static_cast<size_t>(i)])].charAt(range.depth);
      int32_t j = i + 1;
      while (j < range.end && literals[static_cast<size_t>(sorted[static_cast<size_t>(j)])].charAt(
                                  range.depth) == unit) {
        ++j;
      }
      const bool asciiPath = range.asciiPath && unit < 128;
      ranges.push_back({i, j, range.depth + 1, asciiPath});
      built.unitInto.push_back(unit);
      built.asciiRow.push_back(asciiPath && range.depth + 1 <= kRowDepth ? rows++ : -1);
      i = j;
    }
  }
  const size_t count = ranges.size();
  ranges = {};
  built.outputBegin.push_back(static_cast<int32_t>(built.outputs.size()));
  built.firstChild.push_back(static_cast<int32_t>(count));

  // Failure links, rows and output links in state order, which is breadth first: a state's
  // failure target (a shorter suffix) is complete before the state itself.
  built.fail.assign(count, 0);
  built.outputLink.assign(count, -1);
  built.hasOutput.assign(count, 0);
  built.asciiNext.assign(static_cast<size_t>(rows) * 128, 0);
  // step() below reads the tables: they are complete in size from here on.
  table.unitInto = built.unitInto;
  table.firstChild = built.firstChild;
  table.fail = built.fail;
  table.outputBegin = built.outputBegin;
  table.outputs = built.outputs;
  table.outputLink = built.outputLink;
  table.hasOutput = built.hasOutput;
  table.asciiRow = built.asciiRow;
  table.asciiNext = built.asciiNext;
  noteLeadingUnits();
  for (size_t state = 0; state < count; ++state) {
    const bool ownOutputs = built.outputBegin[state] != built.outputBegin[state + 1];
    if (state != 0) {
      const auto target = static_cast<size_t>(built.fail[state]);
      built.outputLink[state] = built.outputBegin[target] != built.outputBegin[target + 1]
                                    ? static_cast<int32_t>(target)
                                    : built.outputLink[target];
    }
    built.hasOutput[state] = ownOutputs || built.outputLink[state] >= 0;
    int32_t* row = nullptr;
    if (built.asciiRow[state] >= 0) {
      row = &built.asciiNext[static_cast<size_t>(built.asciiRow[state]) * 128];
      if (state != 0) {
        // A suffix of an ASCII path is an ASCII path, so the failure target has a row.
        const int32_t* inherited =
            &built.asciiNext[static_cast<size_t>(
                                 built.asciiRow[static_cast<size_t>(built.fail[state])]) *
                             128];
        std::copy(inherited, inherited + 128, row);
      }
    }
    for (int32_t child = built.firstChild[state]; child < built.firstChild[state + 1]; ++child) {
      const char16_t unit = built.unitInto[static_cast<size_t>(child)];
      built.fail[static_cast<size_t>(child)] = state == 0 ? 0 : step(built.fail[state], unit);
      if (row != nullptr && unit < 128) {
        row[unit] = child;
      }
    }
  }
  adopt(table);
}

LiteralSet::LiteralSet(const Tables& tables) {
  adopt(tables);
}

namespace {

// Appends `from` to the block at `offset` (aligned for its type) and points `to` at the copy.
template <typename T>
void place(std::span<const T> from, std::byte* block, size_t& offset, std::span<const T>& to) {
  offset = (offset + alignof(T) - 1) / alignof(T) * alignof(T);
  T* at = reinterpret_cast<T*>(block + offset);
  if (!from.empty()) {
    std::memcpy(at, from.data(), from.size_bytes());
  }
  to = std::span<const T>(at, from.size());
  offset += from.size_bytes();
}

}  // namespace

void LiteralSet::adopt(const Tables& tables) {
  const size_t size = tables.unitInto.size_bytes() + tables.firstChild.size_bytes() +
                      tables.fail.size_bytes() + tables.outputBegin.size_bytes() +
                      tables.outputs.size_bytes() + tables.outputLink.size_bytes() +
                      tables.hasOutput.size_bytes() + tables.asciiRow.size_bytes() +
                      tables.asciiNext.size_bytes() + 9 * alignof(int32_t);
  LargeBlock copy(size);
  if (copy.data() == nullptr) {
    throw std::bad_alloc();
  }
  Tables placed;
  placed.literalCount = tables.literalCount;
  size_t offset = 0;
  std::byte* at = copy.data();
  place(tables.unitInto, at, offset, placed.unitInto);
  place(tables.firstChild, at, offset, placed.firstChild);
  place(tables.fail, at, offset, placed.fail);
  place(tables.outputBegin, at, offset, placed.outputBegin);
  place(tables.outputs, at, offset, placed.outputs);
  place(tables.outputLink, at, offset, placed.outputLink);
  place(tables.hasOutput, at, offset, placed.hasOutput);
  place(tables.asciiRow, at, offset, placed.asciiRow);
  place(tables.asciiNext, at, offset, placed.asciiNext);
  block = std::move(copy);
  table = placed;
  noteLeadingUnits();
}

void LiteralSet::noteLeadingUnits() {
  leadsSomewhere.fill(0);
  for (size_t s = 1; s < table.unitInto.size(); ++s) {
    const char16_t unit = table.unitInto[s];
    leadsSomewhere[unit >> 6] |= uint64_t{1} << (unit & 63);
  }
}

bool LiteralSet::consistent(const Tables& t) {
  const size_t states = t.unitInto.size();
  if (states == 0 || states >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
      t.outputs.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
      t.firstChild.size() != states + 1 || t.outputBegin.size() != states + 1 ||
      t.fail.size() != states || t.outputLink.size() != states || t.hasOutput.size() != states ||
      t.asciiRow.size() != states || t.asciiNext.size() % 128 != 0) {
    return false;
  }
  const auto count = static_cast<int32_t>(states);
  const auto rows = static_cast<int64_t>(t.asciiNext.size() / 128);
  if (t.firstChild[0] < 0 || t.outputBegin[0] != 0 || t.fail[0] != 0 || t.outputLink[0] != -1 ||
      t.outputBegin[states] != static_cast<int32_t>(t.outputs.size()) ||
      t.firstChild[states] > count) {
    return false;
  }
  for (size_t s = 0; s < states; ++s) {
    const auto state = static_cast<int32_t>(s);
    if (t.firstChild[s] > t.firstChild[s + 1] || t.outputBegin[s] > t.outputBegin[s + 1] ||
        (s > 0 && (t.fail[s] < 0 || t.fail[s] >= state)) || t.outputLink[s] < -1 ||
        t.outputLink[s] >= state || t.asciiRow[s] < -1 || t.asciiRow[s] >= rows ||
        t.hasOutput[s] != ((t.outputBegin[s] != t.outputBegin[s + 1]) || t.outputLink[s] >= 0)) {
      return false;
    }
  }
  for (int32_t literal : t.outputs) {
    if (literal < 0 || static_cast<uint32_t>(literal) >= t.literalCount) {
      return false;
    }
  }
  for (int32_t next : t.asciiNext) {
    if (next < 0 || next >= count) {
      return false;
    }
  }
  return true;
}

int32_t LiteralSet::step(int32_t state, char16_t unit) const {
  if (((leadsSomewhere[unit >> 6] >> (unit & 63)) & 1) == 0) {
    return 0;
  }
  for (;;) {
    int32_t row = table.asciiRow[static_cast<size_t>(state)];
    if (unit < 128 && row >= 0) {
      return table.asciiNext[static_cast<size_t>(row) * 128 + unit];
    }
    const char16_t* begin = table.unitInto.data() + table.firstChild[static_cast<size_t>(state)];
    const char16_t* end = table.unitInto.data() + table.firstChild[static_cast<size_t>(state) + 1];
    const char16_t* it = std::lower_bound(begin, end, unit);
    if (it != end && *it == unit) {
      return static_cast<int32_t>(it - table.unitInto.data());
    }
    if (state == 0) {
      return 0;
    }
    state = table.fail[static_cast<size_t>(state)];
  }
}

void LiteralSet::find(const icu::UnicodeString& folded, std::vector<uint8_t>& present) const {
  present.assign(table.literalCount, 0);
  const char16_t* units = folded.getBuffer();
  const int32_t length = folded.length();
  int32_t state = 0;
  for (int32_t i = 0; i < length; ++i) {
    state = step(state, units[i]);
    if (table.hasOutput[static_cast<size_t>(state)] == 0) {
      continue;
    }
    for (int32_t at = state; at >= 0; at = table.outputLink[static_cast<size_t>(at)]) {
      for (int32_t k = table.outputBegin[static_cast<size_t>(at)];
           k < table.outputBegin[static_cast<size_t>(at) + 1]; ++k) {
        present[static_cast<size_t>(table.outputs[static_cast<size_t>(k)])] = 1;
      }
    }
  }
}

}  // namespace kestrune
