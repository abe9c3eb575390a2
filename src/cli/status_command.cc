// kestrune status: what Kestrune holds and does on this machine, read without changing it.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/proxy_probe.h"
#include "detection/injection_filter.h"
#include "detection/pattern_file.h"
#include "detection/pattern_manager.h"
#include "platform/app_paths.h"
#include "platform/file_util.h"
#include "platform/resources.h"
#include "platform/user_defaults.h"
#include "records/daily_totals.h"
#include "records/storage_manager.h"
#include "system/system_proxy.h"
#include "trust/certificate_authority.h"
#include "trust/trust_store.h"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char kStatusHelp[] =
    "Usage: kestrune status\n"
    "\n"
    "Shows Kestrune's state for your user without changing anything: the local CA and the\n"
    "certificate databases that trust it, whether the proxy is listening and on which\n"
    "port, how traffic reaches it, the pattern set a proxy started now would use, and\n"
    "today's totals from the scan database.\n";

void field(const std::string& name, const std::string& value) {
  std::printf("%-12s %s\n", (name + ":").c_str(), value.c_str());
}

std::string patternSetDescription() {
  // The set PatternManager starts with: the user's file when usable, else the shipped set,
  // else the built-in list. Nothing is printed while loading.
  const fs::path userFile = userDataHome() / kAppDirectoryName / "patterns.json";
  auto silent = [](std::string_view) {};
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
  if (std::shared_ptr<const InjectionFilter> user =
          PatternManager::loadFromPath(userFile, silent)) {
    return describe(user->patterns(), "your " + userFile.string(), readFile(userFile));
  }
  std::optional<fs::path> resource = resourcePath("patterns.json");
  std::optional<std::string> bytes = resource ? readFile(*resource) : std::nullopt;
  if (bytes && decodePatternSet(*bytes)) {
    return describe(InjectionFilter::loadAndVerifyPatterns(resource, silent),
                    "the shipped set " + resource->string(), bytes);
  }
  return describe(InjectionFilter::fallbackPatterns(), "the built-in fallback list", std::nullopt);
}

}  // namespace

int runStatus(const std::vector<std::string>& argv) {
  Arguments arguments(argv);
  while (!arguments.done()) {
    if (arguments.flag("--help") || arguments.flag("-h")) {
      std::fputs(kStatusHelp, stdout);
      return kExitOk;
    }
    std::fprintf(stderr, "kestrune status: unknown argument '%s'\n\n%s", arguments.peek().c_str(),
                 kStatusHelp);
    return kExitUsage;
  }

  CertificateAuthority ca;
  if (std::optional<fs::path> caFile = ca.caCertFilePath()) {
    field("CA", "installed, " + caFile->string());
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

  const int port = UserDefaults().proxyPort();
  field("Proxy", kestruneProxyAnswers(port) ? "listening on 127.0.0.1:" + std::to_string(port)
                                            : "not running (port " + std::to_string(port) + ")");

  std::vector<std::string> services = SystemProxy::networkServices();
  std::vector<std::string> ours = SystemProxy::storesUsingKestruneScript();
  std::string path;
  if (services.empty()) {
    path = "no desktop proxy settings found;";
  } else if (ours.empty()) {
    path = "desktop auto-proxy off;";
  } else {
    path = "desktop auto-proxy on (";
    for (size_t i = 0; i < ours.size(); ++i) {
      path += (i ? ", " : "") + ours[i];
    }
    path += ");";
  }
  field("Traffic", path + " per program: HTTPS_PROXY=http://127.0.0.1:" + std::to_string(port));

  field("Patterns", patternSetDescription());

  const std::string today = StorageManager::dateFormatter(std::chrono::system_clock::now());
  const fs::path database = userDataHome() / kAppDirectoryName / StorageManager::kDatabaseFileName;
  std::string error;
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
