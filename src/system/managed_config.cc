/*
 * Reads the organization's managed settings from a JSON file and turns single keys into typed
 * values. Every accessor reads the store again through currentStore, so each call sees the file as
 * it is at that moment. The store pointer is guarded by storeLock and can be swapped for the
 * lifetime of a ScopedStoreOverride. systemPromptScanning puts these settings over the user's own
 * defaults, with the organization's value first.
 */
#include "system/managed_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "platform/file_util.h"

namespace kestrune {
namespace {

// Guards only the shared store pointer; the file is read after the lock is released, through the
// copied pointer.
std::mutex storeLock;

// The managed settings file. A test build may name another one in
// KESTRUNE_TEST_MANAGED_CONFIG, so that tests can run the command line against settings of
// their own; other builds always read kManagedFilePath.
std::filesystem::path managedFilePath() {
#ifdef KESTRUNE_TESTING_HOOKS
  if (const char* path = std::getenv("KESTRUNE_TEST_MANAGED_CONFIG"); path && *path) {
    return path;
  }
#endif
  return ManagedConfig::kManagedFilePath;
}

// The managed store, opened on first use and kept.
std::shared_ptr<const ManagedStore>& managedDefaults() {
  // A function-local static, so the path and the test variable are looked at once, on first use.
  static std::shared_ptr<const ManagedStore> store =
      std::make_shared<FileManagedStore>(managedFilePath());
  return store;
}

std::shared_ptr<const ManagedStore> currentStore() {
  std::lock_guard<std::mutex> guard(storeLock);
  return managedDefaults();
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// A file that cannot be read, does not parse, or has a top level that is not an object counts as
// no managed settings. With exceptions off, a parse error yields a discarded value, which is not
// an object.
std::optional<nlohmann::json> FileManagedStore::read() const {
  std::optional<std::string> text = readFile(filePath);
  if (!text) {
    return std::nullopt;
  }
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) {
    return std::nullopt;
  }
  return parsed;
}

// Swaps in `store` and keeps the one it replaced for the destructor to put back, so nested
// overrides must end in reverse order.
ManagedConfig::ScopedStoreOverride::ScopedStoreOverride(std::shared_ptr<const ManagedStore> store) {
  std::lock_guard<std::mutex> guard(storeLock);
  previous = std::exchange(managedDefaults(), std::move(store));
}

ManagedConfig::ScopedStoreOverride::~ScopedStoreOverride() {
  std::lock_guard<std::mutex> guard(storeLock);
  managedDefaults() = std::move(previous);
}

// A JSON null counts as absent, just like a missing key.
std::optional<nlohmann::json> ManagedConfig::value(const char* key) {
  std::optional<nlohmann::json> object = currentStore()->read();
  if (!object) {
    return std::nullopt;
  }
  auto it = object->find(key);
  if (it == object->end() || it->is_null()) {
    return std::nullopt;
  }
  return *it;
}

// All or nothing: one non-string element discards the whole list, e.g. ["a.com", 3] yields no
// domains.
std::vector<std::string> ManagedConfig::additionalDomains() {
  std::optional<nlohmann::json> list = value("additionalDomains");
  if (!list || !list->is_array()) {
    return {};
  }
  std::vector<std::string> domains;
  domains.reserve(list->size());
  for (const nlohmann::json& element : *list) {
    if (!element.is_string()) {
      return {};
    }
    domains.push_back(element.get<std::string>());
  }
  return domains;
}

// Numbers are taken as their JSON text, e.g. 42 becomes "42" before parsing; empty text counts as
// unset.
std::optional<Url> ManagedConfig::webhookURL() {
  std::optional<nlohmann::json> stored = value("webhookURL");
  if (!stored) {
    return std::nullopt;
  }
  std::string text;
  if (stored->is_string()) {
    text = stored->get<std::string>();
  } else if (stored->is_number()) {
    text = stored->dump();
  } else {
    return std::nullopt;
  }
  if (text.empty()) {
    return std::nullopt;
  }
  return parseUrl(text);
}

// True for a true boolean, any nonzero number, "yes" or "true" in any case, or a string that is
// wholly a nonzero integer. E.g. "01" is true, while "1.5", " 1" and "no" are false.
bool ManagedConfig::preventUninstall() {
  std::optional<nlohmann::json> stored = value("preventUninstall");
  if (!stored) {
    return false;
  }
  if (stored->is_boolean()) {
    return stored->get<bool>();
  }
  if (stored->is_number()) {
    return stored->get<double>() != 0.0;
  }
  if (stored->is_string()) {
    std::string text = lowercased(stored->get<std::string>());
    if (text == "yes" || text == "true") {
      return true;
    }
    long long number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    return ec == std::errc() && end == text.data() + text.size() && number != 0;
  }
  return false;
}

// Unlike preventUninstall, only a real boolean counts; anything else leaves the choice to the
// user.
std::optional<bool> ManagedConfig::scanSystemPrompts() {
  std::optional<nlohmann::json> stored = value("scanSystemPrompts");
  if (!stored || !stored->is_boolean()) {
    return std::nullopt;
  }
  return stored->get<bool>();
}

// Managed means the file holds an object with at least one key, so {} counts as unmanaged.
bool ManagedConfig::isManaged() {
  std::optional<nlohmann::json> object = currentStore()->read();
  return object && !object->empty();
}

// The organization's boolean wins, then the user's stored setting; with neither,
// SystemPromptScanning's own defaults stand.
SystemPromptScanning systemPromptScanning(const UserDefaults& defaults) {
  SystemPromptScanning out;
  if (std::optional<bool> managed = ManagedConfig::scanSystemPrompts()) {
    out.scan = *managed;
    out.source = SystemPromptScanning::Source::kOrganization;
  } else if (std::optional<bool> own = defaults.boolean(settings::kScanSystemPrompts)) {
    out.scan = *own;
    out.source = SystemPromptScanning::Source::kUser;
  }
  return out;
}

// Names who decided, e.g. scan on and set by the organization gives "scanned like every other text
// (scanSystemPrompts on, set by your organization)".
std::string SystemPromptScanning::describe() const {
  std::string by = source == Source::kOrganization ? ", set by your organization"
                   : source == Source::kUser       ? ", set by you"
                                                   : ", the default";
  return scan ? "scanned like every other text (scanSystemPrompts on" + by + ")"
              : "not scanned: system and developer messages go out as the application wrote "
                "them (scanSystemPrompts off" +
                    by + ")";
}

}  // namespace kestrune
