#ifndef KESTRUNE_SYSTEM_EXTENSION_MANAGER_H_
#define KESTRUNE_SYSTEM_EXTENSION_MANAGER_H_

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/main_queue.h"
#include "platform/worker_pool.h"

namespace kestrune {

// The application's side of the primary traffic-steering path: it activates and
// deactivates the separately packaged network extension and saves, enables, starts, stops
// and queries its traffic-steering configuration.
//
// Every operation is called on the main queue, and every completion and change of the
// published fields (extensionInstalled, proxyEnabled, errorMessage) happens there too.
// Completions are called later, never from inside the call that was given them.
class ExtensionManager {
 public:
  static constexpr const char kExtensionIdentifier[] = "com.kestrune.app.extension";

  virtual ~ExtensionManager() = default;

  // Starts activation of the extension. `completion` is called once with true when it is
  // active, false otherwise. A call while an activation is pending replaces the pending
  // completion, which is then never called.
  virtual void installExtension(std::function<void(bool)> completion) = 0;

  // Starts deactivation of the extension; its outcome shows in the published fields.
  virtual void removeExtension() = 0;

  // Saves, enables and starts the traffic-steering configuration; `completion` receives
  // true when it runs (proxyEnabled is then true).
  virtual void enableProxy(std::function<void(bool)> completion) = 0;

  // Stops and disables every saved configuration; proxyEnabled becomes false on success.
  virtual void disableProxy(std::function<void()> completion) = 0;

  // Refreshes extensionInstalled and proxyEnabled from the saved configuration.
  virtual void checkStatus(std::function<void()> completion) = 0;

  // False where the service is not installed at all: enabling can then never succeed.
  virtual bool isAvailable() const { return true; }

  bool extensionInstalled() const { return _extensionInstalled; }
  bool proxyEnabled() const { return _proxyEnabled; }
  const std::optional<std::string>& errorMessage() const { return _errorMessage; }

  // Called after any published field changed. One handler; a new one replaces the old.
  void setChangeHandler(std::function<void()> handler) { onChange = std::move(handler); }

  // The port of the proxy the configuration steers flows to, sent when it is started (the
  // service tunnels to that port only, and only while this user listens there).
  void setProxyPort(int port) { _proxyPort = port; }
  int proxyPort() const { return _proxyPort; }

 protected:
  void setExtensionInstalled(bool installed);
  void setProxyEnabled(bool enabled);
  void setErrorMessage(std::optional<std::string> message);

 private:
  void changed();

  bool _extensionInstalled = false;
  bool _proxyEnabled = false;
  std::optional<std::string> _errorMessage;
  std::function<void()> onChange;
  int _proxyPort = 8484;
};

// The extension manager of a build without the network extension: activation always
// fails with kUnavailableMessage, and nothing is ever enabled.
class UnavailableExtensionManager : public ExtensionManager {
 public:
  static constexpr const char kUnavailableMessage[] =
      "The transparent service (kestrune-extension) is not installed";

  // Completions are posted to `mainQueue`.
  explicit UnavailableExtensionManager(std::shared_ptr<MainQueue> mainQueue)
      : mainQueue(std::move(mainQueue)) {}

  void installExtension(std::function<void(bool)> completion) override;
  void removeExtension() override {}
  bool isAvailable() const override { return false; }
  void enableProxy(std::function<void(bool)> completion) override;
  void disableProxy(std::function<void()> completion) override;
  void checkStatus(std::function<void()> completion) override;

 private:
  std::shared_ptr<MainQueue> mainQueue;
};

// Activates and deactivates the kestrune-extension system service (start + enable, stop +
// disable). Its calls block (polkit may be asking the administrator meanwhile) and are
// made on a worker thread.
class ServiceActivator {
 public:
  enum class Outcome { completed, willCompleteAfterReboot, failed };
  struct Result {
    Outcome outcome = Outcome::failed;
    std::string errorDescription;  // for failed
  };

  virtual ~ServiceActivator() = default;
  // Whether activating (or, with false, deactivating) will wait for an administrator's
  // approval. Called on the worker thread right before activate() or deactivate().
  virtual bool needsApproval(bool activation) = 0;
  virtual Result activate() = 0;
  virtual Result deactivate() = 0;
};

// systemctl as a child process on the unit "kestrune-extension.service". A unit already
// enabled and running is activated (a disabled, stopped one deactivated) without asking
// anything, so a proxy that activates at every start asks only the first time; otherwise,
// as another user than root, polkit asks for an administrator's password (the approval
// state). A unit that is enabled but could not be started now counts as
// will-complete-after-reboot.
class SystemctlActivator : public ServiceActivator {
 public:
  static constexpr const char kUnit[] = "kestrune-extension.service";
  static constexpr const char kSystemctl[] = "/usr/bin/systemctl";

  // `systemctl` and `user` (whose requests polkit decides) for tests.
  explicit SystemctlActivator(std::string systemctl = kSystemctl, uid_t user = ::geteuid())
      : systemctl(std::move(systemctl)), user(user) {}

  bool needsApproval(bool activation) override;
  Result activate() override;
  Result deactivate() override;

 private:
  // Whether the unit is already enabled and active (`activation`), or disabled and inactive.
  bool alreadyDone(bool activation);
  // Runs `systemctl <verb> --now` on the unit; the failure, with systemctl's own words or
  // `fallback`, when it fails.
  std::optional<Result> switchUnit(const char* verb, const std::string& fallback);

  std::string systemctl;
  uid_t user;
};

// The extension manager where the service is installed: activation through systemd, the
// configuration over the service's control socket (saved, enabled, started, stopped and
// queried there). Blocking work runs on a worker thread of its own, in the order asked;
// results are applied on the main queue. Create it with std::make_shared.
class SystemdExtensionManager : public ExtensionManager,
                                public std::enable_shared_from_this<SystemdExtensionManager> {
 public:
  static constexpr const char kApprovalMessage[] =
      "Waiting for an administrator to approve starting the transparent service (polkit "
      "password prompt)";

  SystemdExtensionManager(std::shared_ptr<MainQueue> mainQueue,
                          std::shared_ptr<ServiceActivator> activator, std::string socketPath);
  ~SystemdExtensionManager() override;

  void installExtension(std::function<void(bool)> completion) override;
  void removeExtension() override;
  void enableProxy(std::function<void(bool)> completion) override;
  void disableProxy(std::function<void()> completion) override;
  void checkStatus(std::function<void()> completion) override;

  // The outcomes of an activation or deactivation request, on the main queue.
  void requestNeedsUserApproval();
  void requestDidFinish(ServiceActivator::Outcome outcome);
  void requestDidFail(const std::string& description);

 private:
  void submit(bool activation);
  // Runs `work` on the worker, then `apply` with its result on the main queue (if this
  // manager still exists).
  template <typename T>
  void inBackground(std::function<T()> work,
                    std::function<void(SystemdExtensionManager&, T)> apply);

  std::shared_ptr<MainQueue> mainQueue;
  std::shared_ptr<ServiceActivator> activator;
  std::string socketPath;
  std::function<void(bool)> activationCompletion;
  std::unique_ptr<WorkerPool> worker;
};

// Whether the service's unit file is installed on this machine.
bool transparentServiceInstalled();

// Where the service is installed (its unit file exists), the systemd-backed manager on the
// default control socket; otherwise the unavailable one.
std::shared_ptr<ExtensionManager> makeExtensionManager(std::shared_ptr<MainQueue> mainQueue);

}  // namespace kestrune

#endif  // KESTRUNE_SYSTEM_EXTENSION_MANAGER_H_
