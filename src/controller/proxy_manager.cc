/*
 * Drives the proxy controller. It owns the CA, the extension manager, the pattern manager and the
 * current TLSProxy run, and tells observers after each state change. Operations run on the main
 * queue, while binding, shutdown and background trust work run on detached threads that post their
 * results back and hold the controller only weakly. setup installs the CA when needed and calls
 * start; applyStartResult then brings up the routes, which a periodic check keeps current and
 * mirrors into the routes file that `kestrune status` reads. Each bring-up and each stop bumps
 * routesGeneration, so completions that arrive late do nothing.
 */
#include "controller/proxy_manager.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "controller/cleanup_handlers.h"
#include "controller/launch_at_login.h"
#include "detection/suffix_detector.h"
#include "platform/app_paths.h"
#include "platform/console.h"
#include "platform/file_util.h"
#include "platform/user_defaults.h"
#include "platform/uuid.h"
#include "records/audit_logger.h"
#include "system/managed_config.h"
#include "system/system_proxy.h"

namespace kestrune {
namespace {

// The severity given to every detection, both in the audit log and in the scan store.
constexpr const char kSeverityHigh[] = "high";
// The source label stored with each scan.
constexpr const char kScanSource[] = "tls-proxy";

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) {
      text += separator;
    }
    text += part;
  }
  return text;
}

}  // namespace

// ConstructionKey is passed so that make_shared can reach the constructor; the controller must be
// shared because its methods rely on weak_from_this.
std::shared_ptr<ProxyManager> ProxyManager::create(std::shared_ptr<MainQueue> mainQueue,
                                                   Dependencies dependencies, Options options) {
  return std::make_shared<ProxyManager>(ConstructionKey{}, std::move(mainQueue),
                                        std::move(dependencies), options);
}

ProxyManager::ProxyManager(ConstructionKey, std::shared_ptr<MainQueue> mainQueue,
                           Dependencies dependencies, Options options)
    : mainQueue(std::move(mainQueue)), options(options) {
  // Injected dependencies win. A default CA loads at once, unless trust work runs in the
  // background; in that case initializeStorage loads it later.
  _ca = dependencies.ca
            ? std::move(dependencies.ca)
            : std::make_shared<CertificateAuthority>(options.trustWorkInBackground
                                                         ? CertificateAuthority::LoadMode::later
                                                         : CertificateAuthority::LoadMode::now);
  _extensionManager = dependencies.extensionManager ? std::move(dependencies.extensionManager)
                                                    : makeExtensionManager(this->mainQueue);
  notifier = std::move(dependencies.notifier);
  // The callback only prints; it does not restart the proxy or replace its filter.
  patternManager =
      std::make_unique<PatternManager>([] { printLine("[kestrune] Patterns updated"); });
  // Both options are needed, because the handlers' only job is switching the system proxy off.
  if (options.registerCleanupHandlers && options.manageSystemProxy) {
    registerCleanupHandlers();
  }
}

void ProxyManager::preissueLeaves() {
  if (!options.preissueLeaves) {
    return;
  }
  // The first connection to a known host should not wait for its leaf: issue them in the
  // background while the listener binds, behind any leaf a connection waits for. The first
  // issuance also pays libcrypto's one-time set-up, which would otherwise fall on the first
  // request after the proxy listens.
  SystemProxy::DomainSet domains = SystemProxy::interceptedDomains();
  // The domain set is copied into a vector for the CA.
  _ca->preissueLeaves(std::vector<std::string>(domains.begin(), domains.end()));
}

ProxyManager::~ProxyManager() {
  // A proxy still held here is shut down by its destructor; stop its listener first.
  if (proxyChannel) {
    proxyChannel->close();
  }
}

// --- Published state ---

void ProxyManager::notifyStateChanged() {
  notify(&ProxyManagerObserver::stateChanged);
}

template <typename Member, typename... Args>
void ProxyManager::notify(Member member, const Args&... args) {
  // A copy, so that a callback may add or remove observers.
  std::vector<ProxyManagerObserver> current;
  current.reserve(observers.size());
  for (const auto& [token, observer] : observers) {
    current.push_back(observer);
  }
  for (const ProxyManagerObserver& observer : current) {
    // An observer leaves unset the callbacks it does not want; empty members are skipped.
    if (observer.*member) {
      (observer.*member)(args...);
    }
  }
}

uint64_t ProxyManager::addObserver(ProxyManagerObserver observer) {
  // Tokens only increase, so none is reused, and removing an unknown token does nothing.
  uint64_t token = nextObserverToken++;
  observers.emplace(token, std::move(observer));
  return token;
}

void ProxyManager::removeObserver(uint64_t token) {
  observers.erase(token);
}

void ProxyManager::clearLogs() {
  _logs.clear();
  notifyStateChanged();
}

// Unlike the setters below, this notifies even when the stats did not change.
void ProxyManager::setStats(ProxyStats stats) {
  _stats = stats;
  notifyStateChanged();
}

// This and the following setters notify only on an actual change, so repeated calls do not flood
// observers.
void ProxyManager::setRunning(bool running) {
  if (_isRunning != running) {
    _isRunning = running;
    notifyStateChanged();
  }
}

void ProxyManager::setErrorMessage(std::optional<std::string> message) {
  if (_errorMessage != message) {
    _errorMessage = std::move(message);
    notifyStateChanged();
  }
}

void ProxyManager::setExtensionActive(bool active) {
  if (_extensionActive != active) {
    _extensionActive = active;
    notifyStateChanged();
  }
}

void ProxyManager::setSettingUp(bool settingUp) {
  if (_isSettingUp != settingUp) {
    _isSettingUp = settingUp;
    notifyStateChanged();
  }
}

// Without background trust work, both callbacks run synchronously on the caller. With it, work
// runs on a detached thread and done is posted to the main queue, and done is skipped if the
// controller is gone by then.
void ProxyManager::runTrustWork(std::function<void()> work,
                                std::function<void(ProxyManager&)> done) {
  if (!options.trustWorkInBackground) {
    work();
    done(*this);
    return;
  }
  std::weak_ptr<ProxyManager> weak = weak_from_this();
  // `work` holds what it uses (the CA); the controller is held only weakly.
  std::thread([work = std::move(work), done = std::move(done), weak, queue = mainQueue]() mutable {
    work();
    queue->post([weak, done = std::move(done)] {
      if (std::shared_ptr<ProxyManager> self = weak.lock()) {
        done(*self);
      }
    });
  }).detach();
}

void ProxyManager::setCaInstalled(bool installed) {
  if (_caInstalled != installed) {
    _caInstalled = installed;
    notifyStateChanged();
  }
}

// Empty while stopped or before a bind succeeds; otherwise it is the bound channel's port.
std::optional<int> ProxyManager::listeningPort() const {
  if (!_isRunning || !proxyChannel) {
    return std::nullopt;
  }
  return proxyChannel->port();
}

// --- Operations ---

int ProxyManager::port() const {
  // The option's port takes precedence; otherwise the saved setting is read anew at each call.
  if (options.portOverride) {
    return *options.portOverride;
  }
  return UserDefaults().proxyPort();
}

void ProxyManager::initializeStorage() {
  // Only the first call does the work; later calls return here.
  if (storage) {
    return;
  }
  // Any exception leaves storage null, and handleRequestLog and flushScanStore check for that.
  try {
    storage = std::make_unique<StorageManager>();
  } catch (const StorageError&) {
    // Scans are then not stored; everything else works.
  } catch (const std::exception&) {
  }
  // Stale routes are cleaned up only while this controller has neither started nor begun a bind.
  if (!_isRunning && !bindPending) {
    cleanUpAfterUnstoppedRun();
  }
  std::weak_ptr<ProxyManager> weak = weak_from_this();
  _extensionManager->checkStatus([weak] {
    if (std::shared_ptr<ProxyManager> self = weak.lock()) {
      self->setExtensionActive(self->_extensionManager->proxyEnabled());
    }
  });
  // Without trustWorkInBackground the CA was loaded when it was created.
  if (!options.trustWorkInBackground || _ca->isInstalled()) {
    // A CA that is already loaded, or was loaded synchronously, is finished at once; otherwise the
    // load runs as trust work, with isSettingUp published meanwhile.
    finishCaLoad();
    return;
  }
  setSettingUp(true);
  runTrustWork([ca = _ca] { ca->load(); },
               [](ProxyManager& self) {
                 self.setSettingUp(false);
                 self.finishCaLoad();
               });
}

void ProxyManager::finishCaLoad() {
  setCaInstalled(_ca->isInstalled());
  // Published for the settings (not logged: it would repeat at every launch).
  if (_keyStorageNote != _ca->keyStorageNote()) {
    _keyStorageNote = _ca->keyStorageNote();
    notifyStateChanged();
  }
  // With launch-at-login set, protection starts by itself once a CA is usable, unless it is
  // already running.
  if (UserDefaults().boolean(settings::kLaunchAtLogin).value_or(false) && !_isRunning &&
      _caInstalled) {
    start();
  }
}

void ProxyManager::retryKeyring() {
  // Ignored while setup or another retry is in progress.
  if (_isSettingUp) {
    return;
  }
  setSettingUp(true);
  runTrustWork(
      [ca = _ca] { ca->retryKeyring(); },
      [](ProxyManager& self) {
        self.setSettingUp(false);
        self._keyStorageNote = self._ca->keyStorageNote();
        // Logs the CA's remaining note when there is one, otherwise a success line.
        self.log(self._keyStorageNote ? *self._keyStorageNote : "CA key moved into the keyring");
      });
}

// Ignored while setting up. Otherwise it clears the error and, when no CA is loaded, installs one
// first, with the result reaching finishCaInstall on the main queue; then it continues to start
// and the extension install.
void ProxyManager::setup() {
  if (_isSettingUp) {
    return;
  }
  setErrorMessage(std::nullopt);
  if (!_ca->isInstalled()) {
    if (std::optional<std::string> problem = _ca->loadProblem()) {
      log("CA in " + CertificateAuthority::caCertPath().string() + " cannot be used: " + *problem +
          "; creating a new one");
    }
    setSettingUp(true);
    // Shared between the worker and the completion; the completion reads them only after the work
    // has finished.
    auto error = std::make_shared<std::string>();
    auto installed = std::make_shared<bool>(false);
    runTrustWork([ca = _ca, error, installed] { *installed = ca->installCA(error.get()); },
                 [error, installed](ProxyManager& self) {
                   self.setSettingUp(false);
                   self.finishCaInstall(*installed, *error);
                 });
    return;
  }
  continueSetup();
}

void ProxyManager::finishCaInstall(bool installed, const std::string& error) {
  setCaInstalled(installed);
  if (!installed) {
    // A failure without text gets a generic reason: "CA installation failed: the certificate was
    // not trusted."
    std::string message = "CA installation failed: " +
                          (error.empty() ? std::string("the certificate was not trusted") : error);
    setErrorMessage(message + ".");
    log(message, true);
    return;
  }
  log("CA certificate installed and trusted");
  _keyStorageNote = _ca->keyStorageNote();
  if (_keyStorageNote) {
    log(*_keyStorageNote);
  }
  continueSetup();
}

// start() and the extension install run side by side. If the install completes before the bind,
// _isRunning is still false, and applyStartResult's own bringUpRoutes covers the routes.
void ProxyManager::continueSetup() {
  start();
  std::weak_ptr<ProxyManager> weak = weak_from_this();
  std::shared_ptr<MainQueue> queue = mainQueue;
  _extensionManager->installExtension([weak, queue](bool) {
    // Either way the routes are brought up again: with the service now, or with the
    // fallback and the activation's failure as the reason.
    queue->post([weak] {
      if (std::shared_ptr<ProxyManager> self = weak.lock()) {
        if (self->_isRunning) {
          self->bringUpRoutes();
        }
      }
    });
  });
}

// --- Routes ---

std::vector<RouteState> ProxyManager::routes() const {
  // Copies, so the counters added below never change the stored route states.
  RouteState service = serviceRoute;
  RouteState desktop = desktopRoute;
  // The shell route keeps no state of its own: it is up exactly while the proxy is running.
  RouteState shell{RouteKind::shell, _isRunning, _isRunning ? "" : "protection is stopped",
                   std::nullopt};
  // Counters are read only from a live proxy; otherwise the copies keep whatever connections they
  // already held.
  if (_isRunning && tlsProxy && tlsProxy->proxy) {
    const ConnectionCounters& counters = tlsProxy->proxy->counters();
    service.connections = counters.transparentService.load(std::memory_order_relaxed);
    desktop.connections = counters.proxyClients.load(std::memory_order_relaxed);
  }
  return {service, desktop, shell};
}

void ProxyManager::setRoute(RouteState& route, bool up, std::string reason) {
  // An up route never keeps a reason, so a repeated "up" is caught by the equality check below.
  if (up) {
    reason.clear();
  }
  if (route.up == up && route.reason == reason) {
    return;
  }
  route.up = up;
  route.reason = std::move(reason);
  notifyStateChanged();
}

std::string ProxyManager::serviceFailureReason() const {
  std::string reason = _extensionManager->errorMessage().value_or("the service did not start it");
  constexpr std::string_view kPrefix = "Failed to enable proxy: ";
  // rfind at position 0 is a prefix test: "Failed to enable proxy: timeout" becomes "timeout".
  if (reason.rfind(kPrefix, 0) == 0) {
    reason.erase(0, kPrefix.size());
  }
  return reason;
}

void ProxyManager::bringUpRoutes() {
  // Each bring-up gets a new generation; the callbacks compare against it to drop results from an
  // earlier bring-up or after a stop.
  uint64_t generation = ++routesGeneration;
  std::weak_ptr<ProxyManager> weak = weak_from_this();
  _extensionManager->setProxyPort(port());  // the service tunnels to this port only
  _extensionManager->enableProxy([weak, generation](bool enabled) {
    if (std::shared_ptr<ProxyManager> self = weak.lock()) {
      if (generation != self->routesGeneration || !self->_isRunning) {
        return;  // stopped, or brought up again since
      }
      self->applyServiceRoute(generation, enabled);
      self->applyDesktopRoute();
      // Logged once per run, since stop resets shellHintShown, and only while a CA certificate
      // file exists.
      if (self->_ca->caCertFilePath() && !self->shellHintShown) {
        self->shellHintShown = true;
        self->log(std::string("CLI: ") + kShellRouteHint);
      }
      // Both routes are settled first, because the routes file and the protection summary read
      // them.
      self->writeRoutesFile();
      self->announceProtection();
      self->scheduleRouteCheck(generation);
    }
  });
}

void ProxyManager::applyServiceRoute(uint64_t, bool enabled) {
  // Logs only transitions: coming up, going down, or a changed failure reason while down.
  bool wasUp = serviceRoute.up;
  std::string before = serviceRoute.reason;
  setExtensionActive(enabled);
  setRoute(serviceRoute, enabled, enabled ? "" : serviceFailureReason());
  if (enabled && !wasUp) {
    log("Transparent service active — all AI traffic intercepted");
  } else if (!enabled && (wasUp || before != serviceRoute.reason)) {
    log("Route down: transparent service — " + serviceRoute.reason, true);
  }
}

void ProxyManager::applyDesktopRoute() {
  if (!options.manageSystemProxy) {
    setRoute(desktopRoute, false,
             "left alone: this run does not manage the desktop proxy settings");
    return;
  }
  // The service steers the ten built-in hosts; the organisation's additional ones reach
  // the proxy only through the auto-proxy script.
  bool serviceCoversAll = serviceRoute.up && SystemProxy::interceptedDomains().size() ==
                                                 SystemProxy::builtinDomains().size();
  if (serviceCoversAll) {
    bool wasUp = desktopRoute.up;
    SystemProxy::disable();
    setRoute(desktopRoute, false, "off while the transparent service steers the same hosts");
    if (wasUp) {
      log("Desktop auto-proxy off: the transparent service steers the same hosts");
    }
    return;
  }
  std::string reason;
  bool wasUp = desktopRoute.up;
  std::string before = desktopRoute.reason;
  // Uses the bound port when known, otherwise the configured one.
  bool up = SystemProxy::enable(listeningPort().value_or(port()), &reason);
  setRoute(desktopRoute, up, reason);
  if (up && !wasUp) {
    log("System proxy PAC configured as fallback");
  } else if (wasUp || before != desktopRoute.reason) {
    log("Route down: desktop auto-proxy — " + desktopRoute.reason, true);
  }
}

void ProxyManager::announceProtection() {
  ProtectionSummary summary = protection();
  // Logged only when the level changes; stop resets announcedLevel, so the next run announces
  // again.
  if (announcedLevel == summary.level) {
    return;
  }
  announcedLevel = summary.level;
  log(summary.title + " — " + summary.detail, !summary.isProtected);
}

void ProxyManager::scheduleRouteCheck(uint64_t generation) {
  // At most one check is pending at a time; an interval of zero or less turns periodic checks off.
  if (routeCheckScheduled || options.routeCheckInterval.count() <= 0) {
    return;
  }
  routeCheckScheduled = true;
  std::weak_ptr<ProxyManager> weak = weak_from_this();
  // Carries the generation from scheduling time, so checkRoutes drops it after a new bring-up or a
  // stop.
  mainQueue->postAfter(options.routeCheckInterval, [weak, generation] {
    if (std::shared_ptr<ProxyManager> self = weak.lock()) {
      self->routeCheckScheduled = false;
      self->checkRoutes(generation);
    }
  });
}

void ProxyManager::checkRoutes(uint64_t generation) {
  if (generation != routesGeneration || !_isRunning) {
    return;
  }
  writeRoutesFile();  // fresh counts for `kestrune status`
  std::weak_ptr<ProxyManager> weak = weak_from_this();
  if (!serviceRoute.up) {
    // When the extension manager is unavailable, this waits for the next check.
    if (!_extensionManager->isAvailable()) {
      scheduleRouteCheck(generation);
      return;
    }
    // The service may have come up (installed, approved, restarted) since.
    _extensionManager->enableProxy([weak, generation](bool enabled) {
      std::shared_ptr<ProxyManager> self = weak.lock();
      if (!self || generation != self->routesGeneration || !self->_isRunning) {
        return;
      }
      // The desktop route, the file and the announcement are redone only when the service state
      // flipped, since the desktop decision depends on it.
      bool changed = enabled != self->serviceRoute.up;
      self->applyServiceRoute(generation, enabled);
      if (changed) {
        self->applyDesktopRoute();
        self->writeRoutesFile();
        self->announceProtection();
      }
      self->scheduleRouteCheck(generation);
    });
    return;
  }
  _extensionManager->checkStatus([weak, generation] {
    std::shared_ptr<ProxyManager> self = weak.lock();
    if (!self || generation != self->routesGeneration || !self->_isRunning) {
      return;
    }
    // Still enabled: nothing to do until the next check.
    if (self->_extensionManager->proxyEnabled()) {
      self->scheduleRouteCheck(generation);
      return;
    }
    // The service lost its configuration (it restarted, or someone stopped it): start it
    // again, and fall back to the auto-proxy when that fails.
    self->log("Route down: transparent service — its configuration stopped; starting it again",
              true);
    // Marked down before bringUpRoutes, so that a successful restart is logged as the service
    // coming up.
    self->setRoute(self->serviceRoute, false, "its configuration stopped");
    self->bringUpRoutes();
  });
}

// Rewritten at each bring-up, route change and check, and deleted by stop. The pid in the file
// lets readers tell a live writer from a file left behind.
void ProxyManager::writeRoutesFile() const {
  nlohmann::json list = nlohmann::json::array();
  for (const RouteState& route : routes()) {
    nlohmann::json item = {{"route", routeName(route.kind)}, {"up", route.up}};
    if (!route.reason.empty()) {
      item["reason"] = route.reason;
    }
    if (route.connections) {
      item["connections"] = *route.connections;
    }
    list.push_back(std::move(item));
  }
  ProtectionSummary summary = protection();
  // The integer pid and the routes array are what `kestrune status` requires before it trusts the
  // file; port and protection are extra fields.
  nlohmann::json state = {{"pid", static_cast<int64_t>(::getpid())},
                          {"port", listeningPort().value_or(port())},
                          {"protection", summary.title + " — " + summary.detail},
                          {"routes", list}};
  // A failed write is not reported.
  writeFileAtomically(applicationDataDirectory() / kRoutesFileName, state.dump(2) + "\n", 0644,
                      nullptr);
}

void ProxyManager::cleanUpAfterUnstoppedRun() {
  std::filesystem::path path = userDataHome() / kAppDirectoryName / kRoutesFileName;
  std::optional<std::string> text = readFile(path);
  if (!text) {
    return;
  }
  nlohmann::json state = nlohmann::json::parse(*text, nullptr, false);
  auto pid = state.is_object() ? state.find("pid") : state.end();
  if (state.is_object() && pid != state.end() && pid->is_number_integer()) {
    pid_t owner = static_cast<pid_t>(pid->get<int64_t>());
    // The same liveness test that status uses, plus this process's own pid.
    if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno == EPERM) {
      return;  // a live Kestrune (this one, or another) owns these routes
    }
  }
  // A run that ended without stopping (killed, crashed) left its routes pointing at a proxy
  // that no longer answers.
  log("Taking down the routes of a Kestrune run that ended without stopping");
  if (options.manageSystemProxy) {
    SystemProxy::disable();
  }
  // Also switches off the service's configuration; nothing waits for the result.
  _extensionManager->disableProxy([] {});
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void ProxyManager::start() {
  // A start whose bind has not finished yet counts as running here, so that two
  // listeners are never started.
  if (_isRunning || bindPending) {
    return;
  }
  setErrorMessage(std::nullopt);
  int listenPort = port();
  std::shared_ptr<const InjectionFilter> filter = patternManager->filter();
  AuditLogger::shared().setOwnProxyPort(listenPort);

  std::weak_ptr<ProxyManager> weak = weak_from_this();
  std::shared_ptr<MainQueue> queue = mainQueue;
  // Only the first record of a batch posts a drain. Later records join the list until
  // drainRequestLogs empties it, so a burst costs one main-queue task per kRequestLogDelay.
  RequestCallback onRequest = [weak, queue,
                               pending = pendingRequestLogs](const RequestLog& record) {
    // On an event-loop thread: only hand the record over to the main queue.
    bool first = false;
    {
      std::lock_guard<std::mutex> guard(pending->lock);
      first = pending->records.empty();
      pending->records.push_back(record);
    }
    if (first) {
      queue->postAfter(kRequestLogDelay, [weak] {
        if (std::shared_ptr<ProxyManager> self = weak.lock()) {
          self->drainRequestLogs();
        }
      });
    }
  };

  // A proxy left from a failed bind is replaced; its threads are released off this queue.
  if (tlsProxy) {
    shutDownInBackground(std::move(tlsProxy), nullptr);
  }
  auto run = std::make_shared<ProxyRun>();
  UserDefaults defaults;
  TLSProxy::Limits limits;
  limits.maxRequestBodyBytes = static_cast<size_t>(defaults.maxRequestBodyBytes());
  const SystemPromptScanning scanning = systemPromptScanning(defaults);
  limits.scanSystemPrompts = scanning.scan;
  run->systemPrompts = scanning.describe();
  // Off when unset; the suffix model is loaded anew at every start.
  if (defaults.boolean(settings::kScanAdversarialSuffixes).value_or(false)) {
    // A model that cannot be used says so in a line; pattern scanning goes on without it.
    limits.suffixes = SuffixDetector::loadResource(printLine);
  }
  run->proxy = std::make_shared<TLSProxy>(_ca, std::move(filter), listenPort, std::move(onRequest),
                                          std::move(limits));
  tlsProxy = run;
  // Set before the thread starts, so a second start() returns at once until applyStartResult or
  // stop clears it.
  bindPending = true;
  preissueLeaves();

  std::thread([weak, queue, run] {
    // The result is posted under the run's lock: a shutdown of this run, and so the
    // completion stop() was given, always comes after it on the main queue.
    std::lock_guard<std::mutex> guard(run->lock);
    StartResult result;
    // A shutdown that took the run's lock first has set shutDown, so the thread reports
    // cancellation instead of binding.
    if (run->shutDown) {
      result.error = std::make_error_code(std::errc::operation_canceled);
      result.errorDescription = "stopped before the bind";
    } else {
      result = run->proxy->start();
      // Kept on the run, so a later shutdown closes the bound channel even when applyStartResult
      // drops this run.
      run->channel = result.channel;
    }
    queue->post([weak, run, result] {
      if (std::shared_ptr<ProxyManager> self = weak.lock()) {
        self->applyStartResult(run, result);
      }
    });
  }).detach();
}

void ProxyManager::applyStartResult(const std::shared_ptr<ProxyRun>& run,
                                    const StartResult& result) {
  // The pointer comparison ties this result to the run that produced it.
  if (run != tlsProxy) {
    return;  // stopped or replaced meanwhile; its shutdown closes whatever it bound
  }
  bindPending = false;
  // A StartResult converts to true on success.
  if (result) {
    proxyChannel = result.channel;
    setRunning(true);
    log("TLS proxy listening on 127.0.0.1:" + std::to_string(result.channel->port()));
    if (!run->proxy->scanSystemPrompts()) {
      log("System prompts " + run->systemPrompts);
    }
    notify(&ProxyManagerObserver::startFinished, true, std::string());
    bringUpRoutes();
    return;
  }
  setRunning(false);
  // friendlyError turns bind and permission errors into advice; observers still receive the raw
  // description.
  std::string message = friendlyError(result.errorDescription);
  setErrorMessage(message);
  log("Proxy failed: " + message, true);
  notify(&ProxyManagerObserver::startFinished, false, result.errorDescription);
}

void ProxyManager::shutDownInBackground(std::shared_ptr<ProxyRun> run,
                                        std::function<void()> completion) {
  // The run is moved into the thread, so the proxy is shut down and released off the main queue.
  std::thread([run = std::move(run), queue = mainQueue,
               completion = std::move(completion)]() mutable {
    {
      std::lock_guard<std::mutex> guard(run->lock);
      run->shutDown = true;
      if (run->channel) {
        run->channel->close();
      }
      run->proxy->shutdown();
    }
    // Released before the completion is posted.
    run.reset();
    if (completion) {
      queue->post(std::move(completion));
    }
  }).detach();
}

void ProxyManager::stop(std::function<void()> completion) {
  // The listener closes at once on the main queue; the rest of the proxy shuts down in the
  // background.
  if (proxyChannel) {
    proxyChannel->close();
    proxyChannel.reset();
  }
  // Once the proxy's threads are gone every record of its requests has been handed over;
  // those still waiting for the main queue are taken now, then all are stored.
  std::weak_ptr<ProxyManager> weak = weak_from_this();
  // `completion` waits for both the proxy's shutdown and the service's configuration being
  // switched off, so that a process ending right after it leaves no redirection behind.
  auto remaining = std::make_shared<int>(2);
  // Starts at 2, one for the proxy's shutdown and one for the service's disable; whichever
  // finishes last runs completion.
  auto oneDone = [remaining, completion = std::move(completion)] {
    if (--*remaining == 0 && completion) {
      completion();
    }
  };
  auto flushed = [weak, oneDone] {
    if (std::shared_ptr<ProxyManager> self = weak.lock()) {
      self->drainRequestLogs();
      self->flushScanStore();
    }
    oneDone();
  };
  // Without a proxy, the flush is still posted, so completion still gets its count.
  if (tlsProxy) {
    shutDownInBackground(std::move(tlsProxy), std::move(flushed));
    // Makes tlsProxy explicitly null after the move.
    tlsProxy.reset();
  } else {
    mainQueue->post(std::move(flushed));
  }
  bindPending = false;
  ++routesGeneration;  // completions of a bring-up or check still on their way do nothing
  setRunning(false);
  setErrorMessage(std::nullopt);
  _extensionManager->disableProxy([weak, oneDone] {
    if (std::shared_ptr<ProxyManager> self = weak.lock()) {
      self->setExtensionActive(false);
    }
    oneDone();
  });
  if (options.manageSystemProxy) {
    SystemProxy::disable();
  }
  // Both routes are marked down only after the system proxy has been switched off.
  setRoute(serviceRoute, false, "protection is stopped");
  setRoute(desktopRoute, false, "protection is stopped");
  announcedLevel.reset();
  shellHintShown = false;
  std::error_code ignored;
  // Without this file, status treats no run as live.
  std::filesystem::remove(userDataHome() / kAppDirectoryName / kRoutesFileName, ignored);
  log("Proxy stopped");
}

void ProxyManager::flushScanStore() {
  if (storage) {
    storage->flush();
  }
}

// Calls stop without a completion. The CA removal runs as trust work, so in background mode its
// log line arrives later on the main queue.
void ProxyManager::uninstall() {
  stop();
  _extensionManager->removeExtension();
  setCaInstalled(false);
  setExtensionActive(false);
  _keyStorageNote.reset();
  // Nothing is left to start at login.
  UserDefaults().set(settings::kLaunchAtLogin, false);
  setLaunchAtLogin(false);
  runTrustWork([ca = _ca] { ca->uninstallCA(); },
               [](ProxyManager& self) { self.log("Kestrune fully uninstalled"); });
}

// Swaps the list out under the lock, so the records are handled without holding it while
// event-loop threads keep appending.
void ProxyManager::drainRequestLogs() {
  std::vector<RequestLog> records;
  {
    std::lock_guard<std::mutex> guard(pendingRequestLogs->lock);
    records.swap(pendingRequestLogs->records);
  }
  for (const RequestLog& record : records) {
    handleRequestLog(record);
  }
}

void ProxyManager::handleRequestLog(const RequestLog& record) {
  // A refused request is neither counted as scanned nor stored.
  if (record.refusedStatus != 0) {
    // Not forwarded and not a scan: an activity line says what the client was told.
    log("Refused request → " + record.targetHost + " (" + std::to_string(record.refusedStatus) +
        "): " + record.refusalReason);
    return;
  }
  _stats.requestsScanned += 1;
  if (record.detected) {
    // Stats count matches, not requests: a request with 3 matches adds 1 to requestsScanned and 3
    // to injectionsBlocked.
    _stats.injectionsBlocked += record.matchCount;
    log("Blocked " + std::to_string(record.matchCount) + " injection(s) → " + record.targetHost +
            ": " + joined(record.patternNames, ", "),
        true);
    sendBlockNotification(record.matchCount, record.targetHost);
    AuditLogger::shared().logDetection(record.targetHost, record.matchCount, record.patternNames,
                                       kSeverityHigh, static_cast<int64_t>(record.bodySize));
  }
  // Every forwarded request is stored, detected or not; only detections get a severity.
  if (storage) {
    storage->recordScan(kScanSource, record.targetHost, record.detected, record.matchCount,
                        record.patternNames,
                        record.detected ? std::optional<std::string>(kSeverityHigh) : std::nullopt,
                        static_cast<int64_t>(record.bodySize));
  }
  notifyStateChanged();
  notify(&ProxyManagerObserver::requestHandled, record);
}

void ProxyManager::log(const std::string& message, bool blocked) {
  LogEntry entry{newUUID(), std::chrono::system_clock::now(), message, blocked};
  // Newest first; the oldest entries are dropped beyond kMaxLogEntries.
  _logs.push_front(entry);
  while (_logs.size() > static_cast<size_t>(kMaxLogEntries)) {
    _logs.pop_back();
  }
  notify(&ProxyManagerObserver::logAdded, entry);
  notifyStateChanged();
}

void ProxyManager::sendBlockNotification(int count, const std::string& target) {
  UserDefaults defaults;
  // Comparing the optional with false means an unset setting still shows notifications; only an
  // explicit false suppresses them.
  if (defaults.boolean(settings::kShowNotifications) == false) {
    return;
  }
  Notification notification;
  notification.identifier = newUUID();
  notification.title = "Injection Blocked";
  notification.body =
      "Blocked " + std::to_string(count) + " injection" + (count > 1 ? "s" : "") + " → " + target;
  // With quiet mode unset, the notification plays a sound.
  notification.sound = !defaults.boolean(settings::kQuietMode).value_or(false);
  if (notifier) {
    notifier->post(notification);
  }
}

std::string ProxyManager::friendlyError(const std::string& description) {
  // Any description containing "bind" gets the port message, so the permission check below only
  // sees descriptions without that word.
  if (contains(description, "Address already in use") || contains(description, "bind")) {
    return "Port is already in use. Change the port in Settings or close the other app.";
  }
  if (contains(description, "Permission denied")) {
    return "Permission denied. Ports below 1024 require admin privileges.";
  }
  return description;
}

// The entry always points at the executable that is running now.
bool ProxyManager::setLaunchAtLogin(bool enabled, std::string* error) {
  return setAutostartEntry(enabled, loginItemCommand(), error);
}

// Forwards to the process-wide registration, which does its work only once per process.
void ProxyManager::registerCleanupHandlers() {
  kestrune::registerCleanupHandlers();
}

}  // namespace kestrune
