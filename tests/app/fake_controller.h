/*
 * Stands in for AppController in view tests: a test writes the public fields that the getters
 * return, then calls publish() so that changed() is emitted and the views re-read them. Every
 * operation the views trigger is appended to calls, and most are also counted. setStats, clearLogs
 * and stop change the published state and publish it themselves; the other operations only record
 * the call. logLine builds LogEntry values with unique ids and timestamps set back from the
 * current time.
 */
#ifndef KESTRUNE_TESTS_APP_FAKE_CONTROLLER_H_
#define KESTRUNE_TESTS_APP_FAKE_CONTROLLER_H_

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_controller.h"

namespace kestrune::testing {

// A controller whose published state the test sets (then publish()), and which counts the
// operations the views call.
class FakeController : public AppController {
 public:
  bool running = false;
  bool installed = false;
  bool extension = false;
  // Empty: no route information (a running proxy then counts as routed).
  std::vector<RouteState> routeStates;
  std::optional<std::string> error;
  ProxyStats statsValue;
  std::deque<LogEntry> entries;
  int portValue = 8484;
  std::optional<int> listening;  // the running proxy's port
  bool settingUp = false;
  std::optional<std::string> keyNote;
  std::optional<std::filesystem::path> caCert;

  int initializeCalls = 0;
  int setupCalls = 0;
  int startCalls = 0;
  int stopCalls = 0;
  int uninstallCalls = 0;
  std::vector<bool> launchAtLoginCalls;
  std::vector<std::string> calls;  // operation names in call order
  std::function<void()> onSetup;   // runs inside setup()

  // Tests call this after editing fields; setStats, clearLogs and stop call it for themselves.
  void publish() { emit changed(); }

  bool isRunning() const override { return running; }
  bool caInstalled() const override { return installed; }
  bool extensionActive() const override { return extension; }
  std::optional<std::string> errorMessage() const override { return error; }
  ProxyStats stats() const override { return statsValue; }
  const std::deque<LogEntry>& logs() const override { return entries; }
  int port() const override { return portValue; }
  // Returns nullopt whenever running is false, even with listening set, so a test that stops the
  // proxy need not also clear the port.
  std::optional<int> listeningPort() const override { return running ? listening : std::nullopt; }
  bool isSettingUp() const override { return settingUp; }
  std::optional<std::string> keyStorageNote() const override { return keyNote; }
  std::optional<std::filesystem::path> caCertFilePath() const override { return caCert; }
  std::vector<RouteState> routes() const override { return routeStates; }

  void setStats(ProxyStats stats) override {
    calls.push_back("setStats");
    statsValue = stats;
    publish();
  }
  void clearLogs() override {
    calls.push_back("clearLogs");
    entries.clear();
    publish();
  }
  void initializeStorage() override {
    calls.push_back("initializeStorage");
    ++initializeCalls;
  }
  void setup() override {
    calls.push_back("setup");
    ++setupCalls;
    // The hook runs after the call is recorded, so inside it setupCalls and calls already include
    // this setup.
    if (onSetup) {
      onSetup();
    }
  }
  void start() override {
    calls.push_back("start");
    ++startCalls;
  }
  // running is cleared and published before the completion runs, so the completion sees the
  // stopped state and the views have already refreshed.
  void stop(std::function<void()> completion = nullptr) override {
    calls.push_back("stop");
    ++stopCalls;
    running = false;
    publish();
    if (completion) {
      completion();
    }
  }
  void uninstall() override {
    calls.push_back("uninstall");
    ++uninstallCalls;
  }
  void retryKeyring() override { calls.push_back("retryKeyring"); }
  void setLaunchAtLogin(bool enabled) override {
    calls.push_back("setLaunchAtLogin");
    launchAtLoginCalls.push_back(enabled);
  }
};

// An activity line `minutesAgo` minutes old.
inline LogEntry logLine(const std::string& message, bool blocked, int minutesAgo = 0,
                        const std::string& id = {}) {
  // The counter is shared by every call in the process, so generated ids ("entry-1", "entry-2",
  // ...) stay unique across tests; an explicit id does not advance it.
  static int counter = 0;
  LogEntry entry;
  entry.id = id.empty() ? "entry-" + std::to_string(++counter) : id;
  // For example, minutesAgo 5 gives a timestamp five minutes before the call.
  entry.timestamp = std::chrono::system_clock::now() - std::chrono::minutes(minutesAgo);
  entry.message = message;
  entry.blocked = blocked;
  return entry;
}

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_APP_FAKE_CONTROLLER_H_
