#ifndef KESTRUNE_APP_APP_CONTROLLER_H_
#define KESTRUNE_APP_APP_CONTROLLER_H_

#include <QObject>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controller/log_entry.h"
#include "controller/proxy_manager.h"
#include "controller/proxy_stats.h"

namespace kestrune {

// What the views read from the controller and call on it: the published state of
// ProxyManager and its operations, with one signal for every change of that state. The
// app hands one ProxyManagerController to every view; tests hand in their own. GUI thread
// only.
class AppController : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual bool isRunning() const = 0;
  virtual bool caInstalled() const = 0;
  virtual bool extensionActive() const = 0;
  virtual std::optional<std::string> errorMessage() const = 0;
  // True while set-up's (or start-up's) CA work runs in the background.
  virtual bool isSettingUp() const { return false; }
  // Why the CA key stays in a file instead of the keyring, if it does.
  virtual std::optional<std::string> keyStorageNote() const { return std::nullopt; }
  // The port the running proxy listens on; nothing while stopped.
  virtual std::optional<int> listeningPort() const { return std::nullopt; }
  virtual ProxyStats stats() const = 0;
  virtual const std::deque<LogEntry>& logs() const = 0;
  // The configured port (the "proxyPort" setting under the controller's rule).
  virtual int port() const = 0;
  // The CA certificate's path while a CA key is held.
  virtual std::optional<std::filesystem::path> caCertFilePath() const = 0;
  // Each route that brings traffic to the proxy; empty from a controller that does not
  // know its routes.
  virtual std::vector<RouteState> routes() const { return {}; }
  // Protection as a whole. Without route information a running proxy counts as routed.
  ProtectionSummary protection() const;

  virtual void setStats(ProxyStats stats) = 0;
  virtual void clearLogs() = 0;
  virtual void initializeStorage() = 0;
  virtual void setup() = 0;
  virtual void start() = 0;
  // `completion` runs once the proxy's threads are gone.
  virtual void stop(std::function<void()> completion = nullptr) = 0;
  virtual void uninstall() = 0;
  // Offers the CA key kept in a file to the keyring again.
  virtual void retryKeyring() {}
  // Errors are not reported: the switch keeps the user's choice.
  virtual void setLaunchAtLogin(bool enabled) = 0;

 signals:
  // Some published value changed; views redraw from the current values.
  void changed();
};

// The adapter over the real controller: forwards the operations and turns the
// controller's change notifications into changed().
class ProxyManagerController : public AppController {
  Q_OBJECT

 public:
  explicit ProxyManagerController(std::shared_ptr<ProxyManager> manager, QObject* parent = nullptr);
  ~ProxyManagerController() override;

  const std::shared_ptr<ProxyManager>& manager() const { return proxyManager; }

  bool isRunning() const override { return proxyManager->isRunning(); }
  bool caInstalled() const override { return proxyManager->caInstalled(); }
  bool extensionActive() const override { return proxyManager->extensionActive(); }
  std::optional<std::string> errorMessage() const override { return proxyManager->errorMessage(); }
  bool isSettingUp() const override { return proxyManager->isSettingUp(); }
  std::optional<std::string> keyStorageNote() const override {
    return proxyManager->keyStorageNote();
  }
  std::optional<int> listeningPort() const override { return proxyManager->listeningPort(); }
  ProxyStats stats() const override { return proxyManager->stats(); }
  const std::deque<LogEntry>& logs() const override { return proxyManager->logs(); }
  int port() const override { return proxyManager->port(); }
  std::optional<std::filesystem::path> caCertFilePath() const override;
  std::vector<RouteState> routes() const override { return proxyManager->routes(); }

  void setStats(ProxyStats stats) override { proxyManager->setStats(stats); }
  void clearLogs() override { proxyManager->clearLogs(); }
  void initializeStorage() override { proxyManager->initializeStorage(); }
  void setup() override { proxyManager->setup(); }
  void start() override { proxyManager->start(); }
  void stop(std::function<void()> completion = nullptr) override {
    proxyManager->stop(std::move(completion));
  }
  void uninstall() override { proxyManager->uninstall(); }
  void retryKeyring() override { proxyManager->retryKeyring(); }
  void setLaunchAtLogin(bool enabled) override { ProxyManager::setLaunchAtLogin(enabled); }

 private:
  std::shared_ptr<ProxyManager> proxyManager;
  uint64_t observerToken = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_APP_CONTROLLER_H_
