// kestrune status: what Kestrune holds and does on this machine, read without changing it.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/proxy_probe.h"
#include "controller/proxy_manager.h"
#include "controller/route_state.h"
#include "detection/injection_filter.h"
#include "detection/pattern_file.h"
#include "detection/pattern_manager.h"
#include "extension/control_protocol.h"
#include "platform/app_paths.h"
#include "platform/file_util.h"
#include "platform/resources.h"
#include "platform/user_defaults.h"
#include "records/daily_totals.h"
#include "records/storage_manager.h"
#include "system/extension_manager.h"
#include "system/managed_config.h"
#include "system/system_proxy.h"
#include "trust/certificate_authority.h"
#include "trust/trust_store.h"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;

// Printed on stdout for --help and on stderr after an unknown argument.
constexpr const char kStatusHelp[] =
    "Usage: kestrune status\n"
    "\n"
    "Shows Kestrune's state for your user without changing anything: the local CA and the\n"
    "certificate databases that trust it, whether the proxy is listening and on which\n"
    "port, each route that brings traffic to it (up or down, and why), the pattern set a proxy "
    "started now would use, and\n"
    "today's totals from the scan database.\n";

// The name and its colon are left-justified in 12 columns, so "Trusted in:" (11 characters) is
// padded by one space and "Sys prompts:" (12) fills the column exactly; a longer name would push
// its value to the right.
void field(const std::string& name, const std::string& value) {
  std::printf("%-12s %s\n", (name + ":").c_str(), value.c_str());
}

std::string patternSetDescription() {
  // The set PatternManager starts with: the user's file when usable, else the shipped set,
  // else the built-in list. Nothing is printed while loading.
  const fs::path userFile = userDataHome() / kAppDirectoryName / "patterns.json";
  // Swallows the loaders' messages, so the report holds only its own lines.
  auto silent = [](std::string_view) {};
  // Counts the enabled patterns and names the source. The digest prefix is added only when raw
  // bytes are given, so the built-in list never shows one; for example, 40 patterns with 38
  // enabled read "40 patterns (38 enabled) from ...".
  auto describe = [](const std::vector<FilterPattern>& patterns, const std::string& source,
                     const std::optional<std::string>& bytes) {
    size_t enabled = 0;
    for (const FilterPattern& pattern : patterns) {
      enabled += pattern.enabled ? 1 : 0;
    }
    std::string text = std::to_string(patterns.size()) + " patterns (" + std::to_string(enabled) +
                       " enabled) from " + source;
    if (bytes) {
      text += " (SHA-256: " + digestPrefix(*bytes) + "...)";
    }
    return text;
  };
  // The user's file is used only when PatternManager::loadFromPath returns a filter; a missing or
  // rejected file falls through to the shipped set.
  if (std::shared_ptr<const InjectionFilter> user =
          PatternManager::loadFromPath(userFile, silent)) {
    // The file is read a second time for its digest; if that read fails, the line simply has no
    // SHA-256 part.
    return describe(user->patterns(), "your " + userFile.string(), readFile(userFile));
  }
  std::optional<fs::path> resource = resourcePath("patterns.json");
  // The raw bytes must decode as a pattern set first, so an unreadable or undecodable shipped file
  // falls through to the built-in list instead of being described.
  std::optional<std::string> bytes = resource ? readFile(*resource) : std::nullopt;
  if (bytes && decodePatternSet(*bytes)) {
    // The patterns come from loadAndVerifyPatterns, while the digest shown is of the bytes just
    // checked.
    return describe(InjectionFilter::loadAndVerifyPatterns(resource, silent),
                    "the shipped set " + resource->string(), bytes);
  }
  return describe(InjectionFilter::fallbackPatterns(), "the built-in fallback list", std::nullopt);
}

// The routes file of a live Kestrune, or nothing.
std::optional<nlohmann::json> liveRoutes() {
  // The file ProxyManager::writeRoutesFile keeps up to date while a run is live.
  std::optional<std::string> text =
      readFile(userDataHome() / kAppDirectoryName / ProxyManager::kRoutesFileName);
  if (!text) {
    return std::nullopt;
  }
  // Parsing without exceptions: malformed text gives a discarded value, which fails the is_object
  // test below.
  nlohmann::json state = nlohmann::json::parse(*text, nullptr, false);
  // All of these must hold before anything else is read; printLiveRoutes iterates "routes" as an
  // array.
  if (!state.is_object() || !state.contains("pid") || !state["pid"].is_number_integer() ||
      !state.contains("routes") || !state["routes"].is_array()) {
    return std::nullopt;
  }
  pid_t owner = static_cast<pid_t>(state["pid"].get<int64_t>());
  // Signal 0 only tests whether the process exists. Success, or EPERM (it exists but belongs to
  // someone else), means the writer is alive; any other error, such as ESRCH, marks the file as
  // stale.
  if (::kill(owner, 0) != 0 && errno != EPERM) {
    return std::nullopt;
  }
  return state;
}

// The routes as the running Kestrune sees them.
void printLiveRoutes(const nlohmann::json& state) {
  // Missing keys fall back to the defaults given to value(); a route with no name prints as
  // "route".
  for (const nlohmann::json& route : state["routes"]) {
    std::string name = route.value("route", "route");
    std::string line = name + ": ";
    if (route.value("up", false)) {
      line += "up";
      // The count is shown only when it is stored as an unsigned number: 1 prints "(1 connection
      // since start)", 3 prints "(3 connections since start)".
      if (route.contains("connections") && route["connections"].is_number_unsigned()) {
        uint64_t count = route["connections"].get<uint64_t>();
        line += " (" + std::to_string(count) + " connection" + (count == 1 ? "" : "s") +
                " since start)";
      }
      // Only the shell route carries the hint, and only while it is up.
      if (name == routeName(RouteKind::shell)) {
        line += std::string(" — for command-line tools: ") + kShellRouteHint;
      }
    } else {
      // A down route without a reason prints "down — not up".
      line += "down — " + route.value("reason", std::string("not up"));
    }
    field("Route", line);
  }
  // Printed after all routes; a file without a string "protection" leaves out this line.
  if (state.contains("protection") && state["protection"].is_string()) {
    field("Protection", state["protection"].get<std::string>());
  }
}

// What is left on the machine while no Kestrune runs: a route still pointing at a proxy
// that does not answer is named as such.
void printIdleRoutes(int port) {
  std::string service;
  // Three outcomes: the service is not installed, it is installed but gives no good reply on its
  // control socket, or it replies with its loaded configurations.
  if (!transparentServiceInstalled()) {
    service = std::string("not installed (to cover every program: ") + kServiceInstallCommand + ")";
  } else {
    nlohmann::json reply =
        callControlSocket(kDefaultControlSocket, {{"op", "load"}}, nullptr, 2000);
    if (!replyOk(reply)) {
      service = "down — " + replyError(reply, "the service does not answer");
    } else {
      // A single configuration reporting "connected" is enough. Because this path runs only while
      // no Kestrune proxy answers, that means traffic is still being redirected to nothing.
      bool connected = false;
      if (reply.contains("configurations") && reply["configurations"].is_array()) {
        for (const nlohmann::json& item : reply["configurations"]) {
          connected = connected || (item.is_object() && item.value("status", "") == "connected");
        }
      }
      service = connected ? "redirecting, but no Kestrune proxy answers: AI connections fail "
                            "until Kestrune starts again"
                          : "installed, off (Kestrune turns it on when it starts)";
    }
  }
  field("Route", routeName(RouteKind::transparentService) + ": " + service);

  // Three cases: no network services at all, none using Kestrune's script, or some still set by a
  // run that ended.
  std::vector<std::string> services = SystemProxy::networkServices();
  std::vector<std::string> ours = SystemProxy::storesUsingKestruneScript();
  std::string desktop;
  if (services.empty()) {
    desktop = "no desktop proxy settings found";
  } else if (ours.empty()) {
    desktop = "off";
  } else {
    desktop = "still set (";
    for (size_t i = 0; i < ours.size(); ++i) {
      // Store names are joined with ", ", so two stores A and B print "still set (A, B) ...".
      desktop += (i ? ", " : "") + ours[i];
    }
    desktop += ") by a Kestrune run that ended without stopping; nothing answers on port " +
               std::to_string(port) + " (starting Kestrune again takes it down or over)";
  }
  field("Route", routeName(RouteKind::desktopAutoProxy) + ": " + desktop);
  // Always printed on this path, since printIdleRoutes is only called when the proxy does not
  // answer.
  field("Protection",
        "Not Protected — Kestrune is not running (kestrune serve, or the app's "
        "Start Protection)");
}

}  // namespace

// Prints the report and returns kExitOk even when parts are absent; only an unexpected argument
// gives kExitUsage.
int runStatus(const std::vector<std::string>& argv) {
  Arguments arguments(argv);
  // The first argument decides: a help flag prints the help, anything else is a usage error, so
  // the loop never runs twice.
  while (!arguments.done()) {
    if (arguments.flag("--help") || arguments.flag("-h")) {
      std::fputs(kStatusHelp, stdout);
      return kExitOk;
    }
    std::fprintf(stderr, "kestrune status: unknown argument '%s'\n\n%s", arguments.peek().c_str(),
                 kStatusHelp);
    return kExitUsage;
  }

  // Four CA cases in order: usable (its file, trust databases and bundle are listed), unusable
  // with a stated problem, certificate file present without a usable key, or nothing at all.
  CertificateAuthority ca;
  if (std::optional<fs::path> caFile = ca.caCertFilePath()) {
    field("CA", "installed, " + caFile->string());
    // Each NSS database that holds the CA now; an empty list prints a single hint line instead.
    std::vector<fs::path> databases = NssTrustStore().databasesHoldingCA();
    if (databases.empty()) {
      field("Trusted in", "no certificate database (run kestrune serve to trust it again)");
    }
    for (const fs::path& database : databases) {
      field("Trusted in", database.string());
    }
    if (std::optional<fs::path> bundle = ca.caBundleFilePath()) {
      field("CA bundle", bundle->string() + " (SSL_CERT_FILE, REQUESTS_CA_BUNDLE)");
    }
  } else if (std::optional<std::string> problem = ca.loadProblem()) {
    field("CA", CertificateAuthority::caCertPath().string() + " cannot be used: " + *problem +
                    " (kestrune serve replaces it)");
  } else if (std::error_code ec; fs::exists(CertificateAuthority::caCertPath(), ec)) {
    field("CA", CertificateAuthority::caCertPath().string() +
                    " is present but its key is not available (secret store locked?)");
  } else {
    field("CA", "none (kestrune serve creates and trusts one)");
  }

  // A live run may listen on another port than the setting (serve --port): report that one.
  int port = UserDefaults().proxyPort();
  // liveRoutes gives nothing when the file is missing, malformed or left by a process that is
  // gone, so a stale file never overrides the setting.
  std::optional<nlohmann::json> live = liveRoutes();
  if (live && live->contains("port") && (*live)["port"].is_number_integer()) {
    port = (*live)["port"].get<int>();
  }
  // This probe picks the branch below: live routes, leftover state, or the unknown case.
  const bool answers = kestruneProxyAnswers(port);
  field("Proxy", answers ? "listening on 127.0.0.1:" + std::to_string(port)
                         : "not running (port " + std::to_string(port) + ")");

  // The last branch is a proxy answering on the port while this user has no live routes file.
  if (answers && live) {
    printLiveRoutes(*live);
  } else if (!answers) {
    printIdleRoutes(port);
  } else {
    field("Route", "unknown: the proxy on port " + std::to_string(port) +
                       " runs without sharing its routes (another user's, or an older version)");
  }

  field("Patterns", patternSetDescription());
  field("Sys prompts", systemPromptScanning(UserDefaults()).describe());

  // Today's date as StorageManager formats it; the same text is passed to readDailyTotals and
  // echoed in the line.
  const std::string today = StorageManager::dateFormatter(std::chrono::system_clock::now());
  const fs::path database = userDataHome() / kAppDirectoryName / StorageManager::kDatabaseFileName;
  std::string error;
  // When no totals come back, the error text readDailyTotals leaves is shown in parentheses, so a
  // missing database still prints a Today line.
  if (std::optional<DailyTotals> totals = readDailyTotals(database, today, &error)) {
    field("Today", std::to_string(totals->requestsScanned) + " requests scanned, " +
                       std::to_string(totals->injectionsBlocked) + " injections blocked (" + today +
                       ")");
  } else {
    field("Today", "no scans recorded (" + error + ")");
  }
  return kExitOk;
}

}  // namespace kestrune::cli
