#ifndef KESTRUNE_TESTS_CONTROLLER_FAKE_EXTENSION_MANAGER_H_
#define KESTRUNE_TESTS_CONTROLLER_FAKE_EXTENSION_MANAGER_H_

#include <memory>

#include "system/extension_manager.h"

namespace kestrune::testing {

// An extension manager whose activation and enabling succeed or fail as the test says.
// Completions are posted to the main queue, as the real one delivers them.
class FakeExtensionManager : public ExtensionManager {
 public:
  explicit FakeExtensionManager(std::shared_ptr<MainQueue> mainQueue)
      : mainQueue(std::move(mainQueue)) {}

  void installExtension(std::function<void(bool)> completion) override {
    ++installCalls;
    bool result = activationSucceeds;
    mainQueue->post([this, completion, result] {
      setExtensionInstalled(result);
      completion(result);
    });
  }
  void removeExtension() override {
    ++removeCalls;
    setExtensionInstalled(false);
  }
  void enableProxy(std::function<void(bool)> completion) override {
    bool result = enableSucceeds;
    ++enableCalls;
    mainQueue->post([this, completion, result] {
      if (result) {
        setProxyEnabled(true);
        statusEnabled = true;  // the service now runs the configuration
      } else {
        setErrorMessage(failureMessage);
      }
      completion(result);
    });
  }
  void disableProxy(std::function<void()> completion) override {
    ++disableCalls;
    mainQueue->post([this, completion] {
      setProxyEnabled(false);
      statusEnabled = false;
      completion();
    });
  }
  void checkStatus(std::function<void()> completion) override {
    bool enabled = statusEnabled;
    mainQueue->post([this, completion, enabled] {
      setProxyEnabled(enabled);
      completion();
    });
  }

  bool activationSucceeds = true;
  bool enableSucceeds = true;
  bool statusEnabled = false;  // what checkStatus() reports
  std::string failureMessage = "Failed to enable proxy: the test says no";
  int enableCalls = 0;
  int installCalls = 0;
  int removeCalls = 0;
  int disableCalls = 0;

 private:
  std::shared_ptr<MainQueue> mainQueue;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_CONTROLLER_FAKE_EXTENSION_MANAGER_H_
