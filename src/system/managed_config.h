#ifndef KESTRUNE_SYSTEM_MANAGED_CONFIG_H_
#define KESTRUNE_SYSTEM_MANAGED_CONFIG_H_

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/url.h"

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

}  // namespace kestrune

#endif  // KESTRUNE_SYSTEM_MANAGED_CONFIG_H_
