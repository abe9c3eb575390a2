/*
 * Holds whether the extension is installed, whether the proxy is enabled and the last error, and
 * calls onChange only when one of these really changes. The unavailable manager answers each
 * request by setting that state and then posting the completion to mainQueue, so a completion
 * never runs inside the call that asked for it.
 */
#include "trust/extension_manager.h"

namespace kestrune {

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

void UnavailableExtensionManager::installExtension(std::function<void(bool)> completion) {
  // Clearing first makes the message change twice, so observers are notified of the failure even
  // when the same message was already set.
  setErrorMessage(std::nullopt);
  setExtensionInstalled(false);
  setErrorMessage(std::string(kUnavailableMessage));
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
