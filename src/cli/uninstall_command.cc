// kestrune uninstall: the controller's uninstall (stop, remove the extension and the CA), and
// an account of what went.
#include <asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/proxy_probe.h"
#include "controller/proxy_manager.h"
#include "platform/app_paths.h"
#include "platform/main_queue.h"
#include "platform/user_defaults.h"
#include "system/managed_config.h"
#include "system/system_proxy.h"
#include "trust/certificate_authority.h"
#include "trust/trust_store.h"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;

// Printed for --help and after an unknown argument.
constexpr const char kUninstallHelp[] =
    "Usage: kestrune uninstall\n"
    "\n"
    "Removes what Kestrune installed for your user: the local CA (its certificate, key and\n"
    "bundle, and its trust entries in your certificate databases) and the automatic proxy\n"
    "configuration it put in your desktop settings (your own settings are put back). It\n"
    "prints each thing it removed. Your scan history, patterns and settings are kept.\n"
    "Refused when your organisation sets preventUninstall.\n";

// Any filesystem error counts as absent, so the before-and-after checks never throw.
bool pathExists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Linear search by path equality over the database lists from databasesHoldingCA.
bool contains(const std::vector<fs::path>& list, const fs::path& item) {
  for (const fs::path& entry : list) {
    if (entry == item) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns kExitFailure when uninstall is refused or when anything could not be confirmed gone;
// otherwise kExitOk, including when nothing was installed.
int runUninstall(const std::vector<std::string>& argv) {
  Arguments arguments(argv);
  while (!arguments.done()) {
    if (arguments.flag("--help") || arguments.flag("-h")) {
      std::fputs(kUninstallHelp, stdout);
      return kExitOk;
    }
    std::fprintf(stderr, "kestrune uninstall: unknown argument '%s'\n\n%s",
                 arguments.peek().c_str(), kUninstallHelp);
    return kExitUsage;
  }
  // Checked before any state is read or changed.
  if (ManagedConfig::preventUninstall()) {
    std::fprintf(stderr, "kestrune uninstall: Uninstall is disabled by your organization\n");
    return kExitFailure;
  }

  // What is there before, to say afterwards what went.
  const fs::path certFile = CertificateAuthority::caCertPath();
  const fs::path keyFile = CertificateAuthority::caKeyPath();
  const fs::path bundleFile = caBundlePathFor(certFile);
  // These snapshots must be taken before the controller runs, because the report compares them
  // with the state afterwards.
  const bool hadCert = pathExists(certFile);
  const bool hadKeyFile = pathExists(keyFile);
  const bool hadBundle = pathExists(bundleFile);
  NssTrustStore trustStore;
  const std::vector<fs::path> trustedBefore = trustStore.databasesHoldingCA();
  const std::vector<std::string> autoProxyBefore = SystemProxy::storesUsingKestruneScript();

  bool heldKey = false;
  {
    // A private event loop for this one-shot controller; it is destroyed when the block ends.
    asio::io_context context;
    auto mainQueue = std::make_shared<AsioMainQueue>(context);
    ProxyManager::Options options;
    // This controller only uninstalls, so it installs no SIGTERM or exit hooks and issues no
    // leaves.
    options.registerCleanupHandlers = false;
    options.preissueLeaves = false;
    std::shared_ptr<ProxyManager> controller = ProxyManager::create(mainQueue, {}, options);
    // Records whether a CA key was held at all, which matters when the key lives in the secret
    // store and so has no keyFile to check.
    heldKey = controller->caInstalled() || controller->ca()->isInstalled();
    controller->uninstall();
    context.run();  // the stop's queued completions
  }

  const std::vector<fs::path> trustedAfter = trustStore.databasesHoldingCA();
  const std::vector<std::string> autoProxyAfter = SystemProxy::storesUsingKestruneScript();
  bool removedAnything = false;
  bool failed = false;
  // removed prints on stdout; notRemoved prints on stderr and makes the exit status a failure.
  auto removed = [&](const std::string& what) {
    std::printf("Removed %s\n", what.c_str());
    removedAnything = true;
  };
  auto notRemoved = [&](const std::string& what) {
    std::fprintf(stderr, "kestrune uninstall: could not remove %s\n", what.c_str());
    failed = true;
  };

  // A store that still uses Kestrune's script afterwards is a failure; one that stopped using it
  // counts as removed.
  for (const std::string& store : autoProxyBefore) {
    bool stillOurs = false;
    for (const std::string& after : autoProxyAfter) {
      stillOurs = stillOurs || after == store;
    }
    if (stillOurs) {
      notRemoved("the automatic proxy configuration from the " + store + " proxy settings");
    } else {
      removed("the automatic proxy configuration from the " + store +
              " proxy settings (your previous settings are back)");
    }
  }
  for (const fs::path& database : trustedBefore) {
    if (contains(trustedAfter, database)) {
      notRemoved("the CA's trust entry from " + database.string());
    } else {
      removed("the CA's trust entry from " + database.string());
    }
  }
  // A database that holds the CA only after uninstall is reported as a failure too.
  for (const fs::path& database : trustedAfter) {
    if (!contains(trustedBefore, database)) {
      notRemoved("the CA's trust entry from " + database.string());
    }
  }
  // A key held without a key file was in the secret store and is reported as removed without a
  // further check; with a key file, whether the file is still there decides.
  if (heldKey && !hadKeyFile) {
    removed("the CA key from your secret store");
  } else if (hadKeyFile) {
    pathExists(keyFile) ? notRemoved(keyFile.string()) : removed("the CA key " + keyFile.string());
  }
  // The certificate and the bundle are checked only when they existed before; a bundle that was
  // never written prints nothing.
  for (const auto& [had, file] : {std::pair{hadCert, certFile}, std::pair{hadBundle, bundleFile}}) {
    if (had) {
      pathExists(file) ? notRemoved(file.string()) : removed(file.string());
    }
  }

  // Reached only when both before-lists were empty and none of the files or keys existed.
  if (!removedAnything && !failed) {
    std::printf("Nothing to remove: Kestrune has no CA or proxy configuration installed.\n");
  }
  int port = UserDefaults().proxyPort();
  // Probes the configured port only, not a port chosen for a single run.
  if (kestruneProxyAnswers(port)) {
    std::printf(
        "A Kestrune proxy is still listening on 127.0.0.1:%d; it keeps using the removed CA "
        "until it stops.\n",
        port);
  }
  std::printf("Kept your scan history, patterns and settings (%s, %s).\n",
              (userDataHome() / kAppDirectoryName).c_str(),
              (userConfigHome() / "kestrune").c_str());
  return failed ? kExitFailure : kExitOk;
}

}  // namespace kestrune::cli
