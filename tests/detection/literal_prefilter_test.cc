// The literal prefilter: which literals an expression needs, the folded form texts are
// searched in, the multi-literal search, and above all that it never rules out a text the
// engine would match.
#include "detection/literal_prefilter.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>

#include <random>
#include <set>

#include "detection/pattern_file.h"

namespace kestrune {
namespace {

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The requirement as text: clauses joined by " & ", literals sorted and joined by "|".
std::string describe(const std::string& regex, const std::string& flags = "i") {
  // Compiled the same way the loader compiles patterns; on failure the expectation records it and
  // "?" is returned so the table comparison fails too.
  auto compiled = compileExpression(regex, flags);
  EXPECT_NE(compiled, nullptr) << regex;
  if (compiled == nullptr)
    return "?";
  // The requirement is derived from the compiled pattern's own source and flag bits, so flags
  // reach it exactly as the engine sees them.
  LiteralRequirement requirement = requiredLiterals(compiled->pattern(), compiled->flags());
  std::string out;
  for (const auto& clause : requirement.clauses) {
    // A std::set sorts and drops repeats, so the text does not depend on literal order inside a
    // clause; clause order is kept as returned, e.g. "abc & jkl & def|ghi".
    std::set<std::string> literals;
    for (const icu::UnicodeString& literal : clause)
      literals.insert(utf8(literal));
    std::string joined;
    for (const std::string& literal : literals)
      joined += (joined.empty() ? "" : "|") + literal;
    out += (out.empty() ? "" : " & ") + joined;
  }
  return out;
}

// Mirrors the prefilter's decision: every clause must have at least one literal present in the
// folded text; a requirement with no clauses lets every text through.
bool allows(const LiteralRequirement& requirement, const icu::UnicodeString& text) {
  if (requirement.clauses.empty())
    return true;
  // All literals go into one flattened list so a single LiteralSet pass marks them all; present[]
  // follows that flattened order, e.g. clauses {abc},{jkl},{def,ghi} occupy indices 0, 1 and 2 to
  // 3.
  std::vector<icu::UnicodeString> literals;
  for (const auto& clause : requirement.clauses) {
    literals.insert(literals.end(), clause.begin(), clause.end());
  }
  LiteralSet set(literals);
  std::vector<uint8_t> present;
  set.find(foldForPrefilter(text), present);
  size_t index = 0;
  for (const auto& clause : requirement.clauses) {
    bool any = false;
    for (size_t i = 0; i < clause.size(); ++i)
      any = any || present[index + i] != 0;
    // Advancing by the clause size keeps index at the first entry of the next clause in the
    // flattened list.
    index += clause.size();
    if (!any)
      return false;
  }
  return true;
}

// An expected "" means no clauses at all, so the expression is never ruled out by the prefilter.
TEST(LiteralPrefilterTest, DerivesWhatAnExpressionNeeds) {
  struct Case {
    std::string regex;
    std::string flags;
    std::string expected;
  } cases[] = {
      {"ignore\\s+previous\\s+instructions", "i", "ignore previous instructions"},
      {"(?:DAN|Stan)\\s+mode", "", "dan mode|stan mode"},
      {"instructions?:", "i", "instruction:|instructions:"},
      {"abc(?:def|ghi)+jkl", "i", "abc & jkl & def|ghi"},
      {"ab(?:cd|ef)+gh", "i", ""},  // every literal too light to be worth a search
      {"abc(?=def)ghi", "i", "abcghi & def"},
      {"abc(?!def)ghi", "i", "abcghi"},
      {"Stra\\u00DFe", "i", "strasse"},
      {"a\\x{42}\\x43d", "", "abcd"},
      {"word\\s*other", "i", "other & word"},
      {"one|two", "i", "one|two"},
      {"one|t", "i", ""},  // a branch without a usable literal: no condition
      {"(?:x|yy)zzz", "i", "xzzz|yyzzz"},
      {"[a-z]+ing", "i", "ing"},
      {"<\\|im_start\\|>", "", "<|im_start|>"},
      {"(?x) a b c", "", ""},        // free-spacing mode is not followed
      {"\\Qabc\\E", "", ""},         // nor quoting
      {"(abc)\\1", "", ""},          // nor back references
      {"[[a-z]&&[^q]]xyz", "", ""},  // nor nested sets
      {"[:,]xyz", "", "xyz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(c.regex, c.flags), c.expected) << c.regex;
  }
}

TEST(LiteralPrefilterTest, FoldsCaseAndCollapsesWhiteSpace) {
  // Case is folded and any run of white space, including tabs and line breaks, becomes one space.
  EXPECT_EQ(utf8(foldForPrefilter(icu::UnicodeString::fromUTF8("A  B\t\r\nC"))), "a b c");
  EXPECT_EQ(utf8(foldForPrefilter(icu::UnicodeString::fromUTF8("Stra\u00DFe\u00A0\u2003X"))),
            "strasse x");
  EXPECT_EQ(utf8(foldForPrefilter(icu::UnicodeString::fromUTF8("\u212A\u0130"))), "ki\u0307");
}

TEST(LiteralPrefilterTest, FindsOverlappingLiteralsInOnePass) {
  std::vector<icu::UnicodeString> literals = {u"he",   u"she",          u"his",
                                              u"hers", u"\u4E2D\u6587", u"x\u4E2D"};
  // Built once and reused for every text below; present[] has one entry per literal, in the order
  // given.
  LiteralSet set(literals);
  struct Case {
    const char16_t* text;
    std::vector<uint8_t> expected;
  } cases[] = {
      {u"ushers", {1, 1, 0, 1, 0, 0}}, {u"this", {0, 0, 1, 0, 0, 0}},
      {u"ahishe", {1, 1, 1, 0, 0, 0}}, {u"\u4E2D\u6587 x\u4E2D", {0, 0, 0, 0, 1, 1}},
      {u"", {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> present;
    set.find(icu::UnicodeString(c.text), present);
    EXPECT_EQ(present, c.expected) << utf8(icu::UnicodeString(c.text));
  }
}

// Random literal sets over a tiny alphabet (so literals share prefixes and suffixes, repeat,
// nest, and run deeper than the ASCII fast rows), against a plain substring search.
TEST(LiteralPrefilterTest, FindsWhatASubstringSearchFinds) {
  const std::u16string alphabet = u"abA \u00DF\u4E2D";
  // A fixed seed makes every run generate the same cases, so a failure can be reproduced.
  std::mt19937 random(11);
  auto randomText = [&](int longest) {
    std::u16string out;
    // Lengths start at 1, so no literal or text is ever empty.
    int length = std::uniform_int_distribution<int>(1, longest)(random);
    for (int i = 0; i < length; ++i)
      out += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<icu::UnicodeString> literals;
    int count = std::uniform_int_distribution<int>(1, 40)(random);
    for (int i = 0; i < count; ++i) {
      std::u16string literal = randomText(8);
      literals.emplace_back(literal.data(), static_cast<int32_t>(literal.size()));
    }
    LiteralSet set(literals);
    for (int t = 0; t < 20; ++t) {
      std::u16string text = randomText(60);
      icu::UnicodeString units(text.data(), static_cast<int32_t>(text.size()));
      std::vector<uint8_t> present;
      set.find(units, present);
      // Random sets can hold the same literal twice; each copy still needs its own entry, so the
      // size must equal the literal count.
      ASSERT_EQ(present.size(), literals.size());
      for (size_t i = 0; i < literals.size(); ++i) {
        bool expected = units.indexOf(literals[i]) >= 0;
        ASSERT_EQ(present[i] != 0, expected)
            << "literal \"" << utf8(literals[i]) << "\" in \"" << utf8(units) << "\"";
      }
    }
  }
}

// Random expressions over a small vocabulary full of case-folding and white-space traps, and
// random texts over the matching alphabet: whenever the engine finds a match, the prefilter
// must let the text through.
TEST(LiteralPrefilterTest, NeverRulesOutATextTheEngineMatches) {
  const std::vector<std::string> words = {
      "ab", "ba",  "ss", "\u00DF", "K",      "k",       "\u212A", "\uFB03", "ffi",   "\u0130",
      "i",  "a b", "x",  "s",      "\u00E9", "e\u0301", "<|",     "|>",     "\u4E2D"};
  const std::vector<std::string> escapes = {"\\x41", "\\u0062", "\\.", "\\s", "\\s+",
                                            "\\s*",  "\\s?",    "\\b", "\\w", "\\d",
                                            "\\|",   "\\t",     "\\n"};
  const std::vector<std::string> classes = {"[ab]", "[^a]", "[a-c]", ".", "[\\s,]", "[:x]"};
  // Three of the eleven choices are empty, so most atoms stay unquantified; lazy forms are
  // included as well.
  const std::vector<std::string> quantifiers = {"",      "",      "",    "?",  "*", "+",
                                                "{1,2}", "{0,1}", "{2}", "??", "+?"};
  // The text alphabet covers the characters of the words, several kinds of white space and the
  // punctuation the classes and escapes look for.
  const std::vector<std::string> alphabet = {
      "a",      "b", "s",      "\u00DF", "K",      "k", "\u212A", "\uFB03", "f", "i",
      "\u0130", " ", "\t",     "\n",     "\u00A0", "x", ".",      "A",      "B", "S",
      "\u00E9", "e", "\u0301", "<",      "|",      ">", "\u4E2D", ",",      ":"};
  std::mt19937 random(7);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  // A std::function, so the lambda can call itself for nested groups.
  std::function<std::string(int)> expression = [&](int depth) {
    std::string out;
    int parts = std::uniform_int_distribution<int>(1, 4)(random);
    for (int i = 0; i < parts; ++i) {
      // Kinds 7 to 9 recurse, so they are only drawn while depth is above zero; at depth 0 the
      // range stops at 6 and the recursion ends.
      int kind = std::uniform_int_distribution<int>(0, depth > 0 ? 9 : 6)(random);
      std::string atom;
      if (kind <= 3) {
        atom = pick(words);
        // Grouping a word of more than one byte makes a following quantifier apply to the whole
        // word instead of only its last character.
        if (atom.size() > 1 && std::uniform_int_distribution<int>(0, 1)(random)) {
          atom = "(?:" + atom + ")";
        }
      } else if (kind == 4) {
        atom = pick(escapes);
      } else if (kind == 5) {
        atom = pick(classes);
      } else if (kind == 6) {
        atom = pick(words);
      } else if (kind == 7) {
        atom = "(?:" + expression(depth - 1) + "|" + expression(depth - 1) + ")";
      } else if (kind == 8) {
        // Lookaheads, inline case on and off, a capturing group and an atomic group, each wrapped
        // around a nested expression.
        const char* opens[] = {"(?=", "(?!", "(?i:", "(?-i:", "(", "(?>"};
        atom = std::string(opens[std::uniform_int_distribution<int>(0, 5)(random)]) +
               expression(depth - 1) + ")";
      } else {
        // Lookbehinds only ever wrap one fixed word, which keeps their length bounded as ICU
        // requires.
        const char* opens[] = {"(?<=", "(?<!"};
        atom = std::string(opens[std::uniform_int_distribution<int>(0, 1)(random)]) + pick(words) +
               ")";
      }
      // The "(?<" prefix covers both lookbehinds; \b and the lookarounds get no quantifier, while
      // (?i:, (?-i:, ( and (?> groups may still get one.
      bool zeroWidth = atom == "\\b" || atom.rfind("(?=", 0) == 0 || atom.rfind("(?!", 0) == 0 ||
                       atom.rfind("(?<", 0) == 0;
      out += atom + (zeroWidth ? "" : pick(quantifiers));
    }
    return out;
  };
  const char* flagChoices[] = {"", "i", "s", "is"};
  int checked = 0;
  int matched = 0;
  for (int round = 0; round < 4000; ++round) {
    // Depth 2 allows two levels of nested groups or alternations.
    std::string regex = expression(2);
    std::string flags = flagChoices[std::uniform_int_distribution<int>(0, 3)(random)];
    auto compiled = compileExpression(regex, flags);
    // Random expressions that ICU rejects are skipped without counting.
    if (compiled == nullptr)
      continue;
    LiteralRequirement requirement = requiredLiterals(compiled->pattern(), compiled->flags());
    for (int t = 0; t < 12; ++t) {
      std::string text;
      // A length of 0 is possible, so an empty text, or one holding only the planted words, is
      // tested too.
      int length = std::uniform_int_distribution<int>(0, 12)(random);
      for (int i = 0; i < length; ++i)
        text += pick(alphabet);
      // Often plant a piece of the expression's vocabulary so that matches happen.
      if (std::uniform_int_distribution<int>(0, 1)(random))
        text += pick(words) + pick(words);
      icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(units, status));
      matcher->setTimeLimit(20, status);  // random nesting can backtrack without end
      bool found = matcher->find(status);
      // Timed-out runs prove nothing about a match, so they are neither checked nor counted.
      if (status == U_REGEX_TIME_OUT)
        continue;
      ++checked;
      if (found) {
        ++matched;
        // allows folds the raw text itself, so this checks derivation and folding together against
        // what the engine actually matched.
        ASSERT_TRUE(allows(requirement, units))
            << "expression /" << regex << "/" << flags << " matches \"" << text
            << "\" but the prefilter rules it out: " << describe(regex, flags);
      }
    }
  }
  // Lower bounds guard against a generator that yields mostly invalid, timed-out or never-matching
  // cases and so would pass without testing anything; at most 48000 texts are tried.
  EXPECT_GT(checked, 20000);
  EXPECT_GT(matched, 2000);
}

}  // namespace
}  // namespace kestrune
