#include "detection/condition_anchor.h"

#include <algorithm>
#include <bitset>
#include <memory>
#include <optional>
#include <vector>

namespace kestrune {

std::optional<int> readConditionByte(std::string_view text, size_t& pos) {
  if (pos >= text.size()) {
    return std::nullopt;
  }
  const char c = text[pos];
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
    ++pos;
    return static_cast<unsigned char>(c);
  }
  if (c != '\\' || pos + 4 > text.size() || text[pos + 1] != 'x') {
    return std::nullopt;
  }
  int value = 0;
  for (size_t i = pos + 2; i < pos + 4; ++i) {
    const char h = text[i];
    const int digit = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  pos += 4;
  return value;
}

namespace {

struct Alternation;

// One atom of a condition with its quantifier, if any.
struct Item {
  enum class Kind { kLiteral, kAssertion, kGroup, kClass };
  Kind kind = Kind::kClass;
  bool quantified = false;
  bool unbounded = false;  // quantified with no upper bound: *, + or {n,}
  bool wide = false;       // matches, somewhere inside, a class of more than white space
  size_t begin = 0;        // where the atom starts
  size_t end = 0;          // just past its quantifier
  std::unique_ptr<Alternation> group;
};

struct Sequence {
  std::vector<Item> items;
  size_t end = 0;  // just past the last item
};

struct Alternation {
  std::vector<Sequence> branches;
};

// Reads the syntax asciiPrefilterExpression() writes: "(?:" groups, alternation, bracket
// classes of bytes and ranges, "\xHH" bytes, letters and digits, \b and \B, and the
// quantifiers. Anything else makes parse() return nothing.
class ConditionParser {
 public:
  explicit ConditionParser(std::string_view text) : text(text) {}

  std::unique_ptr<Alternation> parse() {
    std::unique_ptr<Alternation> root = alternation();
    if (root == nullptr || pos != text.size()) {
      return nullptr;
    }
    return root;
  }

 private:
  std::unique_ptr<Alternation> alternation() {
    auto out = std::make_unique<Alternation>();
    while (true) {
      Sequence branch;
      if (!sequence(branch)) {
        return nullptr;
      }
      out->branches.push_back(std::move(branch));
      if (pos < text.size() && text[pos] == '|') {
        ++pos;
        continue;
      }
      return out;
    }
  }

  bool sequence(Sequence& out) {
    while (pos < text.size() && text[pos] != '|' && text[pos] != ')') {
      Item item;
      item.begin = pos;
      if (!atom(item) || !quantifier(item)) {
        return false;
      }
      item.end = pos;
      out.items.push_back(std::move(item));
    }
    out.end = pos;
    return true;
  }

  bool quantifier(Item& item) {
    if (pos >= text.size()) {
      return true;
    }
    const char c = text[pos];
    if (c == '*' || c == '+' || c == '?') {
      ++pos;
      item.quantified = true;
      item.unbounded = c != '?';
      return true;
    }
    if (c != '{') {
      return true;
    }
    const size_t close = text.find('}', pos);
    if (close == std::string_view::npos || close == pos + 1) {
      return false;
    }
    for (size_t i = pos + 1; i < close; ++i) {
      if ((text[i] < '0' || text[i] > '9') && text[i] != ',') {
        return false;
      }
    }
    item.unbounded = text[close - 1] == ',';
    pos = close + 1;
    item.quantified = true;
    return true;
  }

  bool atom(Item& item) {
    const char c = text[pos];
    if (c == '(') {
      if (text.substr(pos, 3) != "(?:") {
        return false;
      }
      pos += 3;
      item.group = alternation();
      if (item.group == nullptr || pos >= text.size() || text[pos] != ')') {
        return false;
      }
      ++pos;
      item.kind = Item::Kind::kGroup;
      for (const Sequence& branch : item.group->branches) {
        for (const Item& inner : branch.items) {
          item.wide = item.wide || inner.wide;
        }
      }
      return true;
    }
    if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == 'b' || text[pos + 1] == 'B')) {
      pos += 2;
      item.kind = Item::Kind::kAssertion;
      return true;
    }
    std::bitset<256> members;
    if (c == '[') {
      ++pos;
      while (pos < text.size() && text[pos] != ']') {
        std::optional<int> low = byte();
        if (!low) {
          return false;
        }
        int high = *low;
        if (pos < text.size() && text[pos] == '-') {
          ++pos;
          std::optional<int> last = byte();
          if (!last || *last < *low) {
            return false;
          }
          high = *last;
        }
        for (int b = *low; b <= high; ++b) {
          members.set(static_cast<size_t>(b));
        }
      }
      if (pos >= text.size()) {
        return false;
      }
      ++pos;  // ]
    } else {
      std::optional<int> b = byte();
      if (!b) {
        return false;
      }
      members.set(static_cast<size_t>(*b));
    }
    item.kind = isLiteral(members) ? Item::Kind::kLiteral : Item::Kind::kClass;
    item.wide = (members & ~whiteSpace()).count() > 4;
    return true;
  }

  static std::bitset<256> whiteSpace() {
    std::bitset<256> space;
    for (int b : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20}) {
      space.set(static_cast<size_t>(b));
    }
    return space;
  }

  // One byte or a letter in either case.
  static bool isLiteral(const std::bitset<256>& members) {
    if (members.count() == 1) {
      return true;
    }
    if (members.count() != 2) {
      return false;
    }
    for (int upper = 'A'; upper <= 'Z'; ++upper) {
      if (members.test(static_cast<size_t>(upper)) &&
          members.test(static_cast<size_t>(upper + 0x20))) {
        return true;
      }
    }
    return false;
  }

  std::optional<int> byte() { return readConditionByte(text, pos); }

  std::string_view text;
  size_t pos = 0;
};

size_t leastLeadingRun(const Alternation& alternation);

// How many literal bytes in a row every match of the items from `from` on starts with.
// Assertions take no room and do not break a run; a group adds the least run its branches
// start with and ends the count, as does anything repeated or wider than a literal.
size_t leadingRun(const Sequence& sequence, size_t from) {
  size_t run = 0;
  for (size_t i = from; i < sequence.items.size(); ++i) {
    const Item& item = sequence.items[i];
    if (item.quantified) {
      break;
    }
    if (item.kind == Item::Kind::kAssertion) {
      continue;
    }
    if (item.kind == Item::Kind::kLiteral) {
      ++run;
      continue;
    }
    if (item.kind == Item::Kind::kGroup) {
      run += leastLeadingRun(*item.group);
    }
    break;
  }
  return run;
}

size_t leastLeadingRun(const Alternation& alternation) {
  size_t least = SIZE_MAX;
  for (const Sequence& branch : alternation.branches) {
    least = std::min(least, leadingRun(branch, 0));
  }
  return least == SIZE_MAX ? 0 : least;
}

size_t leastLiterals(const Alternation& alternation);

// How many literal bytes every match of the items from `from` on holds at the least.
size_t leastLiterals(const Sequence& sequence, size_t from) {
  size_t count = 0;
  for (size_t i = from; i < sequence.items.size(); ++i) {
    const Item& item = sequence.items[i];
    if (item.quantified) {
      continue;
    }
    if (item.kind == Item::Kind::kLiteral) {
      ++count;
    } else if (item.kind == Item::Kind::kGroup) {
      count += leastLiterals(*item.group);
    }
  }
  return count;
}

size_t leastLiterals(const Alternation& alternation) {
  size_t least = SIZE_MAX;
  for (const Sequence& branch : alternation.branches) {
    least = std::min(least, leastLiterals(branch, 0));
  }
  return least == SIZE_MAX ? 0 : least;
}

std::optional<std::string> cutAlternation(std::string_view text, const Alternation& alternation);

// The sequence from its first anchor on. Dropping items from the front keeps the rest's
// matches, which end where the whole's do. A group that is not repeated may itself be cut;
// what follows it stays whole.
std::optional<std::string> cutSequence(std::string_view text, const Sequence& sequence) {
  for (size_t i = 0; i < sequence.items.size(); ++i) {
    const Item& item = sequence.items[i];
    if (item.unbounded && item.wide) {
      // A gap of any length ("anything, then ..."): what follows it would stand alone.
      return std::nullopt;
    }
    if (leadingRun(sequence, i) >= kConditionAnchorLength) {
      return std::string(text.substr(item.begin, sequence.end - item.begin));
    }
    if (item.kind == Item::Kind::kGroup && !item.quantified) {
      if (std::optional<std::string> inner = cutAlternation(text, *item.group)) {
        return "(?:" + *inner + ")" + std::string(text.substr(item.end, sequence.end - item.end));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> cutAlternation(std::string_view text, const Alternation& alternation) {
  std::string out;
  for (size_t i = 0; i < alternation.branches.size(); ++i) {
    std::optional<std::string> branch = cutSequence(text, alternation.branches[i]);
    if (!branch) {
      return std::nullopt;
    }
    if (i > 0) {
      out += '|';
    }
    out += *branch;
  }
  return out;
}

}  // namespace

std::string fromFirstAnchor(std::string_view condition) {
  std::unique_ptr<Alternation> root = ConditionParser(condition).parse();
  if (root == nullptr) {
    return std::string(condition);
  }
  std::optional<std::string> cut = cutAlternation(condition, *root);
  if (!cut || *cut == condition) {
    return std::string(condition);
  }
  // What is left must still be rare on its own: a cut down to one common word would let
  // nearly every text through to the full expression.
  std::unique_ptr<Alternation> kept = ConditionParser(*cut).parse();
  if (kept == nullptr || leastLiterals(*kept) < kConditionCutLiterals) {
    return std::string(condition);
  }
  return std::move(*cut);
}

}  // namespace kestrune
