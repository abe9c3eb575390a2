/*
 * Implements the three extension managers. The shared setters notify the change handler only when
 * a published field really changes. The unavailable manager fails activation and enabling and
 * posts every completion to the main queue. The systemd manager asks SystemctlActivator to switch
 * the unit and sends JSON requests to the service's control socket on its single worker thread.
 * Each result comes back to the main queue through inBackground, and socket replies become a Step
 * holding either the reply or error text. makeExtensionManager chooses the systemd manager only
 * when the unit file exists in one of the systemd unit directories.
 */
#include "system/extension_manager.h"

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "extension/control_protocol.h"
#include "extension/log_line.h"
#include "platform/child_process.h"

namespace kestrune {

// Each setter below calls this only after its field actually changed, so setting the same value
// twice raises no second notification.
void ExtensionManager::changed() {
  if (onChange) {
    onChange();
  }
}

void ExtensionManager::setExtensionInstalled(bool installed) {
  if (_extensionInstalled != installed) {
    _extensionInstalled = installed;
    changed();
  }
}

void ExtensionManager::setProxyEnabled(bool enabled) {
  if (_proxyEnabled != enabled) {
    _proxyEnabled = enabled;
    changed();
  }
}

void ExtensionManager::setErrorMessage(std::optional<std::string> message) {
  if (_errorMessage != message) {
    _errorMessage = std::move(message);
    changed();
  }
}

// Clearing the message first means the handler is notified on every call, even when the message
// already held kUnavailableMessage: once for the clear and once for the text.
void UnavailableExtensionManager::installExtension(std::function<void(bool)> completion) {
  setErrorMessage(std::nullopt);
  setExtensionInstalled(false);
  setErrorMessage(std::string(kUnavailableMessage));
  // Posting instead of calling keeps the completion out of this call, as ExtensionManager
  // requires; it always receives false.
  mainQueue->post([completion = std::move(completion)] {
    if (completion) {
      completion(false);
    }
  });
}

void UnavailableExtensionManager::enableProxy(std::function<void(bool)> completion) {
  setErrorMessage("Failed to enable proxy: " + std::string(kUnavailableMessage));
  mainQueue->post([completion = std::move(completion)] {
    if (completion) {
      completion(false);
    }
  });
}

// Nothing can be enabled here, so disabling only makes sure proxyEnabled is false, and it always
// completes.
void UnavailableExtensionManager::disableProxy(std::function<void()> completion) {
  setProxyEnabled(false);
  mainQueue->post([completion = std::move(completion)] {
    if (completion) {
      completion();
    }
  });
}

void UnavailableExtensionManager::checkStatus(std::function<void()> completion) {
  setExtensionInstalled(false);
  setProxyEnabled(false);
  mainQueue->post([completion = std::move(completion)] {
    if (completion) {
      completion();
    }
  });
}

}  // namespace kestrune

namespace kestrune {
namespace {

// Strips only trailing newlines and spaces, e.g. "Unit not found.\n" becomes "Unit not found.";
// tabs, carriage returns and leading whitespace stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

// One step of a configuration operation: the reply, or the error text.
struct Step {
  bool ok = false;
  nlohmann::json reply;
  std::string error;
};

// Sends one request and judges the reply with replyOk; on failure the error is replyError's text
// for that reply, with "Unknown error" as its fallback.
Step call(const std::string& socketPath, const nlohmann::json& request) {
  Step step;
  step.reply = callControlSocket(socketPath, request);
  step.ok = replyOk(step.reply);
  if (!step.ok)
    step.error = replyError(step.reply, "Unknown error");
  return step;
}

// Appends every saved configuration to `out` in reply order. A missing or non-array
// "configurations", or any item fromJson rejects, fails the whole step, and items already appended
// stay in `out`. A missing or non-string "status" becomes an empty status. On success the step
// carries the raw load reply.
Step loadAll(const std::string& socketPath, std::vector<ProxyConfiguration>& out) {
  Step step = call(socketPath, {{"op", "load"}});
  if (!step.ok)
    return step;
  auto list = step.reply.find("configurations");
  if (list == step.reply.end() || !list->is_array())
    return Step{false, {}, "Malformed reply from the Kestrune extension service"};
  for (const nlohmann::json& item : *list) {
    std::optional<ProxyConfiguration> c = ProxyConfiguration::fromJson(item);
    if (!c)
      return Step{false, {}, "Malformed reply from the Kestrune extension service"};
    auto status = item.find("status");
    c->status = status != item.end() && status->is_string() ? status->get<std::string>() : "";
    out.push_back(*c);
  }
  return step;
}

}  // namespace

// Relies only on the exit status of the two --quiet queries. Activation needs both to succeed and
// deactivation needs both to fail, so an enabled but stopped unit counts as done for neither.
bool SystemctlActivator::alreadyDone(bool activation) {
  bool enabled = runProcess(systemctl, {"is-enabled", "--quiet", kUnit}).succeeded();
  bool active = runProcess(systemctl, {"is-active", "--quiet", kUnit}).succeeded();
  return activation ? enabled && active : !enabled && !active;
}

// A request from uid 0 never waits for approval. Nor does one whose end state already holds, since
// activate and deactivate then return before running systemctl.
bool SystemctlActivator::needsApproval(bool activation) {
  return user != 0 && !alreadyDone(activation);
}

// Returns nothing on success. Otherwise it returns a failed Result with systemctl's standard
// error, trimmed, or `fallback` when trimming leaves nothing.
std::optional<ServiceActivator::Result> SystemctlActivator::switchUnit(
    const char* verb, const std::string& fallback) {
  ProcessOptions options;
  options.captureErrorOutput = true;
  ProcessResult result = runProcess(systemctl, {verb, "--now", kUnit}, options);
  if (result.succeeded())
    return std::nullopt;
  std::string text = trimmed(result.errorOutput);
  return Result{Outcome::failed, text.empty() ? fallback : text};
}

// An already enabled, running unit completes at once. Otherwise "enable --now" must succeed, and a
// unit still inactive afterwards was enabled but not started, which counts as
// will-complete-after-reboot.
ServiceActivator::Result SystemctlActivator::activate() {
  if (alreadyDone(true))
    return {Outcome::completed, {}};
  if (std::optional<Result> failure =
          switchUnit("enable", "systemctl failed to start " + std::string(kUnit)))
    return *failure;
  ProcessResult active = runProcess(systemctl, {"is-active", "--quiet", kUnit});
  if (!active.succeeded())
    return {Outcome::willCompleteAfterReboot, {}};
  return {Outcome::completed, {}};
}

// Works like activate with "disable --now", but a successful disable completes without checking
// the unit's state again.
ServiceActivator::Result SystemctlActivator::deactivate() {
  if (alreadyDone(false))
    return {Outcome::completed, {}};
  if (std::optional<Result> failure =
          switchUnit("disable", "systemctl failed to stop " + std::string(kUnit)))
    return *failure;
  return {Outcome::completed, {}};
}

// One worker thread, so background jobs run one at a time in the order they were posted.
SystemdExtensionManager::SystemdExtensionManager(std::shared_ptr<MainQueue> mainQueue,
                                                 std::shared_ptr<ServiceActivator> activator,
                                                 std::string socketPath)
    : mainQueue(std::move(mainQueue)),
      activator(std::move(activator)),
      socketPath(std::move(socketPath)),
      worker(std::make_unique<WorkerPool>(1)) {}

SystemdExtensionManager::~SystemdExtensionManager() = default;

// Captures a weak pointer, not this, so a manager destroyed before the result arrives simply drops
// it; the queue is copied so the post still works then. Because weak_from_this is used, a manager
// not owned by a shared_ptr never gets a result applied.
template <typename T>
void SystemdExtensionManager::inBackground(std::function<T()> work,
                                           std::function<void(SystemdExtensionManager&, T)> apply) {
  std::weak_ptr<SystemdExtensionManager> weak = weak_from_this();
  std::shared_ptr<MainQueue> queue = mainQueue;
  worker->post([weak, queue, work = std::move(work), apply = std::move(apply)] {
    T result = work();
    queue->post([weak, apply, result = std::move(result)] {
      if (std::shared_ptr<SystemdExtensionManager> self = weak.lock())
        apply(*self, result);
    });
  });
}

void SystemdExtensionManager::installExtension(std::function<void(bool)> completion) {
  setErrorMessage(std::nullopt);
  activationCompletion = std::move(completion);  // a pending one is replaced, never called
  submit(true);
}

void SystemdExtensionManager::removeExtension() {
  submit(false);
}

// Both the approval check and the systemctl call run on the worker. A failed outcome goes to
// requestDidFail; completed and will-complete-after-reboot both go to requestDidFinish.
void SystemdExtensionManager::submit(bool activation) {
  std::shared_ptr<ServiceActivator> service = activator;
  std::weak_ptr<SystemdExtensionManager> weak = weak_from_this();
  std::shared_ptr<MainQueue> queue = mainQueue;
  inBackground<ServiceActivator::Result>(
      [service, activation, weak, queue] {
        // Posted before the outcome, so the approval state shows while systemd (polkit)
        // waits for the administrator.
        if (service->needsApproval(activation)) {
          queue->post([weak] {
            if (auto self = weak.lock())
              self->requestNeedsUserApproval();
          });
        }
        return activation ? service->activate() : service->deactivate();
      },
      [](SystemdExtensionManager& self, ServiceActivator::Result result) {
        if (result.outcome == ServiceActivator::Outcome::failed)
          self.requestDidFail(result.errorDescription);
        else
          self.requestDidFinish(result.outcome);
      });
}

void SystemdExtensionManager::requestNeedsUserApproval() {
  logExtensionLine("Starting the service needs an administrator's approval (polkit)");
  setErrorMessage(std::string(kApprovalMessage));
}

// Only Outcome::completed counts as success; a reboot-pending outcome leaves extensionInstalled
// false and sets a generic failure message.
void SystemdExtensionManager::requestDidFinish(ServiceActivator::Outcome outcome) {
  bool success = outcome == ServiceActivator::Outcome::completed;
  logExtensionLine(std::string("Extension activation result: ") +
                   (success ? "completed" : "will complete after reboot"));
  setExtensionInstalled(success);
  if (!success)
    setErrorMessage(std::string("Extension activation failed"));
  else if (errorMessage() == std::optional<std::string>(kApprovalMessage))
    setErrorMessage(std::nullopt);  // approved: the request's message no longer applies
  // The completion is moved out and the member cleared before calling it. A completion that starts
  // a new installExtension then keeps its newly stored completion instead of having it wiped
  // afterwards.
  std::function<void(bool)> completion = std::move(activationCompletion);
  activationCompletion = nullptr;
  if (completion)
    completion(success);
}

void SystemdExtensionManager::requestDidFail(const std::string& description) {
  logExtensionLine("Extension error: " + description);
  setExtensionInstalled(false);
  setErrorMessage(description);
  std::function<void(bool)> completion = std::move(activationCompletion);
  activationCompletion = nullptr;
  if (completion)
    completion(false);
}

// Runs load, save, reload and start on the worker and stops at the first failed step. The first
// saved configuration, or a default one when there is none, gets the fixed provider, server
// address and description and is enabled. "status" is dropped before saving because the service
// reports it. The port is read on the main queue when the call is made.
void SystemdExtensionManager::enableProxy(std::function<void(bool)> completion) {
  std::string path = socketPath;
  int port = proxyPort();
  inBackground<Step>(
      [path, port] {
        std::vector<ProxyConfiguration> saved;
        Step step = loadAll(path, saved);
        if (!step.ok)
          return step;
        ProxyConfiguration c = saved.empty() ? ProxyConfiguration{} : saved.front();
        c.providerIdentifier = ProxyConfiguration::kProviderIdentifier;
        c.serverAddress = ProxyConfiguration::kServerAddress;
        c.description = ProxyConfiguration::kDescription;
        c.enabled = true;
        nlohmann::json configuration = c.toJson();
        configuration.erase("status");
        step = call(path, {{"op", "save"}, {"configuration", configuration}});
        if (!step.ok)
          return step;
        auto id = step.reply.find("id");
        // A missing or non-string id becomes empty; the reload check then fails unless some
        // configuration has an empty id.
        std::string savedId =
            id != step.reply.end() && id->is_string() ? id->get<std::string>() : "";
        std::vector<ProxyConfiguration> reloaded;
        step = loadAll(path, reloaded);
        if (!step.ok)
          return step;
        bool found = false;
        for (const ProxyConfiguration& r : reloaded)
          found = found || r.id == savedId;
        if (!found)
          return Step{false, {}, "The saved configuration is missing"};
        // The final step is the start reply, so the proxy counts as enabled only when the service
        // accepted the start.
        return call(path, {{"op", "start"}, {"id", savedId}, {"proxyPort", port}});
      },
      [completion](SystemdExtensionManager& self, Step step) {
        if (!step.ok) {
          self.setErrorMessage("Failed to enable proxy: " + step.error);
        } else {
          self.setProxyEnabled(true);
          logExtensionLine("Transparent service active — all AI traffic intercepted");
        }
        if (completion)
          completion(step.ok);
      });
}

// Stops each configuration in load order and saves it disabled. The stop reply is ignored, so a
// configuration that was not running is still saved as disabled. A failed save ends the loop and
// leaves later configurations untouched. With no configurations the step succeeds.
void SystemdExtensionManager::disableProxy(std::function<void()> completion) {
  std::string path = socketPath;
  inBackground<Step>(
      [path] {
        std::vector<ProxyConfiguration> saved;
        Step step = loadAll(path, saved);
        if (!step.ok)
          return step;
        for (ProxyConfiguration& c : saved) {
          call(path, {{"op", "stop"}, {"id", c.id}});
          c.enabled = false;
          nlohmann::json configuration = c.toJson();
          configuration.erase("status");
          step = call(path, {{"op", "save"}, {"configuration", configuration}});
          if (!step.ok)
            return step;
        }
        return Step{true, {}, {}};
      },
      [completion](SystemdExtensionManager& self, Step step) {
        // On failure proxyEnabled keeps its old value; the completion runs either way.
        if (!step.ok)
          self.setErrorMessage("Failed to disable proxy: " + step.error);
        else
          self.setProxyEnabled(false);
        if (completion)
          completion();
      });
}

// Only the first saved configuration counts. Installed means the load worked and returned at least
// one; enabled also needs it enabled with status "connected". A failed load reports both false and
// sets no error message.
void SystemdExtensionManager::checkStatus(std::function<void()> completion) {
  std::string path = socketPath;
  using Status = std::pair<bool, bool>;  // installed, enabled and connected
  inBackground<Status>(
      [path] {
        std::vector<ProxyConfiguration> saved;
        Step step = loadAll(path, saved);
        if (!step.ok || saved.empty())
          return Status{false, false};
        const ProxyConfiguration& first = saved.front();
        return Status{true, first.enabled && first.status == "connected"};
      },
      [completion](SystemdExtensionManager& self, Status status) {
        self.setExtensionInstalled(status.first);
        self.setProxyEnabled(status.second);
        if (completion)
          completion();
      });
}

// Checks the four directories in order; a filesystem error in one is ignored and the search goes
// on.
bool transparentServiceInstalled() {
  for (const char* directory : {"/etc/systemd/system/", "/usr/local/lib/systemd/system/",
                                "/usr/lib/systemd/system/", "/lib/systemd/system/"}) {
    std::error_code error;
    if (std::filesystem::exists(std::string(directory) + SystemctlActivator::kUnit, error))
      return true;
  }
  return false;
}

// The choice is made once, at creation; a unit installed later does not change a manager already
// made.
std::shared_ptr<ExtensionManager> makeExtensionManager(std::shared_ptr<MainQueue> mainQueue) {
  if (transparentServiceInstalled())
    return std::make_shared<SystemdExtensionManager>(
        std::move(mainQueue), std::make_shared<SystemctlActivator>(), kDefaultControlSocket);
  return std::make_shared<UnavailableExtensionManager>(std::move(mainQueue));
}

}  // namespace kestrune
