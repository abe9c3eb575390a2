/*
 * Implements kestrune scan. It parses the options, builds an injection filter from a given pattern
 * file or from the current patterns, and may load an adversarial-suffix detector. It then scans
 * either the whole input as one body or, with --jsonl, each input line separately. Both paths call
 * scanRequestBody with the same BodyScanOptions and turn the result into JSON through resultObject
 * and writeJsonLine, so standard output carries only results while loading messages go to standard
 * error. The exit status is 0 when nothing is found, 1 for any match or refusal, and 2 for usage,
 * input or read errors.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/arguments.h"
#include "cli/command.h"
#include "detection/injection_filter.h"
#include "detection/pattern_file.h"
#include "detection/pattern_manager.h"
#include "detection/request_body_scan.h"
#include "detection/suffix_detector.h"
#include "platform/console.h"
#include "platform/user_defaults.h"
#include "system/managed_config.h"

namespace kestrune::cli {
namespace {

constexpr const char kScanHelp[] =
    "Usage: kestrune scan [FILE|-] [--patterns FILE] [--content-type TYPE] [--jsonl]\n"
    "                     [--system-prompts scan|spare]\n"
    "                     [--suffixes | --no-suffixes] [--suffix-model FILE]\n"
    "\n"
    "Scans text for prompt injections the way the proxy scans request bodies, and prints\n"
    "the result as JSON: matchCount, patternNames and redactedText (and \"refused\", the\n"
    "status and reason, for a body the proxy would refuse). The text is FILE, or standard\n"
    "input when FILE is \"-\" or not given; one final line break is not part of it. Its bytes\n"
    "are scanned as they are, as the proxy scans them.\n"
    "Use it to try your own patterns before saving them to the data directory.\n"
    "\n"
    "Options:\n"
    "  --patterns FILE  scan with this pattern file instead of the current patterns\n"
    "                   (your patterns.json in the data directory, else the built-in set)\n"
    "  --content-type TYPE  read the text as a body of this Content-Type, as the proxy\n"
    "                   would (JSON, multipart with its boundary); by default a text whose\n"
    "                   first character is { or [ is read as JSON\n"
    "  --system-prompts scan|spare  scan the system prompts of JSON bodies (system and\n"
    "                   developer messages, a top-level \"system\" or \"instructions\") or\n"
    "                   spare them, as the proxy does with the scanSystemPrompts setting;\n"
    "                   by default as the setting in effect says\n"
    "  --jsonl          scan many texts, one per input line: each line is a JSON string or\n"
    "                   an object with a string \"text\" (other keys are ignored); each is\n"
    "                   answered by one line of compact JSON, the result as above, or an\n"
    "                   object with \"error\" for a line that is not such input\n"
    "  --suffixes       also look for adversarial suffixes (optimised token soup), named\n"
    "                   \"adversarial-suffix\"; by default as the setting\n"
    "                   \"scanAdversarialSuffixes\" says (off unless set)\n"
    "  --no-suffixes    do not look for adversarial suffixes\n"
    "  --suffix-model FILE  the suffix model to use instead of the shipped one (implies\n"
    "                   --suffixes); a file that fails its checks is an error\n"
    "  -h, --help       show this help\n"
    "\n"
    "Exit status: 0 nothing found, 1 something found or refused (in any line), 2 error (with "
    "--jsonl,\n"
    "also when any line was not valid input; the other lines are still scanned).\n"
    "Lines about loading patterns (\"[kestrune] ...\") go to standard error.\n";

// Prints the message with the command prefix to standard error and returns the usage status, so
// callers can write return fail(...).
int fail(const std::string& message) {
  std::fprintf(stderr, "kestrune scan: %s\n", message.c_str());
  return kExitUsage;
}

// Reads 64 KiB chunks until fread returns 0. Only a stream error gives nullopt; empty input gives
// an empty string.
std::optional<std::string> readStream(FILE* stream) {
  std::string data;
  char buffer[64 * 1024];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
    data.append(buffer, got);
  }
  if (std::ferror(stream)) {
    return std::nullopt;
  }
  return data;
}

// Reads a whole file; on failure `error` says why.
std::optional<std::string> readPath(const std::string& path, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    // strerror(errno) describes why fopen failed, for example a missing file or a denied
    // permission.
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::optional<std::string> data = readStream(file);
  if (!data) {
    // The errno used here is whatever the failed read left behind.
    error = std::strerror(errno);
  }
  std::fclose(file);
  return data;
}

// The filter from a pattern file given on the command line, with a clear message for every
// way the file can be unusable, and a warning for each pattern that does not compile.
std::shared_ptr<const InjectionFilter> filterFromFile(const std::string& path, std::string& error) {
  // reason is reused for both the read error and the decode error.
  std::string reason;
  std::optional<std::string> bytes = readPath(path, reason);
  if (!bytes) {
    error = "cannot read pattern file '" + path + "': " + reason;
    return nullptr;
  }
  std::optional<PatternSetJSON> set = decodePatternSet(*bytes, &reason);
  if (!set) {
    error = "'" + path + "' is not a valid pattern file: " + reason;
    return nullptr;
  }
  std::vector<PatternCompileFailure> failures;
  // Patterns that do not compile are reported and skipped; the rest still form the filter.
  std::vector<FilterPattern> patterns = compilePatternSet(*set, &failures);
  for (const PatternCompileFailure& failure : failures) {
    std::fprintf(stderr, "kestrune scan: pattern '%s' skipped: %s\n", failure.id.c_str(),
                 failure.message.c_str());
  }
  // When nothing compiled, the message tells a file with no patterns apart from one whose patterns
  // all failed.
  if (patterns.empty()) {
    error = set->patterns.empty() ? "'" + path + "' has no patterns"
                                  : "no pattern in '" + path + "' compiles";
    return nullptr;
  }
  // The digest prefix of the file's bytes shows which file was actually loaded.
  printErrorLine("[kestrune] Loaded " + std::to_string(patterns.size()) + " patterns from " +
                 std::filesystem::path(path).filename().string() +
                 " (SHA-256: " + digestPrefix(*bytes) + "...)");
  return std::make_shared<const InjectionFilter>(std::move(patterns));
}

// redactedText falls back to the original text when the scan made no redacted body. "refused"
// appears only for a nonzero refusalStatus, and "systemPromptSpared" only when it is true, so an
// absent key means the case did not occur.
nlohmann::json resultObject(const BodyScanResult& result, const std::string& text) {
  nlohmann::json object = {{"matchCount", result.matchCount},
                           {"patternNames", result.patternNames},
                           {"redactedText", result.redactedBody ? *result.redactedBody : text}};
  if (result.refusalStatus != 0) {
    object["refused"] = {{"status", result.refusalStatus}, {"reason", result.refusalReason}};
  }
  if (result.systemPromptSpared) {
    object["systemPromptSpared"] = true;
  }
  return object;
}

void writeJsonLine(const nlohmann::json& value, int indent) {
  // The replace handler substitutes invalid UTF-8 instead of throwing, since scanned bytes can be
  // anything. Indent -1 gives one compact line (for --jsonl), and 2 gives pretty output.
  std::string dumped = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  dumped += '\n';
  std::fwrite(dumped.data(), 1, dumped.size(), stdout);
  // Flushing after each result lets a reader on a pipe see every answer as soon as its line is
  // scanned.
  std::fflush(stdout);
}

// The text of one --jsonl input line: a JSON string, or an object whose "text" is one.
std::optional<std::string> lineText(std::string_view line, std::string& error) {
  // With exceptions off, parse returns a discarded value for bad JSON instead of throwing, so an
  // empty line becomes "not valid JSON".
  nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded()) {
    error = "not valid JSON";
    return std::nullopt;
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_object()) {
    auto text = value.find("text");
    // "text" must be a string; {"text": 5} is an error, and other keys are ignored.
    if (text != value.end() && text->is_string()) {
      return text->get<std::string>();
    }
    error = "the object has no string \"text\"";
    return std::nullopt;
  }
  // Numbers, arrays, booleans and null end up here.
  error = "expected a JSON string or an object with \"text\"";
  return std::nullopt;
}

// Scans every line of `stream` with one filter, answering each with one line.
int scanLines(FILE* stream, const InjectionFilter& filter, const BodyScanOptions& options) {
  bool found = false;
  bool invalid = false;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  // number counts lines from 1 for the error messages; every line, including an invalid one, gets
  // exactly one answer line.
  for (long number = 1; (length = getline(&buffer, &capacity, stream)) >= 0; ++number) {
    std::string_view line(buffer, static_cast<size_t>(length));
    // A trailing "\n" and then a "\r" are stripped, so CRLF input parses the same as LF input.
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::string error;
    std::optional<std::string> text = lineText(line, error);
    if (!text) {
      invalid = true;
      writeJsonLine({{"error", "line " + std::to_string(number) + ": " + error}}, -1);
      continue;
    }
    // Each line is scanned as plain text, with no JSON-body or multipart reading; --content-type
    // plays no part here.
    BodyScanResult result = scanRequestBody(filter, *text, false, {}, options);
    found = found || result.matchCount > 0 || result.refusalStatus != 0;
    writeJsonLine(resultObject(result, *text), -1);
  }
  // The error state and errno are captured before free, which could change errno.
  bool readFailed = std::ferror(stream) != 0;
  int readErrno = errno;
  std::free(buffer);
  if (readFailed) {
    return fail(std::string("cannot read input: ") + std::strerror(readErrno));
  }
  // Any invalid line makes the status 2, and this takes precedence over 1 even when matches were
  // found.
  if (invalid) {
    return kExitUsage;
  }
  return found ? kExitFailure : kExitOk;
}

}  // namespace

int runScan(const std::vector<std::string>& argv) {
  Arguments arguments(argv);
  std::optional<std::string> input;
  std::optional<std::string> patternsPath;
  std::optional<std::string> contentType;
  std::optional<std::string> suffixModelPath;
  std::optional<bool> suffixesWanted;
  bool jsonLines = false;
  // The system-prompt default comes from the setting in effect; --system-prompts overrides it.
  BodyScanOptions options{systemPromptScanning(UserDefaults()).scan};
  while (!arguments.done()) {
    std::string value;
    std::string error;
    if (arguments.flag("--help") || arguments.flag("-h")) {
      std::fputs(kScanHelp, stdout);
      return kExitOk;
    }
    if (arguments.option("--patterns", value, error)) {
      if (!error.empty()) {
        return fail(error);
      }
      patternsPath = value;
      continue;
    }
    if (arguments.option("--content-type", value, error)) {
      if (!error.empty()) {
        return fail(error);
      }
      contentType = value;
      continue;
    }
    if (arguments.option("--system-prompts", value, error)) {
      if (!error.empty()) {
        return fail(error);
      }
      if (value != "scan" && value != "spare") {
        return fail("--system-prompts takes \"scan\" or \"spare\", not '" + value + "'");
      }
      options.scanSystemPrompts = value == "scan";
      continue;
    }
    if (arguments.flag("--jsonl")) {
      jsonLines = true;
      continue;
    }
    if (arguments.flag("--suffixes")) {
      suffixesWanted = true;
      continue;
    }
    if (arguments.flag("--no-suffixes")) {
      suffixesWanted = false;
      continue;
    }
    if (arguments.option("--suffix-model", value, error)) {
      if (!error.empty()) {
        return fail(error);
      }
      suffixModelPath = value;
      continue;
    }
    const std::string& next = arguments.peek();
    // An argument longer than one character that starts with '-' is an unknown option; a lone "-"
    // falls through as the input, meaning standard input.
    if (next.size() > 1 && next[0] == '-') {
      std::fprintf(stderr, "kestrune scan: unknown argument '%s'\n\n%s", next.c_str(), kScanHelp);
      return kExitUsage;
    }
    // A second positional argument is an error, not a replacement for the first.
    if (input) {
      return fail("only one input can be scanned (got '" + *input + "' and '" + next + "')");
    }
    input = arguments.take();
  }

  FILE* stream = stdin;
  if (input && *input != "-") {
    stream = std::fopen(input->c_str(), "rb");
    if (stream == nullptr) {
      return fail("cannot read '" + *input + "': " + std::strerror(errno));
    }
  }
  // Closes an opened file on every return below, and leaves stdin open.
  struct Closer {
    FILE* stream;
    ~Closer() {
      if (stream != stdin)
        std::fclose(stream);
    }
  } closer{stream};

  // Standard output carries the result alone.
  InjectionFilter::setScanLimitPrinter(printErrorLine);
  // A pattern file replaces the current patterns entirely; otherwise loadInitialFilter loads the
  // current patterns and reports through standard error.
  std::shared_ptr<const InjectionFilter> filter;
  if (patternsPath) {
    std::string error;
    filter = filterFromFile(*patternsPath, error);
    if (filter == nullptr) {
      return fail(error);
    }
  } else {
    filter = PatternManager::loadInitialFilter(printErrorLine);
  }
  std::shared_ptr<const SuffixDetector> suffixes;
  // suffixesWanted == false holds only after an explicit --no-suffixes, because an empty optional
  // never compares equal to false.
  if (suffixModelPath && suffixesWanted == false) {
    return fail("--suffix-model and --no-suffixes contradict each other");
  }
  // An explicit model turns detection on whatever the setting says, and a model that cannot be
  // read or parsed is an error.
  if (suffixModelPath) {
    std::string error;
    std::optional<std::string> bytes = readPath(*suffixModelPath, error);
    if (!bytes) {
      return fail("cannot read suffix model '" + *suffixModelPath + "': " + error);
    }
    suffixes = SuffixDetector::parse(*bytes, error);
    if (suffixes == nullptr) {
      return fail("the suffix model '" + *suffixModelPath + "' is refused: " + error);
    }
  } else if (suffixesWanted.value_or(
                 UserDefaults().boolean(settings::kScanAdversarialSuffixes).value_or(false))) {
    // With neither flag the setting decides, and no flags with the setting unset means off. A
    // model that fails to load is an error only after an explicit --suffixes; when detection came
    // from the setting, the scan goes on without it.
    suffixes = SuffixDetector::loadResource(printErrorLine);
    if (suffixes == nullptr && suffixesWanted.value_or(false)) {
      return fail("adversarial-suffix detection was asked for, but its model cannot be used");
    }
  }
  // A raw pointer; suffixes stays alive until runScan returns, which covers every scan.
  options.suffixes = suffixes.get();
  // --jsonl reads the stream line by line instead of reading it whole.
  if (jsonLines) {
    return scanLines(stream, *filter, options);
  }

  std::optional<std::string> data = readStream(stream);
  if (!data) {
    return fail(stream == stdin ? std::string("cannot read standard input: ") + std::strerror(errno)
                                : "cannot read '" + *input + "': " + std::strerror(errno));
  }
  // With --content-type, the JSON decision and the multipart boundary come from it; without it,
  // the body goes in as non-JSON with no boundary.
  std::string text = std::move(*data);
  // Only one final line break is removed: "a\r\n" becomes "a", and "a\n\n" becomes "a\n".
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
    text.resize(text.size() - 2);
  } else if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  // The bytes as they are: the proxy repairs nothing before it scans.
  BodyScanResult result = contentType
                              ? scanRequestBody(*filter, text, isJsonContentType(*contentType),
                                                multipartBoundary(*contentType), options)
                              : scanRequestBody(*filter, text, false, {}, options);
  writeJsonLine(resultObject(result, text), 2);
  // The single-text path has no invalid-input case, so the status is 1 for a match or a refusal
  // and 0 otherwise.
  return result.matchCount > 0 || result.refusalStatus != 0 ? kExitFailure : kExitOk;
}

}  // namespace kestrune::cli
