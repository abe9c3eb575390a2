#ifndef KESTRUNE_SYSTEM_SYSTEM_PROXY_H_
#define KESTRUNE_SYSTEM_SYSTEM_PROXY_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "system/desktop_proxy_settings.h"

namespace kestrune {

// The list of hosts whose HTTPS traffic Kestrune intercepts, and the system auto-proxy:
// a proxy auto-configuration (PAC) script that sends only those hosts to the loopback
// proxy, installed as the automatic proxy configuration of the desktop's proxy settings.
//
// The desktops' per-user proxy stores present on the machine stand for network services,
// in the order "GNOME", "KDE"; the first present one is the chosen service, and every
// present one is configured. The desktop is given the script over http from the proxy
// itself (browsers refuse file:// script addresses); "proxy.pac" is also written to the
// application data directory.
//
// Switching on saves each store's previous values in the data directory before changing
// them, so a later disable() -- in this process or the next, after a crash -- puts them
// back; switching off never touches settings the user has changed since.
class SystemProxy {
 public:
  SystemProxy() = delete;

  using DomainSet = std::unordered_set<std::string>;

  // The public API hosts of the ten built-in AI providers, all lower case. Built once.
  static const DomainSet& builtinDomains();

  // A fresh set at every call: the built-in hosts plus the organisation's additional
  // domains in lower case (not trimmed or validated). Safe to call from any thread.
  static DomainSet interceptedDomains();

  // The proxy auto-configuration script that sends the intercepted domains (and their
  // subdomains) to 127.0.0.1:`port` and everything else direct. Domains appear in the
  // set's own order; there is no line feed after the closing brace.
  static std::string pacFileContent(int port);

  static constexpr const char kPacFileName[] = "proxy.pac";
  // The stores' values from before Kestrune switched them on, by store name, and the exact
  // script addresses Kestrune has put in them since: only those count as Kestrune's.
  static constexpr const char kSavedSettingsFileName[] = "proxy-settings-saved.json";

  // <application data directory>/"proxy.pac".
  static std::filesystem::path pacFilePath();

  // "http://127.0.0.1:<port>/proxy.pac?v=<tag>", the tag being the first 12 hex digits
  // of the SHA-256 of `pacText`, so the address changes whenever the script does.
  static std::string pacUrl(int port, std::string_view pacText);

  // The names of the stores present now, in order ("GNOME", "KDE").
  static std::vector<std::string> networkServices();

  // The chosen service: the first present store; nothing when none is present.
  static std::optional<std::string> activeNetworkInterface();

  // Writes "proxy.pac" for `port`, saves the present stores' previous values and points
  // each store's automatic configuration at the script. True when the chosen store was
  // switched on, which is checked by reading it back (a store that accepts the change but
  // does not keep it prints "[kestrune-proxy] <store> proxy settings did not keep the
  // automatic configuration (no settings backend?)"). Prints "[kestrune-proxy] Failed to write PAC
  // file: <error>" or
  // "[kestrune-proxy] No active network interface found" (and returns false, having
  // changed nothing) on those failures. Runs the tools synchronously.
  static bool enable(int port);
  // The same; on false `reason` (when given) says why, in the user's words.
  static bool enable(int port, std::string* reason);

  // The names of the present stores whose active automatic configuration is a script
  // address Kestrune installed.
  static std::vector<std::string> storesUsingKestruneScript();

  // For every present store: when a script address Kestrune installed (exactly that
  // address, as recorded by enable()) is still its active automatic configuration, puts back the
  // values saved by enable() (or, with none saved, switches the store to no proxy); a store the
  // user has changed since is left as it is. Reports nothing. Safe from any thread, including a
  // termination path.
  static void disable();

  // Replaces the desktop tools for as long as the object lives. Tests only: production
  // always uses the tools' standard paths.
  class ScopedToolsOverride {
   public:
    explicit ScopedToolsOverride(DesktopProxyTools tools);
    ~ScopedToolsOverride();
    ScopedToolsOverride(const ScopedToolsOverride&) = delete;
    ScopedToolsOverride& operator=(const ScopedToolsOverride&) = delete;

   private:
    std::shared_ptr<const DesktopProxyTools> previous;
  };
};

}  // namespace kestrune

#endif  // KESTRUNE_SYSTEM_SYSTEM_PROXY_H_
