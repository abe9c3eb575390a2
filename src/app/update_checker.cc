/*
 * Turns a fetched update document into a user-facing verdict. check() downloads the document over
 * https into a size-capped buffer through the write callback, then hands the body to evaluate().
 * evaluate() checks each layer in turn before trusting the next: the JSON envelope, the base64
 * fields, the Ed25519 signature, the feed's fields and issue time, the download address and
 * finally the version order. Every refusal goes through failure(), so a failed result carries only
 * a message and no feed. Nothing is kept between calls.
 */
#include "app/update_checker.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/curl_library.h"

namespace kestrune::update_checker {
namespace {

// Every refusal is built here, so a failed result never carries a feed and always has a message.
UpdateCheckResult failure(std::string message) {
  UpdateCheckResult result;
  result.outcome = UpdateCheckResult::Outcome::failed;
  result.message = std::move(message);
  return result;
}

// Strict base64: the length must be a multiple of 4. That makes the 3-per-4 output buffer exactly
// large enough for EVP_DecodeBlock.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  // EVP_DecodeBlock reports a negative length for characters outside the base64 alphabet.
  if (length < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts padded groups as 3 full bytes. For a 12-character text ending in "=="
  // it returns 9, and the 2 padding characters are taken off to give 7 real bytes. At most 2 '='
  // are counted.
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i) {
    ++padding;
  }
  out.resize(static_cast<size_t>(length) - padding);
  return out;
}

// Returns true only when `signature` is a valid Ed25519 signature of exactly `data` under the PEM
// public key. Otherwise `error` gets a user message that tells a bad key from a bad signature.
bool verifySignature(std::string_view data, std::string_view signature, std::string_view keyPEM,
                     std::string& error) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // Any other key type is refused here, so only an Ed25519 key reaches the verify step.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    error = "The update key built into Kestrune is not a usable Ed25519 public key.";
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // Ed25519 signs the whole message at once, so the digest is passed as null and the one-shot
  // EVP_DigestVerify is used instead of update calls. The && chain stops at the first step that
  // fails.
  bool valid =
      context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  if (!valid) {
    error =
        "The update feed's signature is not valid: it was changed or not signed with "
        "Kestrune's release key.";
  }
  return valid;
}

bool isWebURL(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

// Buffer shared with the libcurl write callback. tooLarge records that the callback stopped the
// transfer because of the size cap, which check() reports apart from network errors.
struct Download {
  std::string body;
  bool tooLarge = false;
};

// "YYYY-MM-DDTHH:MM:SSZ" (UTC), exactly; nothing for anything else.
std::optional<std::chrono::system_clock::time_point> parseIssued(const std::string& text) {
  // The %n count, together with the 20-character length check, requires that the whole text was
  // consumed and that the zone letter is exactly 'Z'.
  int year, month, day, hour, minute, second;
  char zone = 0;
  int consumed = 0;
  if (text.size() != 20 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &year, &month, &day, &hour, &minute,
                  &second, &zone, &consumed) != 7 ||
      consumed != 20 || zone != 'Z') {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                      std::chrono::day{static_cast<unsigned>(day)}};
  // sscanf %d accepts a sign, so negative fields are refused here. date.ok() rejects days that do
  // not exist, such as February 30. For example, "2026-01-31T12:00:00Z" becomes midnight of that
  // day in UTC plus 12 hours.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59 || hour < 0 || minute < 0 ||
      second < 0) {
    return std::nullopt;
  }
  return sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
}

// libcurl write callback, called once per received chunk. Returning any count other than `bytes`
// makes libcurl abort the transfer. For example, a body already at 1,048,000 bytes with a
// 1,000-byte chunk would pass the 1,048,576 cap, so the chunk is dropped and the transfer ends.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  size_t bytes = size * count;
  if (download->body.size() + bytes > kMaxDocumentBytes) {
    download->tooLarge = true;
    return 0;  // aborts the transfer
  }
  download->body.append(data, bytes);
  return bytes;
}

}  // namespace

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  // Splits on '.' into numbers. An empty part, as in "1..2", "1." or ".1", and any character other
  // than a digit make the whole text invalid.
  auto parse = [](std::string_view text) -> std::optional<std::vector<long>> {
    std::vector<long> parts;
    if (text.empty()) {
      return std::nullopt;
    }
    size_t start = 0;
    while (true) {
      size_t end = text.find('.', start);
      std::string_view part =
          text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Capping each part at 9 digits keeps the value at or below 999,999,999, which fits a long
      // even where long is 32 bits.
      if (part.empty() || part.size() > 9) {
        return std::nullopt;
      }
      long value = 0;
      for (char c : part) {
        if (c < '0' || c > '9') {
          return std::nullopt;
        }
        value = value * 10 + (c - '0');
      }
      parts.push_back(value);
      if (end == std::string_view::npos) {
        return parts;
      }
      start = end + 1;
    }
  };
  std::optional<std::vector<long>> left = parse(a);
  std::optional<std::vector<long>> right = parse(b);
  if (!left || !right) {
    return std::nullopt;
  }
  // Missing parts on the shorter side count as 0. Comparing "1.2" with "1.2.1" reaches i = 2 with
  // x = 0 and y = 1, so the result is -1. The first differing part decides.
  size_t count = std::max(left->size(), right->size());
  for (size_t i = 0; i < count; ++i) {
    long x = i < left->size() ? (*left)[i] : 0;
    long y = i < right->size() ? (*right)[i] : 0;
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

UpdateCheckResult evaluate(std::string_view document, std::string_view publicKeyPEM,
                           std::string_view currentVersion) {
  return evaluate(document, publicKeyPEM, currentVersion, std::chrono::system_clock::now());
}

// The order of the checks below matters: nothing from the feed's text is parsed until its
// signature holds over the exact decoded bytes.
UpdateCheckResult evaluate(std::string_view document, std::string_view publicKeyPEM,
                           std::string_view currentVersion,
                           std::chrono::system_clock::time_point now) {
  // Parsing without exceptions: malformed input yields a discarded value instead of throwing.
  nlohmann::json envelope = nlohmann::json::parse(document, nullptr, false);
  if (envelope.is_discarded()) {
    return failure("The update feed is not valid JSON.");
  }
  if (!envelope.is_object() || !envelope.contains("feed") || !envelope["feed"].is_string() ||
      !envelope.contains("signature") || !envelope["signature"].is_string()) {
    return failure("The update feed is not a signed Kestrune feed.");
  }
  std::optional<std::string> feedText = decodeBase64(envelope["feed"].get<std::string>());
  std::optional<std::string> signature = decodeBase64(envelope["signature"].get<std::string>());
  if (!feedText || !signature) {
    return failure("The update feed is not a signed Kestrune feed.");
  }
  std::string error;
  if (!verifySignature(*feedText, *signature, publicKeyPEM, error)) {
    return failure(error);
  }

  // The decoded bytes that were signed are parsed here, so the fields read below are the signed
  // ones. "notes" may be absent but must be a string when present.
  nlohmann::json feed = nlohmann::json::parse(*feedText, nullptr, false);
  if (feed.is_discarded() || !feed.is_object() || !feed.contains("version") ||
      !feed["version"].is_string() || !feed.contains("downloadURL") ||
      !feed["downloadURL"].is_string() || (feed.contains("notes") && !feed["notes"].is_string())) {
    return failure("The update feed does not name a version and a download page.");
  }
  // The signed issue time tells a current feed from an older one replayed (by a mirror, a
  // cache or whoever sits on the path): an older copy would hide every later release.
  std::optional<std::chrono::system_clock::time_point> issued;
  if (feed.contains("issued") && feed["issued"].is_string()) {
    issued = parseIssued(feed["issued"].get<std::string>());
  }
  if (!issued) {
    return failure("The update feed carries no issue time; it cannot be told from an old copy.");
  }
  // Only age is checked. For example, a feed issued 31 days before `now` is 744 hours old, more
  // than the 720 allowed, and is refused.
  if (now - *issued > kMaxFeedAge) {
    return failure("The update feed is out of date (issued " + feed["issued"].get<std::string>() +
                   "): it may be an old copy, so a newer release could be hidden.");
  }
  // value() fills in an empty string for absent notes.
  UpdateFeed release{feed["version"].get<std::string>(), feed["downloadURL"].get<std::string>(),
                     feed.value("notes", std::string())};
  // Plain http is accepted for the download page, though check() fetches the feed itself only over
  // https.
  if (!isWebURL(release.downloadURL)) {
    return failure("The update feed's download page is not a web address.");
  }
  std::optional<int> order = compareVersions(release.version, currentVersion);
  if (!order) {
    return failure("The update feed's version \"" + release.version +
                   "\" is not a version number.");
  }
  UpdateCheckResult result;
  result.feed = release;
  // Only a strictly newer feed version is offered. An equal or older one reports up to date.
  // Either way the feed is attached to the result.
  if (*order > 0) {
    result.outcome = UpdateCheckResult::Outcome::updateAvailable;
    result.message = "Kestrune " + release.version + " is available. You have " +
                     std::string(currentVersion) + ".";
  } else {
    result.outcome = UpdateCheckResult::Outcome::upToDate;
    result.message = "Kestrune " + std::string(currentVersion) + " is up to date.";
  }
  return result;
}

// Refuses any address that is not https before loading the network library.
UpdateCheckResult check(const std::string& url, std::string_view publicKeyPEM,
                        std::string_view currentVersion, const FetchOptions& options) {
  if (url.rfind("https://", 0) != 0) {
    return failure("The update feed address must start with https://.");
  }
  // A null library means libcurl could not be loaded; loadError() gives the reason for the
  // message.
  const CurlLibrary* curl = CurlLibrary::get();
  if (curl == nullptr) {
    return failure("Could not check for updates: the network library did not start (" +
                   CurlLibrary::loadError() + ").");
  }
  // The unique_ptr frees the easy handle on every return below.
  std::unique_ptr<CURL, decltype(curl->easyCleanup)> easy(curl->easyInit(), curl->easyCleanup);
  if (!easy) {
    return failure("Could not check for updates: the network library did not start.");
  }
  Download download;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  // The && chain stops at the first option libcurl rejects. Both the first request and any
  // redirect are limited to https, with at most 5 redirects. Credentials from .netrc are ignored.
  // NOSIGNAL keeps libcurl's timeouts from using signals, as the header says this may run on any
  // thread. errorBuffer and download must stay alive through easyPerform. CAINFO is set only when
  // a file is given.
  bool configured =
      curl->easySetopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl->easySetopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl->easySetopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl->easySetopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl->easySetopt(handle, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
      curl->easySetopt(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) == CURLE_OK &&
      curl->easySetopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl->easySetopt(handle, CURLOPT_TIMEOUT_MS, options.timeoutMs) == CURLE_OK &&
      curl->easySetopt(handle, CURLOPT_USERAGENT, "Kestrune update check") == CURLE_OK &&
      curl->easySetopt(handle, CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK &&
      curl->easySetopt(handle, CURLOPT_WRITEFUNCTION, appendBody) == CURLE_OK &&
      curl->easySetopt(handle, CURLOPT_WRITEDATA, &download) == CURLE_OK &&
      (options.caFile.empty() ||
       curl->easySetopt(handle, CURLOPT_CAINFO, options.caFile.c_str()) == CURLE_OK);
  if (!configured) {
    return failure("Could not check for updates: the request could not be prepared.");
  }
  CURLcode code = curl->easyPerform(handle);
  // An abort caused by the size cap also produces a curl error code, so the cap is checked first
  // to report the real cause.
  if (download.tooLarge) {
    return failure("The update feed is larger than Kestrune accepts.");
  }
  if (code != CURLE_OK) {
    // libcurl's own detailed message is preferred when it wrote one; otherwise the generic text
    // for the code is used.
    std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl->easyStrerror(code);
    return failure("Could not reach the update server: " + detail);
  }
  long status = 0;
  curl->easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Only an exact 200 is accepted. For example, a 204 or a 304 is a failure even though the
  // transfer succeeded.
  if (status != 200) {
    return failure("The update server answered with status " + std::to_string(status) + ".");
  }
  return evaluate(download.body, publicKeyPEM, currentVersion);
}

}  // namespace kestrune::update_checker
