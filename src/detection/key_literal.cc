#include "detection/key_literal.h"

#include <algorithm>
#include <optional>
#include <set>

namespace kestrune {
namespace {

// Every word of a folded literal: its parts between ASCII white space (a literal holds
// one space for a run of it, as the folded text does).
std::vector<std::string> wordsOf(const std::string& literal) {
  std::vector<std::string> words;
  std::string word;
  for (char c : literal) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      if (!word.empty()) {
        words.push_back(std::move(word));
      }
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return words;
}

// The literal as ASCII bytes; nothing when it holds anything else (it then never occurs in
// ASCII text: folded ASCII text is ASCII).
std::optional<std::string> asciiLiteral(const icu::UnicodeString& literal) {
  std::string out;
  for (int32_t i = 0; i < literal.length(); ++i) {
    const char16_t unit = literal.charAt(i);
    if (unit >= 0x80) {
      return std::nullopt;
    }
    out += static_cast<char>(unit);
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> keyLiterals(const LiteralRequirement& requirement) {
  std::vector<std::vector<std::string>> keys;
  for (const std::vector<icu::UnicodeString>& clause : requirement.clauses) {
    // Each literal as the set of its words long enough to look for: a text holding the
    // literal holds every one of them.
    std::vector<std::set<std::string>> items;
    bool usable = true;
    for (const icu::UnicodeString& literal : clause) {
      std::optional<std::string> ascii = asciiLiteral(literal);
      if (!ascii) {
        continue;  // never in ASCII text, so nothing to look for there
      }
      const std::vector<std::string> parts = wordsOf(*ascii);
      std::set<std::string> item;
      for (const std::string& word : parts) {
        if (word.size() >= kMinimumKeyLength) {
          item.insert(word);
        }
      }
      if (item.empty()) {
        usable = false;
        break;
      }
      items.push_back(std::move(item));
    }
    if (!usable) {
      continue;
    }
    // An item whose words include all of another's adds nothing to the clause: wherever it
    // is found, so is the other.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.size() < b.size(); });
    std::vector<std::set<std::string>> kept;
    for (std::set<std::string>& item : items) {
      bool implied = false;
      for (const std::set<std::string>& other : kept) {
        implied = implied || std::includes(item.begin(), item.end(), other.begin(), other.end());
      }
      if (!implied) {
        kept.push_back(std::move(item));
      }
    }
    std::vector<std::string> key;
    for (const std::set<std::string>& item : kept) {
      std::string joined;
      for (const std::string& word : item) {
        joined += (joined.empty() ? "" : " ") + word;
      }
      key.push_back(std::move(joined));
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace kestrune
