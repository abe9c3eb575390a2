/*
 * Reads, switches and restores a desktop's automatic proxy setting by running that desktop's
 * settings tools. GNOME goes through gsettings and keeps values as quoted GVariant text; KDE goes
 * through the first config reader/writer pair found executable. read() captures a store's raw
 * values, and activeAutoProxyUrl reads the auto-proxy address out of them. setAutoProxyUrl and
 * setAutoProxyState change the setting, and restore writes captured values back with the address
 * first. desktopProxyStores hands out one store of each kind.
 */
#include "system/desktop_proxy_settings.h"

#include <unistd.h>

namespace kestrune {
namespace {

// Tool output without its trailing line end.
std::string chomp(std::string text) {
  // Strips any mix of trailing line ends, e.g. "'auto'\r\n" becomes "'auto'".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

bool isExecutable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// --- GNOME ---

const std::string& GnomeProxyStore::name() const {
  static const std::string kName = "GNOME";
  return kName;
}

// Escapes quotes and backslashes, e.g. it's becomes 'it\'s'.
std::string GnomeProxyStore::gvariantString(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') {
      quoted.push_back('\\');
    }
    quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

std::optional<std::string> GnomeProxyStore::parseGvariantString(const std::string& text) {
  if (text.size() < 2 || (text.front() != '\'' && text.front() != '"') ||
      text.back() != text.front()) {
    return std::nullopt;
  }
  std::string value;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    // A backslash is skipped and its next character kept, except right before the closing quote,
    // where the backslash itself is kept.
    if (text[i] == '\\' && i + 2 < text.size()) {
      ++i;
    }
    value.push_back(text[i]);
  }
  return value;
}

std::optional<std::string> GnomeProxyStore::get(const char* key) const {
  ProcessOptions options;
  options.captureOutput = true;
  // The output stays in quoted GVariant form, e.g. 'auto', so restore can pass it back to
  // gsettings unchanged.
  ProcessResult result = tools.processRunner(tools.gsettingsPath, {"get", kSchema, key}, options);
  if (!result.succeeded()) {
    return std::nullopt;
  }
  return chomp(result.output);
}

bool GnomeProxyStore::set(const char* key, const std::string& gvariantText) {
  return tools.processRunner(tools.gsettingsPath, {"set", kSchema, key, gvariantText}, {})
      .succeeded();
}

// Fails unless both keys are read, since restore needs the pair.
std::optional<ProxyStoreValues> GnomeProxyStore::read() const {
  std::optional<std::string> mode = get(kModeKey);
  if (!mode) {
    return std::nullopt;
  }
  std::optional<std::string> url = get(kUrlKey);
  if (!url) {
    return std::nullopt;
  }
  return ProxyStoreValues{{kModeKey, *mode}, {kUrlKey, *url}};
}

std::optional<std::string> GnomeProxyStore::activeAutoProxyUrl(
    const ProxyStoreValues& values) const {
  auto mode = values.find(kModeKey);
  auto url = values.find(kUrlKey);
  // An unparseable mode gives nullopt, which never equals "auto".
  if (mode == values.end() || url == values.end() || parseGvariantString(mode->second) != "auto") {
    return std::nullopt;
  }
  return parseGvariantString(url->second);
}

bool GnomeProxyStore::setAutoProxyUrl(const std::string& url) {
  return set(kUrlKey, gvariantString(url));
}

bool GnomeProxyStore::setAutoProxyState(bool on) {
  // These literals are already GVariant strings and are not quoted again.
  return set(kModeKey, on ? "'auto'" : "'none'");
}

bool GnomeProxyStore::restore(const ProxyStoreValues& values) {
  // The address first, so that the mode never points at an address it did not have.
  bool ok = true;
  if (auto url = values.find(kUrlKey); url != values.end()) {
    // set runs before && ok is checked, so every key is written even after an earlier failure.
    ok = set(kUrlKey, url->second) && ok;
  }
  if (auto mode = values.find(kModeKey); mode != values.end()) {
    ok = set(kModeKey, mode->second) && ok;
  }
  return ok;
}

// --- KDE ---

KdeProxyStore::KdeProxyStore(const DesktopProxyTools& tools) : runner(tools.processRunner) {
  // The first pair with both tools executable wins; with none, configTools stays empty and every
  // read and write fails.
  for (const auto& [reader, writer] : tools.kdeConfigTools) {
    if (isExecutable(reader) && isExecutable(writer)) {
      configTools = {reader, writer};
      break;
    }
  }
}

const std::string& KdeProxyStore::name() const {
  static const std::string kName = "KDE";
  return kName;
}

std::optional<std::string> KdeProxyStore::get(const char* key) const {
  if (!configTools) {
    return std::nullopt;
  }
  ProcessOptions options;
  options.captureOutput = true;
  ProcessResult result =
      runner(configTools->first, {"--file", kFile, "--group", kGroup, "--key", key}, options);
  if (!result.succeeded()) {
    return std::nullopt;
  }
  return chomp(result.output);
}

bool KdeProxyStore::write(const char* key, const std::string& value) {
  if (!configTools) {
    return false;
  }
  // "--" keeps a value that starts with a dash from being read as an option.
  return runner(configTools->second,
                {"--file", kFile, "--group", kGroup, "--key", key, "--", value}, {})
      .succeeded();
}

bool KdeProxyStore::remove(const char* key) {
  if (!configTools) {
    return false;
  }
  return runner(configTools->second, {"--file", kFile, "--group", kGroup, "--key", key, "--delete"},
                {})
      .succeeded();
}

std::optional<ProxyStoreValues> KdeProxyStore::read() const {
  std::optional<std::string> type = get(kTypeKey);
  if (!type) {
    return std::nullopt;
  }
  std::optional<std::string> script = get(kScriptKey);
  if (!script) {
    return std::nullopt;
  }
  return ProxyStoreValues{{kTypeKey, *type}, {kScriptKey, *script}};
}

std::optional<std::string> KdeProxyStore::activeAutoProxyUrl(const ProxyStoreValues& values) const {
  auto type = values.find(kTypeKey);
  auto script = values.find(kScriptKey);
  // "2" is the value setAutoProxyState(true) writes.
  if (type == values.end() || script == values.end() || type->second != "2") {
    return std::nullopt;
  }
  return script->second;
}

bool KdeProxyStore::setAutoProxyUrl(const std::string& url) {
  return write(kScriptKey, url);
}

bool KdeProxyStore::setAutoProxyState(bool on) {
  return write(kTypeKey, on ? "2" : "0");
}

bool KdeProxyStore::restore(const ProxyStoreValues& values) {
  bool ok = true;
  // Script before type, for the same reason as in the GNOME restore.
  for (const char* key : {kScriptKey, kTypeKey}) {
    auto found = values.find(key);
    if (found == values.end()) {
      continue;
    }
    // An empty captured value deletes the key rather than writing an empty string.
    ok = (found->second.empty() ? remove(key) : write(key, found->second)) && ok;
  }
  return ok;
}

std::vector<std::unique_ptr<DesktopProxyStore>> desktopProxyStores(const DesktopProxyTools& tools) {
  std::vector<std::unique_ptr<DesktopProxyStore>> stores;
  stores.push_back(std::make_unique<GnomeProxyStore>(tools));
  stores.push_back(std::make_unique<KdeProxyStore>(tools));
  return stores;
}

}  // namespace kestrune
