#include "system/system_proxy.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/app_paths.h"
#include "platform/console.h"
#include "platform/file_util.h"
#include "system/managed_config.h"

namespace kestrune {
namespace {

// Both are left allocated for the life of the process: the exit hook may call disable()
// after static objects have been destroyed.
std::mutex& toolsLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::shared_ptr<const DesktopProxyTools>& toolsSlot() {
  static auto* tools =
      new std::shared_ptr<const DesktopProxyTools>(std::make_shared<const DesktopProxyTools>());
  return *tools;
}

std::shared_ptr<const DesktopProxyTools> currentTools() {
  std::lock_guard<std::mutex> guard(toolsLock());
  return toolsSlot();
}

// Serialises enable() and disable(): a termination path may call disable() while the
// main thread is inside either.
std::mutex& changeLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

struct PresentStore {
  std::unique_ptr<DesktopProxyStore> store;
  ProxyStoreValues values;
};

std::vector<PresentStore> presentStores() {
  std::shared_ptr<const DesktopProxyTools> tools = currentTools();
  std::vector<PresentStore> present;
  for (std::unique_ptr<DesktopProxyStore>& store : desktopProxyStores(*tools)) {
    if (std::optional<ProxyStoreValues> values = store->read()) {
      present.push_back({std::move(store), std::move(*values)});
    }
  }
  return present;
}

// The saved-settings file: the script addresses Kestrune has put in the stores since it
// saved their values, and those values by store name:
//   {"installed": ["http://127.0.0.1:8484/proxy.pac?v=..."], "previous": {"GNOME": {...}}}
// Only an address listed there counts as Kestrune's: a user's own script on the loopback
// address, whatever its path, is the user's.
struct SavedSettings {
  std::vector<std::string> installed;
  nlohmann::json previous = nlohmann::json::object();
};

bool showsKestruneScript(const PresentStore& present, const SavedSettings& saved) {
  std::optional<std::string> url = present.store->activeAutoProxyUrl(present.values);
  return url &&
         std::find(saved.installed.begin(), saved.installed.end(), *url) != saved.installed.end();
}

// Read without creating the data directory: disable() may run where it never existed.
std::filesystem::path savedSettingsPath() {
  return userDataHome() / kAppDirectoryName / SystemProxy::kSavedSettingsFileName;
}

SavedSettings loadSavedSettings() {
  SavedSettings saved;
  std::optional<std::string> text = readFile(savedSettingsPath());
  if (!text) {
    return saved;
  }
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) {
    return saved;
  }
  if (auto installed = parsed.find("installed");
      installed != parsed.end() && installed->is_array()) {
    for (const nlohmann::json& url : *installed) {
      if (url.is_string()) {
        saved.installed.push_back(url.get<std::string>());
      }
    }
  }
  if (auto previous = parsed.find("previous"); previous != parsed.end() && previous->is_object()) {
    saved.previous = *previous;
  }
  return saved;
}

// An empty record (no saved values, no address of ours left in a store) removes the file.
bool storeSavedSettings(const SavedSettings& saved, std::string* error) {
  std::filesystem::path path = savedSettingsPath();
  if (saved.previous.empty() && saved.installed.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && error) {
      *error = ec.message();
    }
    return !ec;
  }
  std::string text;
  try {
    text = nlohmann::json{{"installed", saved.installed}, {"previous", saved.previous}}.dump(2);
  } catch (const nlohmann::json::exception& e) {
    if (error) {
      *error = e.what();
    }
    return false;
  }
  return writeFileAtomically(path, text + "\n", 0600, error);
}

nlohmann::json toJson(const ProxyStoreValues& values) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : values) {
    object[key] = value;
  }
  return object;
}

ProxyStoreValues fromJson(const nlohmann::json& object) {
  ProxyStoreValues values;
  if (object.is_object()) {
    for (const auto& [key, value] : object.items()) {
      if (value.is_string()) {
        values[key] = value.get<std::string>();
      }
    }
  }
  return values;
}

}  // namespace

const SystemProxy::DomainSet& SystemProxy::builtinDomains() {
  static const DomainSet domains = {
      "api.openai.com",                     // OpenAI
      "api.anthropic.com",                  // Anthropic
      "api.cohere.com",                     // Cohere
      "api.mistral.ai",                     // Mistral AI
      "generativelanguage.googleapis.com",  // Google Gemini API
      "api.together.xyz",                   // Together AI
      "api.groq.com",                       // Groq
      "api.perplexity.ai",                  // Perplexity
      "api.fireworks.ai",                   // Fireworks AI
      "openrouter.ai",                      // OpenRouter (API under /api/v1)
  };
  return domains;
}

SystemProxy::DomainSet SystemProxy::interceptedDomains() {
  DomainSet domains = builtinDomains();
  for (const std::string& domain : ManagedConfig::additionalDomains()) {
    std::string lowered;
    icu::UnicodeString::fromUTF8(domain).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    domains.insert(std::move(lowered));
  }
  return domains;
}

std::string SystemProxy::pacFileContent(int port) {
  std::string text = "function FindProxyForURL(url, host) {\n    var PROXY = \"PROXY 127.0.0.1:" +
                     std::to_string(port) + "\";\n";
  bool first = true;
  for (const std::string& domain : interceptedDomains()) {
    if (!first)
      text += "\n";
    first = false;
    text += "    if (dnsDomainIs(host, \"" + domain + "\")) return PROXY;";
  }
  text += "\n    return \"DIRECT\";\n}";
  return text;
}

std::filesystem::path SystemProxy::pacFilePath() {
  return applicationDataDirectory() / kPacFileName;
}

std::string SystemProxy::pacUrl(int port, std::string_view pacText) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string tag;
  if (EVP_Digest(pacText.data(), pacText.size(), digest, &length, EVP_sha256(), nullptr) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < 6 && i < length; ++i) {
      tag.push_back(kHex[digest[i] >> 4]);
      tag.push_back(kHex[digest[i] & 0x0F]);
    }
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac?v=" + tag;
}

std::vector<std::string> SystemProxy::networkServices() {
  std::vector<std::string> names;
  for (const PresentStore& present : presentStores()) {
    names.push_back(present.store->name());
  }
  return names;
}

std::optional<std::string> SystemProxy::activeNetworkInterface() {
  std::vector<std::string> names = networkServices();
  if (names.empty()) {
    return std::nullopt;
  }
  return names.front();
}

bool SystemProxy::enable(int port) {
  return enable(port, nullptr);
}

bool SystemProxy::enable(int port, std::string* reason) {
  auto failed = [reason](std::string text) {
    if (reason) {
      *reason = std::move(text);
    }
    return false;
  };
  std::lock_guard<std::mutex> guard(changeLock());
  std::string script = pacFileContent(port);
  std::string error;
  if (!writeFileAtomically(pacFilePath(), script, 0644, &error)) {
    printLine("[kestrune-proxy] Failed to write PAC file: " + error);
    return failed("cannot write " + pacFilePath().string() + ": " + error);
  }
  std::vector<PresentStore> stores = presentStores();
  if (stores.empty()) {
    printLine("[kestrune-proxy] No active network interface found");
    return failed("no desktop proxy settings found (GNOME gsettings or KDE kwriteconfig)");
  }

  // Save what each store holds now, unless it already shows our script: then the entry
  // saved when it was first switched on (by this run or one that ended without disable())
  // still holds the user's own values. The address is recorded before any store is
  // changed, so that a crash half-way still leaves it recognisable.
  SavedSettings saved = loadSavedSettings();
  for (const PresentStore& present : stores) {
    if (!showsKestruneScript(present, saved)) {
      saved.previous[present.store->name()] = toJson(present.values);
    }
  }
  std::string url = pacUrl(port, script);
  if (std::find(saved.installed.begin(), saved.installed.end(), url) == saved.installed.end()) {
    saved.installed.push_back(url);
  }
  if (!storeSavedSettings(saved, &error)) {
    printLine("[kestrune-proxy] Failed to save the current proxy settings: " + error);
    return failed("cannot save the current proxy settings: " + error);
  }

  // A store counts as switched on only when reading it back shows the script: gsettings
  // without a settings backend, for one, accepts every change and keeps none.
  bool chosenSwitchedOn = false;
  std::string chosenFailure;
  for (size_t i = 0; i < stores.size(); ++i) {
    DesktopProxyStore& store = *stores[i].store;
    bool switchedOn = store.setAutoProxyUrl(url) && store.setAutoProxyState(true);
    std::string failure = store.name() + " proxy settings refused the change";
    if (switchedOn) {
      std::optional<ProxyStoreValues> now = store.read();
      switchedOn = now && store.activeAutoProxyUrl(*now) == url;
      if (!switchedOn) {
        failure = store.name() +
                  " proxy settings did not keep the automatic configuration (no settings "
                  "backend?)";
        printLine("[kestrune-proxy] " + failure);
      }
    }
    if (i == 0) {
      chosenSwitchedOn = switchedOn;
      chosenFailure = failure;
    }
  }
  return chosenSwitchedOn || failed(chosenFailure);
}

std::vector<std::string> SystemProxy::storesUsingKestruneScript() {
  std::lock_guard<std::mutex> guard(changeLock());
  SavedSettings saved = loadSavedSettings();
  std::vector<std::string> names;
  for (const PresentStore& present : presentStores()) {
    if (showsKestruneScript(present, saved)) {
      names.push_back(present.store->name());
    }
  }
  return names;
}

void SystemProxy::disable() {
  std::lock_guard<std::mutex> guard(changeLock());
  std::vector<PresentStore> stores = presentStores();
  if (stores.empty()) {
    return;
  }
  SavedSettings saved = loadSavedSettings();
  bool changed = false;
  bool stillOurs = false;  // a store still shows our script after this
  for (PresentStore& present : stores) {
    bool ours = showsKestruneScript(present, saved);
    auto entry = saved.previous.find(present.store->name());
    if (entry != saved.previous.end()) {
      if (ours && !present.store->restore(fromJson(*entry))) {
        stillOurs = true;
        continue;  // keep the saved values for the next attempt
      }
      saved.previous.erase(entry);
      changed = true;
    } else if (ours && !present.store->setAutoProxyState(false)) {
      stillOurs = true;
    }
  }
  // The addresses stay recorded while saved values remain or a store still shows one.
  if (saved.previous.empty() && !stillOurs && !saved.installed.empty()) {
    saved.installed.clear();
    changed = true;
  }
  if (changed) {
    storeSavedSettings(saved, nullptr);
  }
}

SystemProxy::ScopedToolsOverride::ScopedToolsOverride(DesktopProxyTools tools) {
  std::lock_guard<std::mutex> guard(toolsLock());
  previous =
      std::exchange(toolsSlot(), std::make_shared<const DesktopProxyTools>(std::move(tools)));
}

SystemProxy::ScopedToolsOverride::~ScopedToolsOverride() {
  std::lock_guard<std::mutex> guard(toolsLock());
  toolsSlot() = std::move(previous);
}

}  // namespace kestrune
