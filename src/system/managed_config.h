#ifndef KESTRUNE_SYSTEM_MANAGED_CONFIG_H_
#define KESTRUNE_SYSTEM_MANAGED_CONFIG_H_

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/url.h"
#include "platform/user_defaults.h"

namespace kestrune {

// A read-only key-value source that an administrator controls.
class ManagedStore {
 public:
  virtual ~ManagedStore() = default;
  // The whole store as a JSON object, read afresh; nothing when it cannot be opened.
  virtual std::optional<nlohmann::json> read() const = 0;
};

// The managed settings file (/etc/kestrune/managed.json in production). A missing or
// unreadable file, or one that does not hold a JSON object, cannot be opened.
class FileManagedStore : public ManagedStore {
 public:
  explicit FileManagedStore(std::filesystem::path path) : filePath(std::move(path)) {}
  std::optional<nlohmann::json> read() const override;

 private:
  std::filesystem::path filePath;
};

// Settings an organisation pushes to the machine. Every accessor reads the store again,
// never fails, and maps anything missing or malformed to its default. Nothing is written.
class ManagedConfig {
 public:
  ManagedConfig() = delete;

  static constexpr const char kManagedFilePath[] = "/etc/kestrune/managed.json";

  // "additionalDomains": the strings in stored order, unchanged; empty when missing, not an
  // array, or when any one element is not a string.
  static std::vector<std::string> additionalDomains();

  // "webhookURL": a string (a stored number reads as its text) parsed as a URL; nothing
  // when missing or not a URL.
  static std::optional<Url> webhookURL();

  // "preventUninstall" read as a Boolean: numbers are true when not zero, the strings
  // "yes"/"true" (any case) are true, a string holding a non-zero integer is true.
  static bool preventUninstall();

  // "scanSystemPrompts" when it is a boolean: the organisation's choice, which the user's
  // setting of the same name cannot change. Nothing when missing or of another type.
  static std::optional<bool> scanSystemPrompts();

  // True when the store can be opened and holds at least one key.
  static bool isManaged();

  // Replaces the store for as long as the returned object lives. Tests only: production
  // always reads kManagedFilePath.
  class ScopedStoreOverride {
   public:
    explicit ScopedStoreOverride(std::shared_ptr<const ManagedStore> store);
    ~ScopedStoreOverride();
    ScopedStoreOverride(const ScopedStoreOverride&) = delete;
    ScopedStoreOverride& operator=(const ScopedStoreOverride&) = delete;

   private:
    std::shared_ptr<const ManagedStore> previous;
  };

 private:
  static std::optional<nlohmann::json> value(const char* key);
};

// Whether the proxy scans the system prompts applications write, and whose choice that is:
// the organisation's "scanSystemPrompts" when it sets one, else the user's setting, else the
// default (scanned). Reads both stores afresh; never fails.
struct SystemPromptScanning {
  enum class Source { kDefault, kUser, kOrganization };
  bool scan = true;
  Source source = Source::kDefault;
  // One line for logs and status, e.g. "not scanned (scanSystemPrompts off, set by you)".
  std::string describe() const;
};
SystemPromptScanning systemPromptScanning(const UserDefaults& defaults);

}  // namespace kestrune

#endif  // KESTRUNE_SYSTEM_MANAGED_CONFIG_H_
