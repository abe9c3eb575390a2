#ifndef KESTRUNE_PROXY_CONTENT_DECODING_H_
#define KESTRUNE_PROXY_CONTENT_DECODING_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

// The content codings a request body may carry and that the proxy can undo to scan it.
enum class ContentCoding { kGzip, kDeflate, kBrotli, kZstd };

// The codings named by a request's Content-Encoding fields, in the order the sender applied
// them, or the first coding the proxy cannot undo.
struct ContentCodings {
  std::vector<ContentCoding> codings;  // empty: no coding ("identity" or no field)
  std::optional<std::string> unsupported;

  static constexpr size_t kMaxStacked = 4;
};

// Reads every Content-Encoding field of `fields` (names compared without regard to case;
// several fields and comma-separated lists are read in order as one list). "gzip",
// "x-gzip", "deflate", "br" and "zstd" are known, "identity" is skipped, and letter case
// and surrounding spaces do not matter; empty list elements are skipped. Any other coding,
// or more than kMaxStacked codings, make `unsupported` name the offending value.
ContentCodings readContentCodings(const std::vector<std::pair<std::string, std::string>>& fields);

// The name of a coding as it appears in a Content-Encoding field ("gzip", "br", ...).
const char* contentCodingName(ContentCoding coding);

// The outcome of undoing a body's content codings.
struct DecodedContent {
  enum class Status {
    kOk,        // `body` holds the decoded bytes
    kTooLarge,  // some stage would produce more than the limit; decoding stopped there
    kCorrupt,   // not a valid stream of the named coding (including data after its end)
  };
  Status status = Status::kOk;
  std::string body;
  std::string detail;  // for kTooLarge and kCorrupt: which coding failed, and how
};

// Undoes `codings` (as applied by the sender, so the last is undone first). No stage may
// produce more than `maxBytes`: decoding stops as soon as that much output is exceeded, so
// a small compressed body cannot make the proxy hold more than the limit (decompression
// bombs end as kTooLarge). gzip accepts concatenated members; deflate accepts the zlib
// format and, as some clients send, raw deflate data; zstd accepts concatenated frames with
// windows up to 8 MiB (RFC 9659's limit for HTTP). Trailing bytes after the end of a stream
// make it kCorrupt. Pure; safe to call from many threads at once.
DecodedContent decodeContent(std::string_view body, const std::vector<ContentCoding>& codings,
                             size_t maxBytes);

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_CONTENT_DECODING_H_
