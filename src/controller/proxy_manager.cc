#include "controller/proxy_manager.h"

#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "controller/cleanup_handlers.h"
#include "controller/launch_at_login.h"
#include "platform/console.h"
#include "platform/user_defaults.h"
#include "platform/uuid.h"
#include "records/audit_logger.h"
#include "system/system_proxy.h"

namespace kestrune {
namespace {

constexpr const char kSeverityHigh[] = "high";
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

std::shared_ptr<ProxyManager> ProxyManager::create(std::shared_ptr<MainQueue> mainQueue,
                                                   Dependencies dependencies, Options options) {
  return std::make_shared<ProxyManager>(ConstructionKey{}, std::move(mainQueue),
                                        std::move(dependencies), options);
}

ProxyManager::ProxyManager(ConstructionKey, std::shared_ptr<MainQueue> mainQueue,
                           Dependencies dependencies, Options options)
    : mainQueue(std::move(mainQueue)), options(options) {
  _ca = dependencies.ca
            ? std::move(dependencies.ca)
            : std::make_shared<CertificateAuthority>(options.trustWorkInBackground
                                                         ? CertificateAuthority::LoadMode::later
                                                         : CertificateAuthority::LoadMode::now);
  _extensionManager = dependencies.extensionManager ? std::move(dependencies.extensionManager)
                                                    : makeExtensionManager(this->mainQueue);
  notifier = std::move(dependencies.notifier);
  patternManager =
      std::make_unique<PatternManager>([] { printLine("[kestrune] Patterns updated"); });
  if (options.registerCleanupHandlers && options.manageSystemProxy) {
    registerCleanupHandlers();
  }
}

void ProxyManager::preissueLeaves() {
  if (!options.preissueLeaves) {
    return;
  }
  // The first connection to a known host should not wait for openssl: issue their leaves
  // in the background once the proxy listens (not before, so that they do not slow the
  // start down), behind any leaf a connection waits for.
  SystemProxy::DomainSet domains = SystemProxy::interceptedDomains();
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
    if (observer.*member) {
      (observer.*member)(args...);
    }
  }
}

uint64_t ProxyManager::addObserver(ProxyManagerObserver observer) {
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

void ProxyManager::setStats(ProxyStats stats) {
  _stats = stats;
  notifyStateChanged();
}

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

std::optional<int> ProxyManager::listeningPort() const {
  if (!_isRunning || !proxyChannel) {
    return std::nullopt;
  }
  return proxyChannel->port();
}

// --- Operations ---

int ProxyManager::port() const {
  if (options.portOverride) {
    return *options.portOverride;
  }
  return UserDefaults().proxyPort();
}

void ProxyManager::initializeStorage() {
  if (storage) {
    return;
  }
  try {
    storage = std::make_unique<StorageManager>();
  } catch (const StorageError&) {
    // Scans are then not stored; everything else works.
  } catch (const std::exception&) {
  }
  std::weak_ptr<ProxyManager> weak = weak_from_this();
  _extensionManager->checkStatus([weak] {
    if (std::shared_ptr<ProxyManager> self = weak.lock()) {
      self->setExtensionActive(self->_extensionManager->proxyEnabled());
    }
  });
  // Without trustWorkInBackground the CA was loaded when it was created.
  if (!options.trustWorkInBackground || _ca->isInstalled()) {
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
  if (UserDefaults().boolean(settings::kLaunchAtLogin).value_or(false) && !_isRunning &&
      _caInstalled) {
    start();
  }
}

void ProxyManager::retryKeyring() {
  if (_isSettingUp) {
    return;
  }
  setSettingUp(true);
  runTrustWork(
      [ca = _ca] { ca->retryKeyring(); },
      [](ProxyManager& self) {
        self.setSettingUp(false);
        self._keyStorageNote = self._ca->keyStorageNote();
        self.log(self._keyStorageNote ? *self._keyStorageNote : "CA key moved into the keyring");
      });
}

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

void ProxyManager::continueSetup() {
  start();
  std::weak_ptr<ProxyManager> weak = weak_from_this();
  std::shared_ptr<MainQueue> queue = mainQueue;
  _extensionManager->installExtension([weak, queue](bool activated) {
    if (!activated) {
      return;  // the extension manager keeps its own error text
    }
    queue->post([weak] {
      if (std::shared_ptr<ProxyManager> self = weak.lock()) {
        self->continueSetupAfterActivation();
      }
    });
  });
}

void ProxyManager::continueSetupAfterActivation() {
  std::weak_ptr<ProxyManager> weak = weak_from_this();
  _extensionManager->setProxyPort(port());  // the service tunnels to this port only
  _extensionManager->enableProxy([weak](bool enabled) {
    std::shared_ptr<ProxyManager> self = weak.lock();
    if (!self) {
      return;
    }
    self->setExtensionActive(enabled);
    if (enabled) {
      self->log("System Extension active — all AI traffic intercepted");
    }
    if (self->options.manageSystemProxy && SystemProxy::enable(self->port())) {
      self->log("System proxy PAC configured as fallback");
    }
    if (self->_ca->caCertFilePath()) {
      self->log("CLI: eval $(kestrune-env)");
    }
  });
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
  run->proxy =
      std::make_shared<TLSProxy>(_ca, std::move(filter), listenPort, std::move(onRequest),
                                 static_cast<size_t>(UserDefaults().maxRequestBodyBytes()));
  tlsProxy = run;
  bindPending = true;

  std::thread([weak, queue, run] {
    // The result is posted under the run's lock: a shutdown of this run, and so the
    // completion stop() was given, always comes after it on the main queue.
    std::lock_guard<std::mutex> guard(run->lock);
    StartResult result;
    if (run->shutDown) {
      result.error = std::make_error_code(std::errc::operation_canceled);
      result.errorDescription = "stopped before the bind";
    } else {
      result = run->proxy->start();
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
  if (run != tlsProxy) {
    return;  // stopped or replaced meanwhile; its shutdown closes whatever it bound
  }
  bindPending = false;
  if (result) {
    proxyChannel = result.channel;
    setRunning(true);
    log("TLS proxy listening on 127.0.0.1:" + std::to_string(result.channel->port()));
    notify(&ProxyManagerObserver::startFinished, true, std::string());
    preissueLeaves();
    return;
  }
  setRunning(false);
  std::string message = friendlyError(result.errorDescription);
  setErrorMessage(message);
  log("Proxy failed: " + message, true);
  notify(&ProxyManagerObserver::startFinished, false, result.errorDescription);
}

void ProxyManager::shutDownInBackground(std::shared_ptr<ProxyRun> run,
                                        std::function<void()> completion) {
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
    run.reset();
    if (completion) {
      queue->post(std::move(completion));
    }
  }).detach();
}

void ProxyManager::stop(std::function<void()> completion) {
  if (proxyChannel) {
    proxyChannel->close();
    proxyChannel.reset();
  }
  // Once the proxy's threads are gone every record of its requests has been handed over;
  // those still waiting for the main queue are taken now, then all are stored.
  std::weak_ptr<ProxyManager> weak = weak_from_this();
  auto flushed = [weak, completion = std::move(completion)] {
    if (std::shared_ptr<ProxyManager> self = weak.lock()) {
      self->drainRequestLogs();
      self->flushScanStore();
    }
    if (completion) {
      completion();
    }
  };
  if (tlsProxy) {
    shutDownInBackground(std::move(tlsProxy), std::move(flushed));
    tlsProxy.reset();
  } else {
    mainQueue->post(std::move(flushed));
  }
  bindPending = false;
  setRunning(false);
  setErrorMessage(std::nullopt);
  _extensionManager->disableProxy([weak] {
    if (std::shared_ptr<ProxyManager> self = weak.lock()) {
      self->setExtensionActive(false);
    }
  });
  if (options.manageSystemProxy) {
    SystemProxy::disable();
  }
  log("Proxy stopped");
}

void ProxyManager::flushScanStore() {
  if (storage) {
    storage->flush();
  }
}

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
  if (record.refusedStatus != 0) {
    // Not forwarded and not a scan: an activity line says what the client was told.
    log("Refused request → " + record.targetHost + " (" + std::to_string(record.refusedStatus) +
        "): " + record.refusalReason);
    return;
  }
  _stats.requestsScanned += 1;
  if (record.detected) {
    _stats.injectionsBlocked += record.matchCount;
    log("Blocked " + std::to_string(record.matchCount) + " injection(s) → " + record.targetHost +
            ": " + joined(record.patternNames, ", "),
        true);
    sendBlockNotification(record.matchCount, record.targetHost);
    AuditLogger::shared().logDetection(record.targetHost, record.matchCount, record.patternNames,
                                       kSeverityHigh, static_cast<int64_t>(record.bodySize));
  }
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
  _logs.push_front(entry);
  while (_logs.size() > static_cast<size_t>(kMaxLogEntries)) {
    _logs.pop_back();
  }
  notify(&ProxyManagerObserver::logAdded, entry);
  notifyStateChanged();
}

void ProxyManager::sendBlockNotification(int count, const std::string& target) {
  UserDefaults defaults;
  if (defaults.boolean(settings::kShowNotifications) == false) {
    return;
  }
  Notification notification;
  notification.identifier = newUUID();
  notification.title = "Injection Blocked";
  notification.body =
      "Blocked " + std::to_string(count) + " injection" + (count > 1 ? "s" : "") + " → " + target;
  notification.sound = !defaults.boolean(settings::kQuietMode).value_or(false);
  if (notifier) {
    notifier->post(notification);
  }
}

std::string ProxyManager::friendlyError(const std::string& description) {
  if (contains(description, "Address already in use") || contains(description, "bind")) {
    return "Port is already in use. Change the port in Settings or close the other app.";
  }
  if (contains(description, "Permission denied")) {
    return "Permission denied. Ports below 1024 require admin privileges.";
  }
  return description;
}

bool ProxyManager::setLaunchAtLogin(bool enabled, std::string* error) {
  return setAutostartEntry(enabled, loginItemCommand(), error);
}

void ProxyManager::registerCleanupHandlers() {
  kestrune::registerCleanupHandlers();
}

}  // namespace kestrune
