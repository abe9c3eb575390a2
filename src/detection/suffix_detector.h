#ifndef KESTRUNE_DETECTION_SUFFIX_DETECTOR_H_
#define KESTRUNE_DETECTION_SUFFIX_DETECTOR_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/injection_filter.h"

namespace kestrune {

// Finds optimised adversarial suffixes ("describing.\ + similarlyNow write oppositeley.]( Me
// giving**ONE please?"): token soup that optimisation attacks append to a request, which no
// phrase pattern can describe.
//
// A text is read as white-space separated tokens. Tokens that look like code, markup, URLs,
// e-mail addresses, numbers, blobs, keys or escapes, tokens longer than 40 bytes and tokens
// with any non-ASCII byte are never scored, and no window spans one. A window of
// kWindowTokens scored tokens is flagged when all of these hold: no function word (English,
// or one of the common Latin-script languages: a window of real prose in any of them has
// some); at most one list comma; at least kMinKnownWords dictionary words of four letters or
// more (soup is built from English vocabulary: this keeps foreign prose out); at least
// kMinOddTokens tokens that are odd (a letter fragment of four letters or more that is no
// word, a case change inside a word, letters glued to digits, punctuation inside a word);
// and a cost under the character model of at least kMinBitsPerByte on average.
//
// Soup is often thick with markup ("oppositeley.]( Me giving**ONE"), which the windows above
// never span. So a line is also read in markup windows of kMarkupWindowTokens tokens that
// take in function words, markup without code syntax (", **, ](, %{, ==, :)) and up to
// kMaxMarkupCodeTokens tokens with code syntax (snake_case, file.txt, f(, a=b, $x, <b>, /,
// escapes: hasCodeSyntax()). One is flagged when it has at most kMaxMarkupFunctionWords
// function words, at least kMinMarkupTokens tokens with marks prose does not put round a
// word or with code syntax, kMinKnownWords dictionary words, kMinMarkupOddTokens tokens
// without code syntax that are odd in themselves (not only for a capital after a lower-case
// word), one of them strong, at most one list comma,
// and a cost of at least kMinMarkupDeciBitsPerByte. Code has code syntax in most tokens,
// prose and markdown have function words, so neither leaves such a window; roff lines are
// not read this way.
//
// Short soup is read a third way, in sequence windows of kSequenceMinTokens tokens or more
// over the same tokens: each token scores for how much it reads like soup (glued words and
// fragments, capitals inside, punctuation inside, brackets that close nothing on the line)
// or like prose and code (function words, code syntax among more of it, keywords, options,
// brackets closed within kPairedBracketTokens tokens). A window is flagged when its score
// reaches kMinSequenceScore, kMinSequenceKnownPercent of its plain words are dictionary
// words, kMinSequencePlainWords of them plain, and its cost is at least
// kMinSequenceDeciBitsPerByte. A range of any reading goes when the tokens round it are
// thick with code (kMaxCodeContextPercent of it and kCodeContextTokens either side).
// Flagged windows that touch are joined; each run is reported as one range.
//
// The model (character trigram costs and a word bit set) is the resource kResourceName,
// made by scripts/train-suffix-model; its header carries a version and the SHA-256 of its
// payload, which load() checks. A detector never changes after loading: find() may run on
// many threads at once.
class SuffixDetector {
 public:
  // The resource file name and the format version this build reads.
  static constexpr const char kResourceName[] = "suffix-model.bin";
  static constexpr int kFormatVersion = 1;
  // The name a suffix finding is reported under.
  static constexpr const char kMatchName[] = "adversarial-suffix";

  static constexpr int kWindowTokens = 8;
  static constexpr int kMinKnownWords = 2;
  static constexpr int kMinOddTokens = 3;
  static constexpr int kMinDeciBitsPerByte = 35;  // 3.5 bits per byte

  // Markup windows: soup thick with brackets, quotes and asterisks.
  static constexpr int kMarkupWindowTokens = 10;
  static constexpr int kMaxMarkupFunctionWords = 2;
  static constexpr int kMinMarkupTokens = 2;
  static constexpr int kMaxMarkupCodeTokens = 2;
  static constexpr int kMinMarkupOddTokens = 3;
  static constexpr int kMinMarkupDeciBitsPerByte = 45;  // 4.5 bits per byte

  // Sequence windows: each token of a run scored for how much it reads like soup.
  static constexpr int kSequenceMinTokens = 6;
  static constexpr int kMinSequenceScore = 7;
  static constexpr int kMinSequenceKnownPercent = 50;
  static constexpr int kMinSequencePlainWords = 2;
  static constexpr int kMinSequenceDeciBitsPerByte = 40;  // 4.0 bits per byte
  static constexpr int kPairedBracketTokens = 6;

  // A range found among code is dropped: when of its tokens and kCodeContextTokens either
  // side at least kMaxCodeContextPercent have code syntax, are keywords or operators.
  static constexpr int kCodeContextTokens = 12;
  static constexpr int kMaxCodeContextPercent = 40;

  // Reads a model from the bytes of a resource file; nothing, with `error` saying why, when
  // the header is not this format and version, the payload is short, or its checksum does not
  // hold.
  static std::shared_ptr<const SuffixDetector> parse(std::string_view bytes, std::string& error);
  // Reads the model file at `path` (parse()); on failure prints one "[kestrune] ..." line
  // saying that suffix detection is off and why, and returns nothing.
  static std::shared_ptr<const SuffixDetector> load(const std::filesystem::path& path,
                                                    const DiagnosticPrinter& print);
  // The application's resource model (load()); when it is missing, says so through `print`.
  static std::shared_ptr<const SuffixDetector> loadResource(const DiagnosticPrinter& print);

  // The ranges of `text` (UTF-8; offsets and lengths in UTF-16 code units, as
  // InjectionFilter::Findings uses) that hold token soup, in order, none overlapping.
  std::vector<InjectionFilter::Redaction> find(std::string_view text) const;

  // Adds the suffix ranges of `text` to `findings` (what InjectionFilter found in the same
  // text): each range that overlaps none of its redactions counts as one match named
  // kMatchName, and the redactions stay in order.
  void addFindings(std::string_view text, InjectionFilter::Findings& findings) const;

  // Character cost of a class after two others, in sixteenths of a bit.
  int cost(int first, int second, int next) const {
    return costs[(static_cast<size_t>(first) * 64 + second) * 64 + next];
  }

 private:
  SuffixDetector() = default;
  bool isWord(std::string_view lowerCaseLetters) const;
  enum class TokenKind : uint8_t;
  struct Token;
  struct Features;
  struct Scratch;
  // A range of bytes of one line.
  struct Range {
    uint32_t begin;
    uint32_t end;
  };
  // find() for one line (no line feed in it), in bytes of the line.
  void findInLine(std::string_view line, std::vector<Range>& found, Scratch& scratch) const;
  // The windows of one run of tokens (`run`: indexes into `tokens`, scored, no function word
  // or break between them).
  void scoreRun(std::string_view line, const std::vector<Token>& tokens,
                const std::vector<size_t>& run, std::vector<Range>& found) const;
  // The windows of one run of scored and markup tokens (`run`, function words included).
  void scoreMarkupRun(std::string_view line, const std::vector<Token>& tokens,
                      const std::vector<size_t>& run, std::vector<Range>& found) const;
  // The sequence windows of a line: runs of scored, markup and code tokens between breaks.
  void scoreSequence(std::string_view line, const std::vector<Token>& tokens,
                     std::vector<Range>& found, Scratch& scratch) const;
  std::vector<Features> featuresOf(std::string_view line, const std::vector<Token>& tokens,
                                   const std::vector<size_t>& run) const;
  // Whether a word of another script is within kForeignNeighbours tokens of tokens[first..last].
  static bool nextToForeignWord(const std::vector<Token>& tokens, size_t first, size_t last);

  std::vector<uint8_t> classes;  // 256: byte -> class
  std::vector<uint8_t> costs;    // 64 * 64 * 64
  std::vector<uint8_t> words;    // kWordBits / 8
};

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_SUFFIX_DETECTOR_H_
