#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/arguments.h"
#include "cli/command.h"
#include "detection/injection_filter.h"
#include "detection/pattern_file.h"
#include "detection/pattern_manager.h"
#include "detection/request_body_scan.h"
#include "platform/console.h"
#include "platform/utf8.h"

namespace kestrune::cli {
namespace {

constexpr const char kScanHelp[] =
    "Usage: kestrune scan [FILE|-] [--patterns FILE]\n"
    "\n"
    "Scans text for prompt injections the way the proxy scans request bodies, and prints\n"
    "the result as JSON: matchCount, patternNames and redactedText. The text is FILE, or\n"
    "standard input when FILE is \"-\" or not given; one final line break is not part of it.\n"
    "Use it to try your own patterns before saving them to the data directory.\n"
    "\n"
    "Options:\n"
    "  --patterns FILE  scan with this pattern file instead of the current patterns\n"
    "                   (your patterns.json in the data directory, else the built-in set)\n"
    "  -h, --help       show this help\n"
    "\n"
    "Exit status: 0 nothing found, 1 something found, 2 error.\n"
    "Lines about loading patterns (\"[kestrune] ...\") go to standard error.\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "kestrune scan: %s\n", message.c_str());
  return kExitUsage;
}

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
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::optional<std::string> data = readStream(file);
  if (!data) {
    error = std::strerror(errno);
  }
  std::fclose(file);
  return data;
}

// The filter from a pattern file given on the command line, with a clear message for every
// way the file can be unusable, and a warning for each pattern that does not compile.
std::shared_ptr<const InjectionFilter> filterFromFile(const std::string& path, std::string& error) {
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
  std::vector<FilterPattern> patterns = compilePatternSet(*set, &failures);
  for (const PatternCompileFailure& failure : failures) {
    std::fprintf(stderr, "kestrune scan: pattern '%s' skipped: %s\n", failure.id.c_str(),
                 failure.message.c_str());
  }
  if (patterns.empty()) {
    error = set->patterns.empty() ? "'" + path + "' has no patterns"
                                  : "no pattern in '" + path + "' compiles";
    return nullptr;
  }
  printErrorLine("[kestrune] Loaded " + std::to_string(patterns.size()) + " patterns from " +
                 std::filesystem::path(path).filename().string() +
                 " (SHA-256: " + digestPrefix(*bytes) + "...)");
  return std::make_shared<const InjectionFilter>(std::move(patterns));
}

}  // namespace

int runScan(const std::vector<std::string>& argv) {
  Arguments arguments(argv);
  std::optional<std::string> input;
  std::optional<std::string> patternsPath;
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
    const std::string& next = arguments.peek();
    if (next.size() > 1 && next[0] == '-') {
      std::fprintf(stderr, "kestrune scan: unknown argument '%s'\n\n%s", next.c_str(), kScanHelp);
      return kExitUsage;
    }
    if (input) {
      return fail("only one input can be scanned (got '" + *input + "' and '" + next + "')");
    }
    input = arguments.take();
  }

  std::string text;
  std::string reason;
  if (!input || *input == "-") {
    std::optional<std::string> data = readStream(stdin);
    if (!data) {
      return fail(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    text = std::move(*data);
  } else {
    std::optional<std::string> data = readPath(*input, reason);
    if (!data) {
      return fail("cannot read '" + *input + "': " + reason);
    }
    text = std::move(*data);
  }
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
    text.resize(text.size() - 2);
  } else if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  text = decodeUtf8Lossy(text);

  // Standard output carries the result alone.
  InjectionFilter::setScanLimitPrinter(printErrorLine);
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

  BodyScanResult result = scanRequestBody(*filter, text, false);
  nlohmann::json output = {{"matchCount", result.matchCount},
                           {"patternNames", result.patternNames},
                           {"redactedText", result.redactedBody ? *result.redactedBody : text}};
  std::string dumped = output.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(dumped.data(), 1, dumped.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return result.matchCount > 0 ? kExitFailure : kExitOk;
}

}  // namespace kestrune::cli
