#ifndef KESTRUNE_PLATFORM_USER_DEFAULTS_H_
#define KESTRUNE_PLATFORM_USER_DEFAULTS_H_

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Keys and defaults of the user's settings.
namespace settings {
inline constexpr const char kProxyPort[] = "proxyPort";
inline constexpr const char kLaunchAtLogin[] = "launchAtLogin";
inline constexpr const char kShowNotifications[] = "showNotifications";
inline constexpr const char kQuietMode[] = "quietMode";
inline constexpr const char kHasCompletedOnboarding[] = "hasCompletedOnboarding";
inline constexpr const char kMaxRequestBodyBytes[] = "maxRequestBodyBytes";
inline constexpr const char kScanSystemPrompts[] = "scanSystemPrompts";
// Whether request bodies are also searched for adversarial suffixes (suffix_detector.h).
inline constexpr const char kScanAdversarialSuffixes[] = "scanAdversarialSuffixes";

inline constexpr int kDefaultProxyPort = 8484;
inline constexpr int64_t kDefaultMaxRequestBodyBytes = 32 * 1024 * 1024;
}  // namespace settings

// The user's settings: one JSON object in $XDG_CONFIG_HOME/kestrune/settings.json.
// Every read goes to the file, so a value written by another process is seen at once.
// Values keep their JSON types: typed reads return nothing for a value of another type
// (an integer is not a boolean, a string is not an integer). Writes replace the file
// atomically. A missing, unreadable or non-object file reads as empty.
class UserDefaults {
 public:
  static std::filesystem::path standardPath();

  // The settings in the standard location.
  UserDefaults();
  explicit UserDefaults(std::filesystem::path path);

  const std::filesystem::path& path() const { return filePath; }

  std::optional<nlohmann::json> value(std::string_view key) const;
  std::optional<int64_t> integer(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;

  // Store or remove one key. False (with `error` set when given) when the file cannot be
  // written; the file then keeps its previous contents.
  bool set(std::string_view key, const nlohmann::json& value, std::string* error = nullptr);
  bool remove(std::string_view key, std::string* error = nullptr);

  // "proxyPort" when present, an integer and within 1-65535; otherwise 8484.
  int proxyPort() const;

  // "maxRequestBodyBytes" when present and a positive integer; otherwise 32 MiB. The
  // proxy refuses (413) request bodies larger than this instead of forwarding them unscanned.
  int64_t maxRequestBodyBytes() const;

  // "scanSystemPrompts" when present and a boolean; otherwise true. False spares the system
  // prompts applications write (see BodyScanOptions): they are forwarded unscanned.
  bool scanSystemPrompts() const;

 private:
  nlohmann::json load() const;
  bool store(const nlohmann::json& object, std::string* error);

  std::filesystem::path filePath;
  std::mutex writeLock;  // serialises read-modify-write cycles within this process
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_USER_DEFAULTS_H_
