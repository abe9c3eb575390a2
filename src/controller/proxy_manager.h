#ifndef KESTRUNE_CONTROLLER_PROXY_MANAGER_H_
#define KESTRUNE_CONTROLLER_PROXY_MANAGER_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/log_entry.h"
#include "controller/notifier.h"
#include "controller/proxy_stats.h"
#include "controller/route_state.h"
#include "detection/pattern_manager.h"
#include "platform/main_queue.h"
#include "proxy/request_log.h"
#include "proxy/tls_proxy.h"
#include "records/storage_manager.h"
#include "system/extension_manager.h"
#include "trust/certificate_authority.h"

namespace kestrune {

// What a front end (the desktop app's Qt adapter, the command line) hears from the
// controller. Every callback runs on the main queue; any may be left empty.
struct ProxyManagerObserver {
  // Any published field changed (isRunning, caInstalled, extensionActive, errorMessage,
  // stats, logs, routes).
  std::function<void()> stateChanged;
  // A line was added to the front of the activity list.
  std::function<void(const LogEntry&)> logAdded;
  // A request record was handled (counted, logged, notified, audited and stored).
  std::function<void(const RequestLog&)> requestHandled;
  // A start's bind finished: `listening`, or the bind error's own description.
  std::function<void(bool listening, const std::string& errorDescription)> startFinished;
};

// Defaults are the production parts; tests hand in their own.
struct ProxyManagerDependencies {
  std::shared_ptr<CertificateAuthority> ca;            // default: the user's CA
  std::shared_ptr<ExtensionManager> extensionManager;  // default: makeExtensionManager()
  std::shared_ptr<Notifier> notifier;                  // default: none (nothing shown)
};

struct ProxyManagerOptions {
  // Listen on this port for this run instead of the "proxyPort" setting (which is not
  // written). 0 asks for any free port.
  std::optional<int> portOverride;
  // False leaves the desktop proxy settings alone: no PAC fallback at set-up, nothing
  // switched off at stop, and no clean-up handlers.
  bool manageSystemProxy = true;
  // Register the process-wide clean-up handlers at construction (once per process).
  bool registerCleanupHandlers = true;
  // Issue the intercepted hosts' leaves in the background at construction, so the first
  // connection to each does not wait for openssl. Off for a controller that will not serve.
  bool preissueLeaves = true;
  // Run the work that may wait on the secret store, openssl or certutil (loading the CA,
  // installing it, uninstalling it, the keyring retry) on a background thread, publishing
  // its result on the main queue later; and create the default CA without loading it. For
  // a front end whose main queue is its UI thread. Off: that work runs inside the call.
  bool trustWorkInBackground = false;
  // While running, how often the transparent service's configuration is checked (and
  // started again when the service lost it, e.g. after its own restart).
  std::chrono::milliseconds routeCheckInterval{5000};
};

// The application's single controller. It owns the certificate authority, the extension
// manager, the pattern manager and the scan store; creates a TLSProxy at every start and
// discards it at stop; and turns each request record into counters, an activity line, a
// notification, an audit event and a stored scan. It runs set-up, start, stop and
// uninstall, and registers the clean-up that switches the system auto-proxy off when the
// process ends.
//
// Everything is called and published on the main queue. The proxy's request callback and
// the background threads that await a bind or shut a proxy down hold the controller
// weakly (it lives in a std::shared_ptr, see create()) and do nothing once it is gone.
// The main queue must keep running tasks until stop()'s completion has been called.
class ProxyManager : public std::enable_shared_from_this<ProxyManager> {
 public:
  static constexpr int kMaxLogEntries = 500;

  using Dependencies = ProxyManagerDependencies;
  using Options = ProxyManagerOptions;

  static std::shared_ptr<ProxyManager> create(std::shared_ptr<MainQueue> mainQueue,
                                              Dependencies dependencies = {}, Options options = {});

  // Only through create().
  struct ConstructionKey {
   private:
    ConstructionKey() = default;
    friend class ProxyManager;
  };
  ProxyManager(ConstructionKey, std::shared_ptr<MainQueue> mainQueue, Dependencies dependencies,
               Options options);
  ~ProxyManager();

  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // --- Published state ---
  bool isRunning() const { return _isRunning; }
  bool caInstalled() const { return _caInstalled; }
  bool extensionActive() const { return _extensionActive; }
  // True from setup() until its CA work (with trustWorkInBackground) has finished, and while
  // the CA is being loaded at start-up.
  bool isSettingUp() const { return _isSettingUp; }
  // Why the CA key stays in a file (see CertificateAuthority::keyStorageNote), as of the
  // last load, set-up or keyring retry.
  const std::optional<std::string>& keyStorageNote() const { return _keyStorageNote; }
  const std::optional<std::string>& errorMessage() const { return _errorMessage; }
  const ProxyStats& stats() const { return _stats; }
  // Newest first, at most kMaxLogEntries.
  const std::deque<LogEntry>& logs() const { return _logs; }
  // Every route (transparent service, desktop auto-proxy, shell) as last seen, with the
  // connections counted so far by the running proxy.
  std::vector<RouteState> routes() const;
  // Protection as a whole, from isRunning and routes().
  ProtectionSummary protection() const { return summarizeProtection(_isRunning, routes()); }

  // "routes.json" in the data directory: the routes of the running controller and its
  // process id, for `kestrune status` and for the clean-up after a run that ended without
  // stopping.
  static constexpr const char kRoutesFileName[] = "routes.json";

  // The panel's reset of the counters.
  void setStats(ProxyStats stats);
  // The logs tab's "Clear": empties the activity list; counters and store are untouched.
  void clearLogs();

  // Observers are called in the order added. The token removes one again.
  uint64_t addObserver(ProxyManagerObserver observer);
  void removeObserver(uint64_t token);

  // The port the running proxy listens on; nothing while not running.
  std::optional<int> listeningPort() const;

  const std::shared_ptr<CertificateAuthority>& ca() const { return _ca; }
  const std::shared_ptr<ExtensionManager>& extensionManager() const { return _extensionManager; }

  // --- Operations (main queue) ---

  // Opens the scan store (silently without one when that fails), loads the CA (in the
  // background with trustWorkInBackground), refreshes caInstalled and extensionActive, and
  // starts protection when "launchAtLogin" is on and a CA is installed. Does nothing once
  // the store is open.
  void initializeStorage();

  // Installs and trusts the CA when none is held, starts the proxy, then activates the
  // transparent service; once that has an outcome the routes are brought up again. A
  // failed installation sets errorMessage to "CA installation failed: " and its cause.
  // Does nothing while an earlier set-up's CA work is under way.
  void setup();

  // Offers the CA key kept in a file to the secret store again (see keyStorageNote).
  void retryKeyring();

  // Starts the proxy: the bind happens on a background thread and its result is applied
  // here later. Does nothing while running or while an earlier start's bind is pending.
  // Once listening, every route comes up: the transparent service's configuration is
  // enabled and started, and the PAC fallback is installed unless the service steers every
  // intercepted host. While running, the service's configuration is checked every
  // routeCheckInterval and started again when it stopped.
  void start();

  // Stops the proxy and the traffic steering (every route goes down). Once the stopped
  // proxy's threads are gone, every request they reported is stored (see
  // flushScanStore()); once that is done and the service's configuration is switched off,
  // `completion` (optional) runs on the main queue.
  void stop(std::function<void()> completion = nullptr);

  // Returns once every scan handed to the store so far is written to it (scans are
  // written in batches, see StorageManager).
  void flushScanStore();

  // Stops, removes the extension and the CA, and turns launch at login off.
  void uninstall();

  // The effective port: the override, else the "proxyPort" setting read now (used only
  // when an integer within 1-65535), else 8484.
  int port() const;

  // One request record: counters, activity line, notification, audit event, stored scan.
  void handleRequestLog(const RequestLog& record);

  // How long the records of the proxy's requests may wait before the main queue takes
  // them: under load one wake of the main queue then serves many requests.
  static constexpr std::chrono::milliseconds kRequestLogDelay{20};

  // Handles every record the proxy has handed over and the main queue has not taken yet.
  void drainRequestLogs();

  // Adds a line to the front of the activity list, keeping at most kMaxLogEntries.
  void log(const std::string& message, bool blocked = false);

  // Notifies "Injection Blocked" unless "showNotifications" is explicitly false; silent
  // when "quietMode" is true.
  void sendBlockNotification(int count, const std::string& target);

  // The user's words for a bind error's description.
  static std::string friendlyError(const std::string& description);

  // Registers (true) or unregisters (false) launch at login. False, with `error` set,
  // when the autostart entry could not be written or removed.
  static bool setLaunchAtLogin(bool enabled, std::string* error = nullptr);

  // See cleanup_handlers.h.
  static void registerCleanupHandlers();

 private:
  void preissueLeaves();
  // One start of the proxy. The lock orders the bind against a shutdown that stop() may
  // begin while the bind is still pending: whichever comes second sees the other's work.
  struct ProxyRun {
    std::shared_ptr<TLSProxy> proxy;
    std::mutex lock;
    std::shared_ptr<ListeningChannel> channel;  // set by the bind; closed by the shutdown
    bool shutDown = false;
    // How this run treats system prompts, for the activity line at its start.
    std::string systemPrompts;
  };

  // Records handed over by the event-loop threads and not yet taken by the main queue; the
  // first record of an empty batch schedules the drain.
  struct PendingRequestLogs {
    std::mutex lock;
    std::vector<RequestLog> records;
  };

  void applyStartResult(const std::shared_ptr<ProxyRun>& run, const StartResult& result);
  void shutDownInBackground(std::shared_ptr<ProxyRun> run, std::function<void()> completion);
  void finishCaInstall(bool installed, const std::string& error);
  // Set-up once a CA is held: the start and the traffic steering.
  void continueSetup();
  void finishCaLoad();
  void setSettingUp(bool settingUp);
  // Runs `work` on a background thread with trustWorkInBackground (else now), then `done`
  // on the main queue while the controller lives.
  void runTrustWork(std::function<void()> work, std::function<void(ProxyManager&)> done);
  void bringUpRoutes();
  void applyServiceRoute(uint64_t generation, bool enabled);
  void applyDesktopRoute();
  void checkRoutes(uint64_t generation);
  void scheduleRouteCheck(uint64_t generation);
  void setRoute(RouteState& route, bool up, std::string reason);
  void announceProtection();
  void writeRoutesFile() const;
  void cleanUpAfterUnstoppedRun();
  std::string serviceFailureReason() const;
  void setRunning(bool running);
  void setErrorMessage(std::optional<std::string> message);
  void setExtensionActive(bool active);
  void setCaInstalled(bool installed);
  void notifyStateChanged();
  template <typename Member, typename... Args>
  void notify(Member member, const Args&... args);

  std::shared_ptr<MainQueue> mainQueue;
  Options options;
  std::shared_ptr<PendingRequestLogs> pendingRequestLogs = std::make_shared<PendingRequestLogs>();

  bool _isRunning = false;
  bool _caInstalled = false;
  bool _extensionActive = false;
  bool _isSettingUp = false;
  std::optional<std::string> _keyStorageNote;
  std::optional<std::string> _errorMessage;
  ProxyStats _stats;
  std::deque<LogEntry> _logs;

  std::shared_ptr<CertificateAuthority> _ca;
  std::shared_ptr<ExtensionManager> _extensionManager;
  std::shared_ptr<Notifier> notifier;
  std::unique_ptr<PatternManager> patternManager;
  std::unique_ptr<StorageManager> storage;
  std::shared_ptr<ProxyRun> tlsProxy;  // the proxy of the current run
  std::shared_ptr<ListeningChannel> proxyChannel;
  bool bindPending = false;

  // Route state; the counts come from the running proxy. A stop or a new bring-up makes
  // the completions of earlier ones stale.
  RouteState serviceRoute{RouteKind::transparentService, false, "protection is stopped", {}};
  RouteState desktopRoute{RouteKind::desktopAutoProxy, false, "protection is stopped", {}};
  uint64_t routesGeneration = 0;
  bool routeCheckScheduled = false;
  std::optional<ProtectionSummary::Level> announcedLevel;
  bool shellHintShown = false;

  std::map<uint64_t, ProxyManagerObserver> observers;
  uint64_t nextObserverToken = 1;
};

}  // namespace kestrune

#endif  // KESTRUNE_CONTROLLER_PROXY_MANAGER_H_
