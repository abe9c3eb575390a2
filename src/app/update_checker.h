#ifndef KESTRUNE_APP_UPDATE_CHECKER_H_
#define KESTRUNE_APP_UPDATE_CHECKER_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The release a feed announces.
struct UpdateFeed {
  std::string version;      // dotted numbers, "1.2.3"
  std::string downloadURL;  // the download page (http or https)
  std::string notes;        // may be empty
};

struct UpdateCheckResult {
  enum class Outcome { updateAvailable, upToDate, failed };
  Outcome outcome = Outcome::failed;
  std::optional<UpdateFeed> feed;  // present unless the feed itself was refused
  std::string message;             // one sentence for the user
};

// The signed update feed. The server publishes one JSON object:
//   {"feed": "<base64 of the feed's JSON text>", "signature": "<base64 Ed25519 signature
//    of exactly those JSON bytes>"}
// and the feed's JSON text is {"issued": "2026-01-31T12:00:00Z", "version": "1.2.3",
// "downloadURL": "https://...", "notes": "..."}. scripts/sign-update-feed produces the
// document from a private key and puts the signing time in "issued"; a feed issued more
// than kMaxFeedAge ago (or without an issue time) is refused, so that an older signed feed
// replayed in place of the current one cannot hide a release for long.
//
// Nothing here keeps state; every function may be called from any thread.
namespace update_checker {

inline constexpr long kTimeoutMs = 15000;
inline constexpr size_t kMaxDocumentBytes = 1 << 20;
// How old a feed may be; the publisher signs the feed again well within it.
inline constexpr std::chrono::hours kMaxFeedAge{24 * 30};

// Checks the document's signature against `publicKeyPEM` and its issue time against `now`,
// and compares its version with `currentVersion`. Any fault (not JSON, missing fields, bad
// base64, a signature that does not verify, an unusable key, no or a malformed issue time,
// a feed older than kMaxFeedAge, a malformed version) is a failure with its own message; the
// feed's contents are used only once the signature holds.
UpdateCheckResult evaluate(std::string_view document, std::string_view publicKeyPEM,
                           std::string_view currentVersion,
                           std::chrono::system_clock::time_point now);
// The same, now.
UpdateCheckResult evaluate(std::string_view document, std::string_view publicKeyPEM,
                           std::string_view currentVersion);

struct FetchOptions {
  std::string caFile;  // trust anchors for the feed's server; empty = the system's
  long timeoutMs = kTimeoutMs;
};

// Fetches `url` (https only, redirects to https only, at most kMaxDocumentBytes) with
// libcurl on the calling thread, then evaluate()s the body. Blocks: call it from a worker.
UpdateCheckResult check(const std::string& url, std::string_view publicKeyPEM,
                        std::string_view currentVersion, const FetchOptions& options = {});

// -1, 0 or 1 as `a` is older than, the same as or newer than `b`; nothing when either is
// not dotted non-negative numbers. Missing trailing parts count as 0 ("1.2" == "1.2.0").
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace update_checker
}  // namespace kestrune

#endif  // KESTRUNE_APP_UPDATE_CHECKER_H_
