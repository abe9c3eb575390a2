#ifndef KESTRUNE_SYSTEM_DESKTOP_PROXY_SETTINGS_H_
#define KESTRUNE_SYSTEM_DESKTOP_PROXY_SETTINGS_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_runner.h"

namespace kestrune {

// Where the desktops' proxy tools live. Tests point these at scripts of their own.
struct DesktopProxyTools {
  std::string gsettingsPath = "/usr/bin/gsettings";
  // (kreadconfig, kwriteconfig) pairs, tried in order: the first pair whose two tools
  // both exist is KDE's.
  std::vector<std::pair<std::string, std::string>> kdeConfigTools = {
      {"/usr/bin/kreadconfig6", "/usr/bin/kwriteconfig6"},
      {"/usr/bin/kreadconfig5", "/usr/bin/kwriteconfig5"},
  };
  ProcessRunner processRunner = runProcess;
};

// A store's proxy values as the store itself spells them, by the store's own key names
// (GNOME: GVariant text such as "'auto'"; KDE: the configuration file's text).
using ProxyStoreValues = std::map<std::string, std::string>;

// One desktop's per-user proxy settings: what a network service is on this platform.
// Every operation runs the desktop's tool as a child process and waits for it.
class DesktopProxyStore {
 public:
  virtual ~DesktopProxyStore() = default;

  // "GNOME" or "KDE".
  virtual const std::string& name() const = 0;

  // The current values of the keys this store changes; nothing when the store is not
  // present (no tool, no schema) or cannot be read.
  virtual std::optional<ProxyStoreValues> read() const = 0;

  // The automatic-configuration address in `values` when automatic mode is on in them.
  virtual std::optional<std::string> activeAutoProxyUrl(const ProxyStoreValues& values) const = 0;

  // Sets the automatic-configuration address. True when the tool succeeded.
  virtual bool setAutoProxyUrl(const std::string& url) = 0;

  // Switches to automatic mode (on) or to no proxy (off). True when the tool succeeded.
  virtual bool setAutoProxyState(bool on) = 0;

  // Writes back values that read() returned earlier. True when every write succeeded.
  virtual bool restore(const ProxyStoreValues& values) = 0;
};

// GNOME's org.gnome.system.proxy settings through gsettings: "mode" and "autoconfig-url".
// Present when gsettings can read the schema.
class GnomeProxyStore : public DesktopProxyStore {
 public:
  static constexpr const char kSchema[] = "org.gnome.system.proxy";
  static constexpr const char kModeKey[] = "mode";
  static constexpr const char kUrlKey[] = "autoconfig-url";

  explicit GnomeProxyStore(const DesktopProxyTools& tools) : tools(tools) {}

  const std::string& name() const override;
  std::optional<ProxyStoreValues> read() const override;
  std::optional<std::string> activeAutoProxyUrl(const ProxyStoreValues& values) const override;
  bool setAutoProxyUrl(const std::string& url) override;
  bool setAutoProxyState(bool on) override;
  bool restore(const ProxyStoreValues& values) override;

  // `text` as a GVariant string literal: single quotes, backslash and quote escaped.
  static std::string gvariantString(const std::string& text);
  // The string inside a GVariant string literal; nothing for other text.
  static std::optional<std::string> parseGvariantString(const std::string& text);

 private:
  std::optional<std::string> get(const char* key) const;
  bool set(const char* key, const std::string& gvariantText);

  DesktopProxyTools tools;
};

// KDE's kioslaverc [Proxy Settings] through kreadconfig/kwriteconfig: "ProxyType" (2 =
// automatic configuration script) and "Proxy Config Script". Present when both tools of
// one pair exist.
class KdeProxyStore : public DesktopProxyStore {
 public:
  static constexpr const char kFile[] = "kioslaverc";
  static constexpr const char kGroup[] = "Proxy Settings";
  static constexpr const char kTypeKey[] = "ProxyType";
  static constexpr const char kScriptKey[] = "Proxy Config Script";

  explicit KdeProxyStore(const DesktopProxyTools& tools);

  const std::string& name() const override;
  std::optional<ProxyStoreValues> read() const override;
  std::optional<std::string> activeAutoProxyUrl(const ProxyStoreValues& values) const override;
  bool setAutoProxyUrl(const std::string& url) override;
  bool setAutoProxyState(bool on) override;
  // An empty value is written back as a deleted key.
  bool restore(const ProxyStoreValues& values) override;

 private:
  std::optional<std::string> get(const char* key) const;
  bool write(const char* key, const std::string& value);
  bool remove(const char* key);

  ProcessRunner runner;
  std::optional<std::pair<std::string, std::string>> configTools;  // reader, writer
};

// The stores in their fixed order, GNOME then KDE, present or not.
std::vector<std::unique_ptr<DesktopProxyStore>> desktopProxyStores(const DesktopProxyTools& tools);

}  // namespace kestrune

#endif  // KESTRUNE_SYSTEM_DESKTOP_PROXY_SETTINGS_H_
