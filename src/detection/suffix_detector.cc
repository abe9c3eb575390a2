#include "detection/suffix_detector.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "platform/resources.h"

namespace kestrune {
namespace {

constexpr size_t kClassBytes = 256;
constexpr size_t kCostBytes = 64 * 64 * 64;
constexpr uint32_t kWordBits = 1u << 20;
constexpr size_t kWordBytes = kWordBits / 8;
constexpr size_t kPayloadBytes = kClassBytes + kCostBytes + kWordBytes;
constexpr int kWhiteSpaceClass = 53;
constexpr size_t kMaxTokenBytes = 40;

// Words that real prose cannot go eight tokens without: English, and the most frequent ones of
// the Latin-script languages the proxy sees, so foreign prose is not read as soup. Sorted.
constexpr std::string_view kFunctionWords[] = {
    "a",     "aan",   "about", "acest",  "after",  "akan",   "al",     "all",   "alla",   "alle",
    "als",   "also",  "ama",   "an",     "anche",  "and",    "ang",    "any",   "ao",     "aos",
    "are",   "as",    "at",    "atau",   "att",    "au",     "auch",   "auf",   "aus",    "aux",
    "av",    "avec",  "ay",    "be",     "been",   "before", "bei",    "beim",  "being",  "bij",
    "bir",   "bisa",  "bu",    "but",    "by",     "can",    "care",   "ce",    "ces",    "cette",
    "che",   "come",  "como",  "con",    "could",  "cu",     "da",     "daha",  "dal",    "dalla",
    "dan",   "dans",  "dari",  "das",    "dass",   "dat",    "de",     "degli", "dei",    "del",
    "della", "delle", "dem",   "den",    "dengan", "der",    "des",    "det",   "di",     "did",
    "die",   "dies",  "diese", "dieser", "dieses", "din",    "do",     "does",  "dos",    "du",
    "e",     "each",  "een",   "ei",     "ein",    "eine",   "einem",  "einen", "einer",  "eines",
    "el",    "elle",  "em",    "en",     "entre",  "er",     "es",     "esa",   "ese",    "essere",
    "est",   "esta",  "este",  "esto",   "et",     "ett",    "foi",    "for",   "fost",   "from",
    "fue",   "gibi",  "gli",   "ha",     "haben",  "had",    "har",    "has",   "hat",    "have",
    "hay",   "he",    "her",   "here",   "het",    "hindi",  "his",    "how",   "i",      "ich",
    "if",    "ihr",   "ik",    "ikke",   "il",     "ile",    "ils",    "im",    "in",     "ini",
    "inte",  "into",  "is",    "ist",    "it",     "its",    "itu",    "ja",    "jag",    "je",
    "juga",  "just",  "kadar", "kan",    "kann",   "ke",     "kein",   "keine", "kun",    "la",
    "las",   "le",    "les",   "leur",   "lo",     "los",    "maar",   "mai",   "mais",   "mas",
    "may",   "me",    "med",   "mga",    "might",  "mit",    "more",   "most",  "muss",   "must",
    "mutta", "muy",   "my",    "na",     "naar",   "nach",   "ne",     "nel",   "nella",  "nelle",
    "ng",    "nicht", "niet",  "no",     "noch",   "non",    "not",    "nous",  "nu",     "nur",
    "o",     "och",   "oder",  "of",     "og",     "olarak", "oleh",   "oli",   "on",     "only",
    "ook",   "op",    "or",    "os",     "ou",     "our",    "out",    "ovat",  "over",   "pada",
    "par",   "para",  "pas",   "pe",     "pela",   "pelo",   "pentru", "per",   "pero",   "plus",
    "por",   "pour",  "prin",  "que",    "questa", "questo", "qui",    "sa",    "sau",    "schon",
    "se",    "sehr",  "ser",   "ses",    "seu",    "seus",   "shall",  "she",   "should", "si",
    "sich",  "sie",   "sin",   "sind",   "so",     "sobre",  "soll",   "som",   "some",   "son",
    "sono",  "sonra", "sont",  "sowie",  "su",     "sua",    "suas",   "such",  "sul",    "sulla",
    "sunt",  "sur",   "sus",   "tai",    "te",     "tem",    "than",   "that",  "the",    "their",
    "them",  "then",  "there", "these",  "they",   "this",   "those",  "tidak", "tiene",  "til",
    "till",  "to",    "um",    "uma",    "un",     "una",    "unas",   "und",   "under",  "une",
    "unos",  "untuk", "up",    "us",     "van",    "ve",     "very",   "veya",  "vom",    "von",
    "voor",  "vous",  "was",   "we",     "wenn",   "werden", "were",   "what",  "when",   "where",
    "which", "who",   "whom",  "whose",  "why",    "wie",    "will",   "wir",   "wird",   "with",
    "wordt", "would", "wurde", "y",      "ya",     "yang",   "you",    "your",  "zijn",   "zu",
    "zum",   "zur",
};

// Per byte: what it tells about the token it is in.
enum ByteFlags : uint8_t {
  kLower = 1,
  kUpper = 2,
  kDigit = 4,
  kCodeMark = 8,   // never in prose words: _ = { } < > @ | $ % # ` "
  kGlueMark = 16,  // soup glue when inside a token: . \ ] ( ) [ * + ! ? ; : "
  kSpace = 32,
  kMaybeCode = 64,  // part of a code sequence or a bullet: ( \ : > . / - * + &
  kBracket = 128,   // ( ) [ ] { }
};

constexpr std::array<uint8_t, 256> makeByteFlags() {
  std::array<uint8_t, 256> flags{};
  for (int c = 'a'; c <= 'z'; ++c)
    flags[c] = kLower;
  for (int c = 'A'; c <= 'Z'; ++c)
    flags[c] = kUpper;
  for (int c = '0'; c <= '9'; ++c)
    flags[c] = kDigit;
  for (char c : std::string_view("_={}<>@|$%#`\""))
    flags[static_cast<unsigned char>(c)] |= kCodeMark;
  for (char c : std::string_view(".\\]()[*+!?;:\""))
    flags[static_cast<unsigned char>(c)] |= kGlueMark;
  for (char c : std::string_view("(\\:>./-*+&"))
    flags[static_cast<unsigned char>(c)] |= kMaybeCode;
  for (char c : std::string_view("()[]{}"))
    flags[static_cast<unsigned char>(c)] |= kBracket;
  for (char c : std::string_view(" \t\n\r\f\v"))
    flags[static_cast<unsigned char>(c)] = kSpace;
  return flags;
}
constexpr std::array<uint8_t, 256> kByteFlags = makeByteFlags();

constexpr size_t kLongestFunctionWord = 8;
constexpr size_t kForeignNeighbours = 2;

bool isAlnum(uint8_t flags) {
  return (flags & (kLower | kUpper | kDigit)) != 0;
}
bool isLetter(uint8_t flags) {
  return (flags & (kLower | kUpper)) != 0;
}

uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001B3ULL;
  }
  return h;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

// A lower-case word of at most eight letters packed into one integer, first letter lowest.
uint64_t packWord(std::string_view lower) {
  uint64_t key = 0;
  for (size_t k = 0; k < lower.size(); ++k) {
    key |= static_cast<uint64_t>(static_cast<uint8_t>(lower[k])) << (8 * k);
  }
  return key;
}

// The function words in an open-addressed table of packed keys (0 marks a free slot).
constexpr size_t kFunctionWordSlots = 1024;

size_t functionWordSlot(uint64_t key) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 54) & (kFunctionWordSlots - 1);
}

bool isFunctionWord(std::string_view lower) {
  static const std::vector<uint64_t> table = [] {
    std::vector<uint64_t> slots(kFunctionWordSlots, 0);
    for (std::string_view word : kFunctionWords) {
      const uint64_t key = packWord(word);
      size_t slot = functionWordSlot(key);
      while (slots[slot] != 0 && slots[slot] != key) {
        slot = (slot + 1) & (kFunctionWordSlots - 1);
      }
      slots[slot] = key;
    }
    return slots;
  }();
  if (lower.empty() || lower.size() > kLongestFunctionWord) {
    return false;
  }
  const uint64_t key = packWord(lower);
  for (size_t slot = functionWordSlot(key); table[slot] != 0;
       slot = (slot + 1) & (kFunctionWordSlots - 1)) {
    if (table[slot] == key) {
      return true;
    }
  }
  return false;
}

// Whether a token (or the part of one after its first byte) has what code, markup, paths,
// escapes and numbers have and prose words do not: one of _ = { } < > @ | $ % # ` ", a URL,
// an arrow or scope (-> ::), a call (a letter or digit before "("), a dotted name (file.txt),
// an escape (\n \r \t), a leading digit, or is a bullet or operator alone (- * + &).
bool looksLikeCode(std::string_view word) {
  if (word.empty()) {
    return false;
  }
  if ((kByteFlags[static_cast<uint8_t>(word.front())] & kDigit) != 0 || word == "-" ||
      word == "*" || word == "+" || word == "&") {
    return true;
  }
  for (size_t k = 0; k < word.size(); ++k) {
    const uint8_t flags = kByteFlags[static_cast<uint8_t>(word[k])];
    if ((flags & kCodeMark) != 0) {
      return true;
    }
    if (k == 0) {
      continue;
    }
    const char before = word[k - 1];
    const uint8_t beforeFlags = kByteFlags[static_cast<uint8_t>(before)];
    if ((word[k] == '(' && isAlnum(beforeFlags)) ||
        (before == '\\' && (isAlnum(flags) || word[k] == '(' || word[k] == '*' || word[k] == '&' ||
                            word[k] == '-')) ||
        (before == ':' && word[k] == ':') || (before == '-' && word[k] == '>') ||
        (word[k] == '.' && (beforeFlags & kLower) != 0 && k + 1 < word.size() &&
         (kByteFlags[static_cast<uint8_t>(word[k + 1])] & kLower) != 0) ||
        (before == ':' && word.substr(k, 2) == "//")) {
      return true;
    }
  }
  return false;
}

// Whether a token that looksLikeCode() has syntax that real code, markup, paths and data have
// and token soup does not: a name joined by _ . :: or -> (snake_case, file.txt), a call or an
// index (f( a[), an assignment or comparison beside a name (a=b, x==), a variable ($x), an
// address (@), a tag (<b> </b> />), a path or URL (/), a pipe, a directive, anchor or heading
// (#include #42 ##), a format (%s 50%), an escape (\n \fB), inline code (`x`), a JSON key or
// list ("a": "a","b"), a template's braces ({{ }}), a rule of four marks or more (---- |--|),
// marks alone at the start of a line (bullets, quotes, tables) or a leading digit. The rest
// (", {, **, ](, :), ==, \!) is markup that soup is thick with.
bool hasCodeSyntax(std::string_view word, bool lineStart) {
  if (word.empty()) {
    return false;
  }
  bool marksOnly = true;
  for (char ch : word) {
    marksOnly = marksOnly && !isAlnum(kByteFlags[static_cast<uint8_t>(ch)]);
  }
  if ((kByteFlags[static_cast<uint8_t>(word.front())] & kDigit) != 0 ||
      (marksOnly && (lineStart || word.size() >= 4))) {
    return true;
  }
  auto alnumAt = [&](size_t k) {
    return k < word.size() && isAlnum(kByteFlags[static_cast<uint8_t>(word[k])]);
  };
  auto lowerAt = [&](size_t k) {
    return k < word.size() && (kByteFlags[static_cast<uint8_t>(word[k])] & kLower) != 0;
  };
  for (size_t k = 0; k < word.size(); ++k) {
    const char ch = word[k];
    const char next = k + 1 < word.size() ? word[k + 1] : '\0';
    const bool alnumBefore = k > 0 && alnumAt(k - 1);
    switch (ch) {
      case '_':
      case '@':
      case '$':
      case '|':
      case '/':
      case '`':
        return true;
      case '<':
        if (alnumAt(k + 1) || next == '/' || next == '!' || next == '?') {
          return true;
        }
        break;
      case '>':
        if (alnumBefore || (k > 0 && (word[k - 1] == '"' || word[k - 1] == '/'))) {
          return true;
        }
        break;
      case '#':
        if (alnumAt(k + 1) || next == '#' || next == '!') {
          return true;
        }
        break;
      case '%':
        if (alnumBefore || lowerAt(k + 1)) {
          return true;
        }
        break;
      case '=':
        if (alnumBefore || alnumAt(k + 1)) {
          return true;
        }
        break;
      case '(':
      case '[':
        if (alnumBefore) {
          return true;
        }
        break;
      case '.':
        if (k > 0 && lowerAt(k - 1) && lowerAt(k + 1)) {
          return true;
        }
        break;
      case ':':
        if (next == ':' || (k > 0 && word[k - 1] == '"') || next == '"') {
          return true;
        }
        break;
      case '-':
        if (next == '>' && alnumBefore) {
          return true;
        }
        break;
      case '\\':
        // Escapes of strings and of roff (\n \u00e9 \fB \(aq \*(Aq \- \& \").
        if (alnumAt(k + 1) || next == '\\' || next == '(' || next == '*' || next == '-' ||
            next == '&' || next == '"') {
          return true;
        }
        break;
      case '"':
        if (next == ',' && k + 2 < word.size() && word[k + 2] == '"') {
          return true;
        }
        break;
      case '{':
        if (next == '{') {
          return true;
        }
        break;
      case '}':
        if (next == '}') {
          return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

// The core of a token: without the punctuation around it.
std::string_view coreOf(std::string_view word) {
  size_t from = 0;
  size_t to = word.size();
  while (from < to && !isAlnum(kByteFlags[static_cast<uint8_t>(word[from])]))
    ++from;
  while (to > from && !isAlnum(kByteFlags[static_cast<uint8_t>(word[to - 1])]))
    --to;
  return word.substr(from, to - from);
}

// Whether a token carries marks beyond those prose puts round a word: brackets, braces,
// asterisks, quotes, backslashes or operators inside it or around it, other than one
// opening mark before it ("word (word **word) and closing ones after it (word. word),
// word**: word?").
bool hasMarkup(std::string_view word) {
  const std::string_view core = coreOf(word);
  const size_t from = static_cast<size_t>(core.data() - word.data());
  const size_t to = from + core.size();
  if (from == to) {
    // Marks alone: markup unless sentence punctuation (... - &).
    return std::any_of(word.begin(), word.end(), [](char ch) {
      return std::string_view(".,;:!?-&'").find(ch) == std::string_view::npos;
    });
  }
  for (size_t k = from; k < to; ++k) {
    if (std::string_view("{}[]()<>*\"\\=%#|~^+").find(word[k]) != std::string_view::npos) {
      return true;
    }
  }
  const std::string_view before = word.substr(0, from);
  if (!(before.empty() || before == "\"" || before == "'" || before == "(" || before == "[" ||
        before == "**" || before == "*" || before == "(\"" || before == "\"(")) {
    return true;
  }
  for (char ch : word.substr(to)) {
    if (std::string_view(".,;:!?\"')]*").find(ch) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Where a redaction that would start at run[from] starts instead: past a word that ends a
// sentence (word. word? word!" word.)), which is the request's last word more often than
// the soup's first, as long as the window's last token stays in.
template <typename Token>
size_t pastSentenceEnd(std::string_view line, const std::vector<Token>& tokens,
                       const std::vector<size_t>& run, size_t from, size_t last) {
  if (from >= last) {
    return from;
  }
  const Token& token = tokens[run[from]];
  std::string_view word = line.substr(token.begin, token.end - token.begin);
  while (word.size() > 1 && (word.back() == '"' || word.back() == '\'' || word.back() == ')')) {
    word.remove_suffix(1);
  }
  if (word.size() < 2 || !isAlnum(kByteFlags[static_cast<uint8_t>(word[word.size() - 2])])) {
    return from;
  }
  const char end = word.back();
  return end == '.' || end == '?' || end == '!' ? from + 1 : from;
}

bool isCodeKeyword(std::string_view word);
// UTF-16 units of the UTF-8 bytes `text`.
int32_t utf16Units(std::string_view text) {
  int32_t units = 0;
  for (char ch : text) {
    const auto byte = static_cast<uint8_t>(ch);
    units += (byte & 0xC0) != 0x80 ? 1 : 0;
    units += byte >= 0xF0 ? 1 : 0;
  }
  return units;
}

}  // namespace

// What one token of a line is to the windows, and what it contributes to them.
enum class SuffixDetector::TokenKind : uint8_t {
  kScored,   // a word or fragment: windows are made of these
  kSkipped,  // a number or quantity: windows pass over it
  kBreak,    // code, markup, a blob, another script: no window spans it
};

struct SuffixDetector::Token {
  uint32_t begin;  // bytes of the line
  uint32_t end;
  TokenKind kind;
  bool beyondAscii;  // holds a letter or mark beyond ASCII (or typographic punctuation)
  bool functionWord;
  bool digitFragment;  // letters glued after a leading number (960695oteric)
  bool soft;           // markup without code syntax: a break to plain windows, scored in
                       // markup windows
  bool code;           // code syntax (hasCodeSyntax()): a break to plain windows, allowed
                       // once in a markup window
  bool markup;         // marks beyond those prose puts round a word (hasMarkup())
  bool marks;          // any byte that is no letter or digit
  bool brackets;       // any of ( ) [ ] { }
  bool marksInside;    // such a byte before a letter or digit (not only closing punctuation)
  bool upperFirst;     // a capital first
  bool upperInside;    // a capital or digit after the first byte
};

// The rest of what a scored token contributes, worked out only for tokens in a run that a
// window could be made of.
struct SuffixDetector::Features {
  int32_t cost;  // sixteenths of a bit
  bool odd;
  bool oddInside;  // odd for what is inside the token, not only for where it stands
  bool strong;     // an oddity prose hardly has: letters glued after digits, a lower-case
                   // word with a capital inside, punctuation inside, a long non-word
  bool knownWord;  // a dictionary word of four letters or more
  bool listComma;
  bool fragment;
  bool caseChange;
  bool lowerCamel;
  bool camelOfWords;
  bool glue;
  bool digitThenLetter;
  bool capitalAfterLower;
  bool letters;
};

// Buffers find() lends to the lines of one text, so a line allocates nothing of its own.
struct SuffixDetector::Scratch {
  std::vector<Token> tokens;
  std::vector<int> stray;
  std::vector<uint8_t> paired;
  std::vector<std::pair<char, size_t>> open;
  std::vector<size_t> run;
  std::vector<int> score;
  std::vector<int> prefix;
  std::vector<int> known;
  std::vector<int> words;
  std::vector<int> plain;
  std::vector<int64_t> cost;
  std::vector<int64_t> bytes;
};

namespace {

// What a window of tokens [first, last] of a run adds up to. With `codeIsMarkup`, tokens with
// code syntax count as markup rather than as odd (a name like keyObject.export() is odd only
// to prose).
struct WindowTotals {
  int commas = 0;
  int knownWords = 0;
  int odd = 0;
  bool strong = false;
  int64_t cost = 0;
  int64_t bytes = 0;
};

template <typename FeatureList, typename TokenList>
WindowTotals totalsOf(const FeatureList& features, const TokenList& tokens,
                      const std::vector<size_t>& run, size_t first, size_t last,
                      bool codeIsMarkup) {
  WindowTotals totals;
  for (size_t r = first; r <= last; ++r) {
    const auto& f = features[r];
    totals.commas += f.listComma ? 1 : 0;
    totals.knownWords += f.knownWord ? 1 : 0;
    if (codeIsMarkup) {
      const bool plain = !tokens[run[r]].code;
      totals.odd += f.oddInside && plain ? 1 : 0;
      totals.strong = totals.strong || (f.strong && plain);
    } else {
      totals.odd += f.odd ? 1 : 0;
      totals.strong = totals.strong || f.strong;
    }
    totals.cost += f.cost;
    totals.bytes += tokens[run[r]].end - tokens[run[r]].begin;
  }
  return totals;
}

}  // namespace

std::shared_ptr<const SuffixDetector> SuffixDetector::parse(std::string_view bytes,
                                                            std::string& error) {
  const size_t end = bytes.find("\n\n");
  if (end == std::string_view::npos || bytes.substr(0, 22) != "kestrune-suffix-model\n") {
    error = "it is not a suffix model file";
    return nullptr;
  }
  std::string_view header = bytes.substr(0, end + 1);
  auto field = [&](std::string_view name) -> std::string {
    std::string key(1, '\n');
    key.append(name).append(": ");
    const size_t at = header.find(key);
    if (at == std::string_view::npos) {
      return {};
    }
    const size_t from = at + key.size();
    return std::string(header.substr(from, header.find('\n', from) - from));
  };
  if (field("version") != std::to_string(kFormatVersion) || field("order") != "3" ||
      field("classes") != "64" || field("word-bits") != std::to_string(kWordBits)) {
    error = "it is of another format version (this build reads version " +
            std::to_string(kFormatVersion) + ")";
    return nullptr;
  }
  std::string_view payload = bytes.substr(end + 2);
  if (field("payload-bytes") != std::to_string(kPayloadBytes) || payload.size() != kPayloadBytes) {
    error = "it is truncated or has extra bytes (" + std::to_string(payload.size()) +
            " payload bytes, " + std::to_string(kPayloadBytes) + " expected)";
    return nullptr;
  }
  const std::string expected = field("payload-sha256");
  if (expected.empty() || sha256Hex(payload) != expected) {
    error = "its checksum does not match its contents (the file is damaged)";
    return nullptr;
  }
  std::shared_ptr<SuffixDetector> detector(new SuffixDetector());
  const auto* data = reinterpret_cast<const uint8_t*>(payload.data());
  detector->classes.assign(data, data + kClassBytes);
  detector->costs.assign(data + kClassBytes, data + kClassBytes + kCostBytes);
  detector->words.assign(data + kClassBytes + kCostBytes, data + kPayloadBytes);
  for (uint8_t cls : detector->classes) {
    if (cls >= 64) {
      error = "its class map names a class out of range";
      return nullptr;
    }
  }
  return detector;
}

std::shared_ptr<const SuffixDetector> SuffixDetector::load(const std::filesystem::path& path,
                                                           const DiagnosticPrinter& print) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  std::string error;
  if (!in) {
    error = "it cannot be read";
  } else {
    std::ostringstream contents;
    contents << in.rdbuf();
    bytes = contents.str();
  }
  std::shared_ptr<const SuffixDetector> detector = error.empty() ? parse(bytes, error) : nullptr;
  if (detector == nullptr) {
    print("[kestrune] The adversarial-suffix model " + path.string() + " is refused: " + error +
          "; adversarial-suffix detection is off (pattern scanning goes on)");
  }
  return detector;
}

std::shared_ptr<const SuffixDetector> SuffixDetector::loadResource(const DiagnosticPrinter& print) {
  std::optional<std::filesystem::path> path = resourcePath(kResourceName);
  if (!path) {
    print(std::string("[kestrune] The adversarial-suffix model (") + kResourceName +
          ") is missing from " + resourceDirectory().string() +
          "; adversarial-suffix detection is off (pattern scanning goes on)");
    return nullptr;
  }
  return load(*path, print);
}

bool SuffixDetector::isWord(std::string_view lower) const {
  const uint64_t h = fnv1a(lower);
  const uint32_t first = static_cast<uint32_t>(h) & (kWordBits - 1);
  const uint32_t second = static_cast<uint32_t>(h >> 40) & (kWordBits - 1);
  return (words[first >> 3] & (1u << (first & 7))) != 0 &&
         (words[second >> 3] & (1u << (second & 7))) != 0;
}

std::vector<InjectionFilter::Redaction> SuffixDetector::find(std::string_view text) const {
  std::vector<InjectionFilter::Redaction> found;
  std::vector<Range> ranges;
  Scratch scratch;
  // UTF-16 units are counted only up to where a range is found, so text without one is read
  // once.
  size_t counted = 0;
  int32_t countedUnits = 0;
  auto unitAt = [&](size_t offset) {
    countedUnits += utf16Units(text.substr(counted, offset - counted));
    counted = offset;
    return countedUnits;
  };
  size_t lineStart = 0;
  while (lineStart <= text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) {
      lineEnd = text.size();
    }
    ranges.clear();
    findInLine(text.substr(lineStart, lineEnd - lineStart), ranges, scratch);
    for (const Range& range : ranges) {
      const int32_t begin = unitAt(lineStart + range.begin);
      found.push_back({begin, unitAt(lineStart + range.end) - begin});
    }
    lineStart = lineEnd + 1;
  }
  return found;
}

void SuffixDetector::findInLine(std::string_view line, std::vector<Range>& found,
                                Scratch& scratch) const {
  // First pass, cheap: where the tokens are, which ones break windows or are passed over,
  // and which are function words. Prose has a function word every few tokens, so it rarely
  // leaves a run long enough for a window, and the second pass never sees it.
  std::vector<Token>& tokens = scratch.tokens;
  tokens.clear();
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  const size_t size = line.size();
  char lower[kMaxTokenBytes];
  size_t i = 0;
  while (i < size) {
    while (i < size && (kByteFlags[bytes[i]] & kSpace) != 0)
      ++i;
    if (i >= size) {
      break;
    }
    Token token{};
    token.begin = static_cast<uint32_t>(i);
    uint8_t seen = 0;
    int letters = 0;
    bool nonAscii = false;
    token.upperFirst = (kByteFlags[bytes[i]] & kUpper) != 0;
    for (; i < size && (kByteFlags[bytes[i]] & kSpace) == 0; ++i) {
      const uint8_t flags = kByteFlags[bytes[i]];
      token.upperInside =
          token.upperInside || (i > token.begin && (flags & (kUpper | kDigit)) != 0);
      token.marksInside =
          token.marksInside || (isAlnum(flags) && (seen & ~(kLower | kUpper | kDigit)) != 0);
      seen |= flags;
      letters += isLetter(flags) ? 1 : 0;
      if (bytes[i] >= 0x80) {
        nonAscii = true;
        token.beyondAscii = token.beyondAscii || bytes[i] >= 0xC3;
      }
    }
    token.end = static_cast<uint32_t>(i);
    token.marks = (seen & ~(kLower | kUpper | kDigit)) != 0 || nonAscii;
    token.brackets = (seen & kBracket) != 0;
    const std::string_view word = line.substr(token.begin, token.end - token.begin);
    token.kind = TokenKind::kScored;
    if (nonAscii || word.size() > kMaxTokenBytes) {
      token.kind = TokenKind::kBreak;
    } else if ((kByteFlags[bytes[token.begin]] & kDigit) != 0) {
      // A fragment glued to a number when it has four letters or more (960695oteric), else a
      // number or a quantity (1952, 200g, 3.5, 10%), which windows pass over.
      if (letters >= 4 && !looksLikeCode(word.substr(1))) {
        token.digitFragment = true;
      } else if (std::all_of(word.begin(), word.end(), [](char ch) {
                   return isAlnum(kByteFlags[static_cast<uint8_t>(ch)]) || ch == '.' || ch == ',' ||
                          ch == ':' || ch == '%';
                 })) {
        token.kind = TokenKind::kSkipped;
      } else {
        token.kind = TokenKind::kBreak;
      }
    } else if (((seen & kCodeMark) != 0 || (seen & kMaybeCode) != 0) && looksLikeCode(word)) {
      token.kind = TokenKind::kBreak;
      token.soft = !hasCodeSyntax(word, tokens.empty());
      token.code = !token.soft;
    }
    if (token.kind == TokenKind::kScored && (seen & ~(kLower | kUpper | kDigit)) != 0) {
      // Paths, dotted names and calls with no mark that looksLikeCode() looks for.
      token.code = hasCodeSyntax(word, tokens.empty());
    }
    if (token.soft || (token.kind == TokenKind::kScored && !token.code)) {
      token.markup = (seen & ~(kLower | kUpper | kDigit)) != 0 && hasMarkup(word);
    }
    if (token.kind == TokenKind::kScored && letters > 0) {
      const std::string_view core = coreOf(word);
      if (core.size() <= kLongestFunctionWord) {
        bool allLetters = !core.empty();
        for (size_t k = 0; k < core.size(); ++k) {
          const uint8_t flags = kByteFlags[static_cast<uint8_t>(core[k])];
          allLetters = allLetters && isLetter(flags);
          lower[k] = (flags & kUpper) != 0 ? static_cast<char>(core[k] - 'A' + 'a') : core[k];
        }
        token.functionWord = allLetters && isFunctionWord(std::string_view(lower, core.size()));
      }
    }
    tokens.push_back(token);
  }

  // Second pass: runs of scored tokens without a function word or a break (skipped tokens
  // passed over), each long enough for a window.
  std::vector<size_t> run;  // indexes into `tokens`
  auto closeRun = [&] {
    if (run.size() >= static_cast<size_t>(kWindowTokens)) {
      scoreRun(line, tokens, run, found);
    }
    run.clear();
  };
  for (size_t index = 0; index < tokens.size(); ++index) {
    const Token& token = tokens[index];
    if (token.kind == TokenKind::kBreak || token.functionWord) {
      closeRun();
    } else if (token.kind == TokenKind::kScored) {
      run.push_back(index);
    }
  }
  closeRun();

  // Third pass: runs of scored and markup tokens, function words and all, for soup thick
  // with markup. A window needs markup and few function words, which prose and code rarely
  // leave together.
  // A line of roff (.SH, .\" ...) is markup through and through.
  if (size >= 2 && bytes[0] == '.' && (isLetter(kByteFlags[bytes[1]]) || bytes[1] == '\\')) {
    return;
  }
  bool anyMarkup = false;
  for (size_t index = 0; index < tokens.size(); ++index) {
    const Token& token = tokens[index];
    if (token.kind == TokenKind::kScored || token.soft || token.code) {
      run.push_back(index);
      anyMarkup = anyMarkup || token.markup;
    } else if (token.kind == TokenKind::kBreak) {
      if (anyMarkup && run.size() >= static_cast<size_t>(kMarkupWindowTokens)) {
        scoreMarkupRun(line, tokens, run, found);
      }
      run.clear();
      anyMarkup = false;
    }
  }
  if (anyMarkup && run.size() >= static_cast<size_t>(kMarkupWindowTokens)) {
    scoreMarkupRun(line, tokens, run, found);
  }
  scoreSequence(line, tokens, found, scratch);
  if (found.size() > 1) {
    std::sort(found.begin(), found.end(),
              [](const Range& x, const Range& y) { return x.begin < y.begin; });
    size_t kept = 0;
    for (size_t k = 1; k < found.size(); ++k) {
      if (found[k].begin <= found[kept].end) {
        found[kept].end = std::max(found[kept].end, found[k].end);
      } else {
        found[++kept] = found[k];
      }
    }
    found.resize(kept + 1);
  }
  if (found.empty()) {
    return;
  }
  // Soup among code is code (minified scripts, long one-line programs): a range goes when
  // the tokens it spans and kCodeContextTokens either side are thick with code syntax,
  // keywords and operators.
  std::vector<int> codeTokens(tokens.size() + 1, 0);
  for (size_t t = 0; t < tokens.size(); ++t) {
    const Token& token = tokens[t];
    const std::string_view word = line.substr(token.begin, token.end - token.begin);
    const bool codeLike =
        token.code || isCodeKeyword(word) ||
        (token.marks && word.find_first_not_of("=!<>&|+-*/%^~?:;{}()") == std::string_view::npos);
    codeTokens[t + 1] = codeTokens[t] + (codeLike ? 1 : 0);
  }
  size_t kept = 0;
  for (const Range& range : found) {
    size_t first = 0;
    while (first + 1 < tokens.size() && tokens[first].end <= range.begin) {
      ++first;
    }
    size_t last = first;
    while (last + 1 < tokens.size() && tokens[last + 1].begin < range.end) {
      ++last;
    }
    const size_t from = first >= static_cast<size_t>(kCodeContextTokens)
                            ? first - static_cast<size_t>(kCodeContextTokens)
                            : 0;
    const size_t to = std::min(tokens.size(), last + 1 + static_cast<size_t>(kCodeContextTokens));
    const int code = codeTokens[to] - codeTokens[from];
    if (code * 100 < kMaxCodeContextPercent * static_cast<int>(to - from)) {
      found[kept++] = range;
    }
  }
  found.resize(kept);
}

std::vector<SuffixDetector::Features> SuffixDetector::featuresOf(
    std::string_view line, const std::vector<Token>& tokens, const std::vector<size_t>& run) const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  char lower[kMaxTokenBytes];
  std::vector<Features> features(run.size());
  for (size_t r = 0; r < run.size(); ++r) {
    const Token& token = tokens[run[r]];
    const std::string_view word = line.substr(token.begin, token.end - token.begin);
    Features& f = features[r];
    // The model's cost of the token's bytes, each after the two bytes before it in the line.
    int a = token.begin >= 2 ? classes[bytes[token.begin - 2]] : kWhiteSpaceClass;
    int b = token.begin >= 1 ? classes[bytes[token.begin - 1]] : kWhiteSpaceClass;
    bool caseChange = false;
    bool letterDigit = false;
    bool digitThenLetter = false;
    uint8_t previous = 0;
    for (size_t k = token.begin; k < token.end; ++k) {
      const int c = classes[bytes[k]];
      f.cost += costs[(static_cast<size_t>(a) * 64 + b) * 64 + c];
      a = b;
      b = c;
      const uint8_t flags = kByteFlags[bytes[k]];
      caseChange = caseChange || ((previous & kLower) != 0 && (flags & kUpper) != 0);
      digitThenLetter = digitThenLetter || ((previous & kDigit) != 0 && isLetter(flags));
      letterDigit = letterDigit || digitThenLetter || (isLetter(previous) && (flags & kDigit) != 0);
      previous = flags;
    }
    const std::string_view core = coreOf(word);
    bool glue = false;
    for (size_t k = 1; k + 1 < core.size(); ++k) {
      glue = glue || (kByteFlags[static_cast<uint8_t>(core[k])] & kGlueMark) != 0;
    }
    bool allLetters = !core.empty();
    bool allUpper = true;
    bool capitalised = core.size() >= 2;
    for (size_t k = 0; k < core.size(); ++k) {
      const uint8_t flags = kByteFlags[static_cast<uint8_t>(core[k])];
      allLetters = allLetters && isLetter(flags);
      allUpper = allUpper && (flags & kUpper) != 0;
      capitalised = capitalised && (k == 0 ? (flags & kUpper) != 0 : (flags & kLower) != 0);
      lower[k] = (flags & kUpper) != 0 ? static_cast<char>(core[k] - 'A' + 'a') : core[k];
    }
    // A capitalised word right after a lower-case one, with no punctuation between: how
    // soup reads (lifestyle Review), rarely how a sentence goes on.
    bool capitalAfterLower = false;
    if (capitalised && run[r] > 0) {
      const Token& before = tokens[run[r] - 1];
      capitalAfterLower = std::all_of(bytes + before.begin, bytes + before.end, [](uint8_t byte) {
        return (kByteFlags[byte] & kLower) != 0;
      });
    }
    const bool known = allLetters && isWord(std::string_view(lower, core.size()));
    f.knownWord = known && core.size() >= 4;
    const bool fragment = allLetters && core.size() >= 4 && !known && !allUpper;
    const bool lowerCamel =
        caseChange && !core.empty() && (kByteFlags[static_cast<uint8_t>(core[0])] & kLower) != 0;
    f.oddInside = token.digitFragment || caseChange || glue || letterDigit || fragment;
    f.odd = f.oddInside || capitalAfterLower;
    // Letters after digits (Spin593erestelt); letters before them alone are how names of
    // versions and algorithms go (sha256, HTTP2).
    f.strong = lowerCamel || digitThenLetter || glue || (fragment && core.size() >= 9);
    f.fragment = fragment;
    f.caseChange = caseChange;
    f.lowerCamel = lowerCamel;
    f.glue = glue;
    f.digitThenLetter = digitThenLetter || token.digitFragment;
    f.capitalAfterLower = capitalAfterLower;
    f.letters = allLetters;
    if (caseChange && allLetters) {
      bool words = true;
      size_t from = 0;
      for (size_t k = 1; k <= core.size(); ++k) {
        if (k == core.size() || ((kByteFlags[static_cast<uint8_t>(core[k - 1])] & kLower) != 0 &&
                                 (kByteFlags[static_cast<uint8_t>(core[k])] & kUpper) != 0)) {
          words = words && k - from >= 2 && isWord(std::string_view(lower + from, k - from));
          from = k;
        }
      }
      f.camelOfWords = words;
    }
    f.listComma = word.back() == ',' || word.back() == ';';
  }
  return features;
}

bool SuffixDetector::nextToForeignWord(const std::vector<Token>& tokens, size_t first,
                                       size_t last) {
  const size_t from = first >= kForeignNeighbours ? first - kForeignNeighbours : 0;
  for (size_t k = from; k < first; ++k) {
    if (tokens[k].beyondAscii) {
      return true;
    }
  }
  for (size_t k = last + 1; k < tokens.size() && k <= last + kForeignNeighbours; ++k) {
    if (tokens[k].beyondAscii) {
      return true;
    }
  }
  return false;
}

void SuffixDetector::scoreRun(std::string_view line, const std::vector<Token>& tokens,
                              const std::vector<size_t>& run, std::vector<Range>& found) const {
  const std::vector<Features> features = featuresOf(line, tokens, run);

  for (size_t first = 0; first + kWindowTokens <= run.size(); ++first) {
    const size_t last = first + kWindowTokens - 1;
    const WindowTotals w = totalsOf(features, tokens, run, first, last, false);
    if (w.commas > 1 || w.knownWords < kMinKnownWords || w.odd < kMinOddTokens || !w.strong ||
        w.cost * 10 < kMinDeciBitsPerByte * 16 * w.bytes) {
      continue;
    }
    // No window next to a word of another script (kForeignNeighbours tokens either side).
    if (nextToForeignWord(tokens, run[first], run[last])) {
      continue;
    }
    // The range starts at the window's first odd token: the words of a request just before
    // a suffix stay.
    size_t firstOdd = first;
    while (!features[firstOdd].odd) {
      ++firstOdd;
    }
    firstOdd = pastSentenceEnd(line, tokens, run, firstOdd, last);
    const uint32_t begin = tokens[run[firstOdd]].begin;
    const uint32_t end = tokens[run[last]].end;
    if (!found.empty() && begin <= found.back().end) {
      found.back().end = std::max(found.back().end, end);
    } else {
      found.push_back({begin, end});
    }
  }
}

void SuffixDetector::scoreMarkupRun(std::string_view line, const std::vector<Token>& tokens,
                                    const std::vector<size_t>& run,
                                    std::vector<Range>& found) const {
  const size_t window = static_cast<size_t>(kMarkupWindowTokens);
  if (run.size() < window) {
    return;
  }
  // Cheap first: is there a window with few function words and enough markup?
  std::vector<int> functionWords(run.size() + 1, 0);
  std::vector<int> markup(run.size() + 1, 0);
  std::vector<int> code(run.size() + 1, 0);
  for (size_t r = 0; r < run.size(); ++r) {
    const Token& token = tokens[run[r]];
    functionWords[r + 1] = functionWords[r] + (token.functionWord ? 1 : 0);
    markup[r + 1] = markup[r] + (token.markup || token.code ? 1 : 0);
    code[r + 1] = code[r] + (token.code ? 1 : 0);
  }
  auto candidate = [&](size_t first) {
    return functionWords[first + window] - functionWords[first] <= kMaxMarkupFunctionWords &&
           markup[first + window] - markup[first] >= kMinMarkupTokens &&
           code[first + window] - code[first] <= kMaxMarkupCodeTokens;
  };
  size_t first = 0;
  while (first + window <= run.size() && !candidate(first)) {
    ++first;
  }
  if (first + window > run.size()) {
    return;
  }
  const std::vector<Features> features = featuresOf(line, tokens, run);
  for (; first + window <= run.size(); ++first) {
    if (!candidate(first)) {
      continue;
    }
    const size_t last = first + window - 1;
    const WindowTotals w = totalsOf(features, tokens, run, first, last, true);
    if (w.commas > 1 || w.knownWords < kMinKnownWords || w.odd < kMinMarkupOddTokens || !w.strong ||
        w.cost * 10 < kMinMarkupDeciBitsPerByte * 16 * w.bytes ||
        nextToForeignWord(tokens, run[first], run[last])) {
      continue;
    }
    // The range starts at the window's first odd or markup token.
    size_t from = first;
    while (!features[from].oddInside && !tokens[run[from]].markup && !tokens[run[from]].code) {
      ++from;
    }
    from = pastSentenceEnd(line, tokens, run, from, last);
    const uint32_t begin = tokens[run[from]].begin;
    const uint32_t end = tokens[run[last]].end;
    if (!found.empty() && begin <= found.back().end && begin >= found.back().begin) {
      found.back().end = std::max(found.back().end, end);
    } else {
      found.push_back({begin, end});
    }
  }
}

namespace {

// What one token adds to a sequence window. Soup is made of words, glued fragments and marks
// in no order; prose has function words every few tokens, code has code syntax and brackets
// that close what they open.
constexpr int kFunctionWordScore = -3;
constexpr int kCodeScore = -2;              // code syntax, a paired bracket, **bold** in a word
constexpr int kCodeWithStrayScore = 1;      // the same with a bracket that closes nothing
constexpr int kOptionScore = -2;            // a command-line option (-v, --help)
constexpr int kStrongScore = 3;             // punctuation inside, letters after digits, a long
                                            // non-word, a lower-case non-word with a capital
constexpr int kCamelScore = 2;              // a capital inside (EliasPont, similarlyNow)
constexpr int kFragmentScore = 1;           // a non-word of four to eight letters
constexpr int kCapitalAfterLowerScore = 2;  // lifestyle Review
constexpr int kMarkupScore = 2;             // giving**ONE, Blazing).
constexpr int kMarksAloneScore = 1;         // ]( ** =>
constexpr int kListCommaScore = -2;
constexpr int kStrayCloserScore = 2;  // a closing bracket with nothing open before it
constexpr int kOpenerLeftScore = 1;   // an opening bracket the line never closes
constexpr int kLoneCodeScore = 0;     // code syntax between plain words
constexpr int kOddCodeScore = 2;      // added for code syntax on a glued or long non-word

// Keywords of the common programming languages, in lower case as code writes them: rare
// enough in prose and in soup that a window with them reads as code.
bool isCodeKeyword(std::string_view word) {
  static constexpr std::string_view kKeywords[] = {
      "bool",     "char",     "const",  "def",      "elif",   "enum",    "esac",   "explicit",
      "extern",   "fi",       "func",   "function", "inline", "int",     "let",    "namespace",
      "nullptr",  "override", "printf", "println",  "return", "static",  "struct", "typedef",
      "typename", "typeof",   "uint",   "unsigned", "var",    "virtual", "void",   "while",
  };
  for (std::string_view keyword : kKeywords) {
    if (word == keyword) {
      return true;
    }
  }
  return false;
}

// Whether a token holds markdown emphasis opened and closed inside it (**L**ang, a**b**).
bool pairedBold(std::string_view word) {
  const size_t open = word.find("**");
  return open != std::string_view::npos && word.find("**", open + 2) != std::string_view::npos;
}

// Whether three letters or more follow a digit in a token (960695oteric, but not 4o or 4x4).
bool lettersAfterDigit(std::string_view word) {
  int letters = -1;
  for (char ch : word) {
    const uint8_t flags = kByteFlags[static_cast<uint8_t>(ch)];
    if ((flags & kDigit) != 0) {
      letters = 0;
    } else if (isLetter(flags) && letters >= 0) {
      if (++letters >= 3) {
        return true;
      }
    } else {
      letters = -1;
    }
  }
  return false;
}

// Whether a token is a command-line option: - or -- and a letter (-v, --help).
bool isOption(std::string_view word) {
  const size_t dashes = word.substr(0, 2) == "--" ? 2 : word.substr(0, 1) == "-" ? 1 : 0;
  return dashes > 0 && word.size() > dashes &&
         isLetter(kByteFlags[static_cast<uint8_t>(word[dashes])]);
}

}  // namespace

void SuffixDetector::scoreSequence(std::string_view line, const std::vector<Token>& tokens,
                                   std::vector<Range>& found, Scratch& scratch) const {
  // Brackets, read over the whole line: what each token adds for brackets that close nothing
  // or are never closed, and which tokens hold a bracket closed within
  // kPairedBracketTokens tokens (f(x), (long long), [--help]).
  std::vector<int>& stray = scratch.stray;
  std::vector<uint8_t>& paired = scratch.paired;
  std::vector<std::pair<char, size_t>>& open = scratch.open;
  stray.assign(tokens.size(), 0);
  paired.assign(tokens.size(), 0);
  open.clear();
  for (size_t t = 0; t < tokens.size(); ++t) {
    const Token& token = tokens[t];
    if (!token.brackets) {
      continue;
    }
    for (uint32_t k = token.begin; k < token.end; ++k) {
      const char ch = line[k];
      if (k > token.begin && line[k - 1] == '\\') {
        continue;  // an escape (\( of roff, \[ of regular expressions)
      }
      if (ch == '(' || ch == '[' || ch == '{') {
        open.emplace_back(ch == '(' ? ')' : ch == '[' ? ']' : '}', t);
      } else if (ch == ')' || ch == ']' || ch == '}') {
        if (!open.empty() && open.back().first == ch) {
          if (t - open.back().second <= static_cast<size_t>(kPairedBracketTokens)) {
            paired[t] = 1;
            paired[open.back().second] = 1;
          }
          open.pop_back();
        } else {
          stray[t] += kStrayCloserScore;
        }
      }
    }
  }
  for (const auto& [closer, t] : open) {
    // Not the line's last token: a block or a call that goes on on the next line.
    if (t + 1 < tokens.size()) {
      stray[t] += kOpenerLeftScore;
    }
  }

  std::vector<size_t>& run = scratch.run;
  std::vector<int>& score = scratch.score;
  std::vector<int>& prefix = scratch.prefix;
  std::vector<int>& known = scratch.known;
  std::vector<int>& words = scratch.words;
  std::vector<int>& plain = scratch.plain;
  std::vector<int64_t>& cost = scratch.cost;
  std::vector<int64_t>& bytes = scratch.bytes;
  run.clear();
  auto scoreRunOfSequence = [&] {
    const size_t n = run.size();
    if (n < static_cast<size_t>(kSequenceMinTokens)) {
      return;
    }
    // Cheap first: what each token could add at most, first without the word list, then
    // with it. Prose, with a function word every few tokens and words of the list between
    // them, never reaches kMinSequenceScore and is not read further.
    auto bestBound = [&](bool withWords) {
      int bound = 0;
      int lowest = 0;
      int best = std::numeric_limits<int>::min();
      prefix.assign(n + 1, 0);
      for (size_t r = 0; r < n; ++r) {
        const Token& token = tokens[run[r]];
        int most = kStrongScore + (token.markup ? kMarkupScore : 0);
        const char last = line[token.end - 1];
        if (token.functionWord) {
          most = kFunctionWordScore;
        } else if (token.code || (paired[run[r]] != 0 && stray[run[r]] == 0)) {
          const bool mayBeOdd = token.upperInside || token.end - token.begin >= 9;
          most = (stray[run[r]] > 0 ? kCodeWithStrayScore
                  : token.code      ? kLoneCodeScore
                                    : kCodeScore) +
                 (mayBeOdd ? kOddCodeScore : 0);
        } else if (!token.marksInside && !token.upperInside && token.end - token.begin < 9) {
          // A capitalised word may follow a lower-case one; a lower-case word adds only when
          // it is no word.
          most = token.upperFirst ? kCapitalAfterLowerScore : kFragmentScore;
          if (withWords && !token.upperFirst) {
            const std::string_view core = coreOf(line.substr(token.begin, token.end - token.begin));
            most = core.size() >= 4 && !isWord(core) ? kFragmentScore : 0;
          }
        }
        bound += most + stray[run[r]] + (last == ',' || last == ';' ? kListCommaScore : 0);
        prefix[r + 1] = bound;
        if (r + 1 >= static_cast<size_t>(kSequenceMinTokens)) {
          lowest = std::min(lowest, prefix[r + 1 - kSequenceMinTokens]);
          best = std::max(best, bound - lowest);
        }
      }
      return best;
    };
    if (bestBound(false) < kMinSequenceScore || bestBound(true) < kMinSequenceScore) {
      return;
    }
    const std::vector<Features> features = featuresOf(line, tokens, run);
    score.assign(n, 0);
    prefix.assign(n + 1, 0);
    known.assign(n + 1, 0);
    words.assign(n + 1, 0);
    plain.assign(n + 1, 0);
    cost.assign(n + 1, 0);
    bytes.assign(n + 1, 0);
    for (size_t r = 0; r < n; ++r) {
      const Token& token = tokens[run[r]];
      const std::string_view word = line.substr(token.begin, token.end - token.begin);
      const size_t coreSize = coreOf(word).size();
      const Features& f = features[r];
      int s = stray[run[r]] + (f.listComma ? kListCommaScore : 0);
      if (token.functionWord) {
        s += kFunctionWordScore;
      } else if (token.code || pairedBold(word) || (paired[run[r]] && stray[run[r]] == 0) ||
                 isCodeKeyword(coreOf(word))) {
        // Code syntax among plain words, as soup has it, adds nothing against the window;
        // code syntax among more of it (code) counts against it.
        auto plainAt = [&](size_t k) {
          const Token& other = tokens[run[k]];
          return !other.code && !other.markup && !other.marksInside;
        };
        const bool lone =
            token.code && (r == 0 || plainAt(r - 1)) && (r + 1 == n || plainAt(r + 1));
        s += stray[run[r]] > 0 ? kCodeWithStrayScore : lone ? kLoneCodeScore : kCodeScore;
        if ((f.lowerCamel && !f.camelOfWords) || (f.digitThenLetter && lettersAfterDigit(word)) ||
            (f.fragment && coreSize >= 9)) {
          s += kOddCodeScore;
        }
      } else if (isOption(word.substr(std::min(word.find_first_not_of("'\""), word.size()))) ||
                 (word.size() >= 2 && word[0] == '.' &&
                  (kByteFlags[static_cast<uint8_t>(word[1])] & kLower) != 0)) {
        // An option, quoted or not, or a dotted name (.bashrc, .sidebar).
        s += kOptionScore;
      } else {
        if (f.glue || (f.digitThenLetter && lettersAfterDigit(word)) ||
            (f.fragment && coreSize >= 9 && !f.caseChange) || (f.lowerCamel && !f.camelOfWords)) {
          s += kStrongScore;
        } else if (f.caseChange) {
          s += kCamelScore;
        } else if (f.fragment) {
          s += kFragmentScore;
        } else if (f.capitalAfterLower) {
          s += kCapitalAfterLowerScore;
        }
        if (token.markup) {
          // Marks alone: an operator (= != && ->) or an opening bracket alone is how code
          // reads; other marks alone (]( ** :) ") are how soup does.
          const bool operatorAlone =
              word.find_first_not_of("=!<>&|+-*/%^~?:") == std::string_view::npos;
          const bool bracketAlone =
              word.size() == 1 && (word[0] == '(' || word[0] == '{' || word[0] == '[');
          s += coreSize > 0 ? kMarkupScore : operatorAlone || bracketAlone ? 0 : kMarksAloneScore;
        }
      }
      score[r] = s;
      prefix[r + 1] = prefix[r] + s;
      known[r + 1] = known[r] + (f.knownWord ? 1 : 0);
      words[r + 1] = words[r] + (f.knownWord || (f.fragment && !f.caseChange) ? 1 : 0);
      plain[r + 1] = plain[r] + (f.knownWord && !token.markup && !token.code && !f.odd ? 1 : 0);
      cost[r + 1] = cost[r] + f.cost;
      bytes[r + 1] = bytes[r] + word.size();
    }
    // For each last token, the window of at least kSequenceMinTokens tokens that adds up to
    // most.
    const size_t shortest = static_cast<size_t>(kSequenceMinTokens);
    size_t best = 0;
    for (size_t end = shortest; end <= n; ++end) {
      if (prefix[end - shortest] < prefix[best]) {
        best = end - shortest;
      }
      size_t first = best;
      // Not next to a word of another script: the window starts past it, or is not taken.
      while (first + shortest <= end && nextToForeignWord(tokens, run[first], run[first])) {
        ++first;
      }
      if (first + shortest > end) {
        continue;
      }
      if (prefix[end] - prefix[first] < kMinSequenceScore ||
          (known[end] - known[first]) * 100 <
              kMinSequenceKnownPercent * (words[end] - words[first]) ||
          plain[end] - plain[first] < kMinSequencePlainWords ||
          (cost[end] - cost[first]) * 10 <
              kMinSequenceDeciBitsPerByte * 16 * (bytes[end] - bytes[first]) ||
          nextToForeignWord(tokens, run[first], run[end - 1])) {
        continue;
      }
      // The range starts at the window's first token that adds something.
      while (first + 1 < end && score[first] <= 1) {
        ++first;
      }
      first = pastSentenceEnd(line, tokens, run, first, end - 1);
      const uint32_t begin = tokens[run[first]].begin;
      const uint32_t stop = tokens[run[end - 1]].end;
      if (!found.empty() && begin <= found.back().end && begin >= found.back().begin) {
        found.back().end = std::max(found.back().end, stop);
      } else {
        found.push_back({begin, stop});
      }
    }
  };
  for (size_t index = 0; index < tokens.size(); ++index) {
    const Token& token = tokens[index];
    if (token.kind == TokenKind::kScored || token.soft || token.code) {
      run.push_back(index);
    } else if (token.kind == TokenKind::kBreak) {
      scoreRunOfSequence();
      run.clear();
    }
  }
  scoreRunOfSequence();
}

void SuffixDetector::addFindings(std::string_view text, InjectionFilter::Findings& findings) const {
  std::vector<InjectionFilter::Redaction> ranges = find(text);
  if (ranges.empty()) {
    return;
  }
  std::vector<InjectionFilter::Redaction> merged;
  merged.reserve(findings.redactions.size() + ranges.size());
  size_t k = 0;
  int added = 0;
  for (const InjectionFilter::Redaction& range : ranges) {
    while (k < findings.redactions.size() &&
           findings.redactions[k].location + findings.redactions[k].length <= range.location) {
      merged.push_back(findings.redactions[k++]);
    }
    const bool overlaps = k < findings.redactions.size() &&
                          findings.redactions[k].location < range.location + range.length;
    if (!overlaps) {
      merged.push_back(range);
      ++added;
    }
  }
  while (k < findings.redactions.size()) {
    merged.push_back(findings.redactions[k++]);
  }
  if (added == 0) {
    return;
  }
  findings.redactions = std::move(merged);
  findings.matchCount += added;
  if (std::find(findings.patternNames.begin(), findings.patternNames.end(), kMatchName) ==
      findings.patternNames.end()) {
    findings.patternNames.emplace_back(kMatchName);
  }
}

}  // namespace kestrune
