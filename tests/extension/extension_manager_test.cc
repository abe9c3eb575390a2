// The systemd-backed extension manager: its request callbacks, and its configuration steps
// against a real control server on a temporary socket.
#include "system/extension_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <fstream>
#include <thread>

#include "extension/control_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using Outcome = ServiceActivator::Outcome;

// Test double for the activator: whatever `approval` and `result` hold is what every call returns.
// The argument to needsApproval is ignored, and activate and deactivate share one `result`, so a
// single assignment scripts both directions.
class ScriptedActivator : public ServiceActivator {
 public:
  bool needsApproval(bool) override { return approval; }
  Result activate() override { return result; }
  Result deactivate() override { return result; }
  bool approval = false;
  Result result{Outcome::completed, {}};
};

// Test double for the redirection: startRedirection records its target even when it fails, and it
// fails with a fixed message while `fail` is set. `fail` is atomic because the test thread writes
// it while the control server, running on controlThread, may call startRedirection.
class NoRedirection : public RedirectionControl {
 public:
  bool startRedirection(const ProxyTarget& target, std::string& error) override {
    started = target;
    if (fail)
      error = "Cannot install the redirection: refused";
    return !fail;
  }
  void stopRedirection() override {}
  std::atomic<bool> fail = false;
  // Port and uid stay zero until a start is recorded, so a check against 8484 and the effective
  // uid passes only after a real start.
  ProxyTarget started{0, 0};
};

// Two io_contexts: `main` is the manager's main queue and is polled only by the test thread inside
// runUntil. `control` runs the ControlServer on controlThread. The manager reaches that server
// only through the Unix socket in the temporary home.
class SystemdExtensionManagerTest : public ::testing::Test {
 protected:
  // The activator is shared so a test can script it after the manager already holds it.
  SystemdExtensionManagerTest()
      : mainQueue(std::make_shared<AsioMainQueue>(main)),
        activator(std::make_shared<ScriptedActivator>()) {}

  void SetUp() override {
    serverOptions.socketPath = (home.root() / "control.sock").string();
    serverOptions.stateFile = home.root() / "configurations.json";
    // The server is built against `redirection` and must start, binding its socket, before
    // controlThread runs it and before the manager is given the socket path.
    server.emplace(control, redirection, serverOptions);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    controlThread = std::thread([this] { control.run(); });
    manager =
        std::make_shared<SystemdExtensionManager>(mainQueue, activator, serverOptions.socketPath);
  }
  // Teardown order: first the manager is dropped so it sends no more requests. Releasing the work
  // guard lets control.run return once the posted stop has run on the server's own thread, and
  // then the thread can be joined.
  void TearDown() override {
    manager.reset();
    work.reset();
    asio::post(control, [this] { server->stop(); });
    controlThread.join();
  }

  // Runs the main queue until `done` holds.
  void runUntil(const std::function<bool()>& done) {
    // The loop gives up after 2000 rounds of 5 ms, about 10 s. restart is needed because poll
    // leaves the context stopped once it runs out of work, and a stopped context would not poll
    // again.
    for (int i = 0; i < 2000 && !done(); ++i) {
      main.restart();
      main.poll();
      if (!done())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done());
  }
  // Runs one enableProxy to completion on the main queue. If the completion never fires, value_or
  // reports false.
  bool enable() {
    std::optional<bool> result;
    manager->enableProxy([&](bool ok) { result = ok; });
    runUntil([&] { return result.has_value(); });
    return result.value_or(false);
  }
  // Reads the stored configurations straight from the server, bypassing the manager, so tests see
  // what was actually saved.
  nlohmann::json load() { return callControlSocket(serverOptions.socketPath, {{"op", "load"}}); }

  testing::TempHome home;
  asio::io_context main;
  asio::io_context control;
  // Keeps control.run from returning while the server has nothing to do; TearDown resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{control.get_executor()};
  std::shared_ptr<AsioMainQueue> mainQueue;
  std::shared_ptr<ScriptedActivator> activator;
  NoRedirection redirection;
  ControlServer::Options serverOptions;
  std::optional<ControlServer> server;
  std::thread controlThread;
  std::shared_ptr<SystemdExtensionManager> manager;
};

// These request callbacks are called directly on the test thread, so no main queue polling is
// needed to see their effects.
TEST_F(SystemdExtensionManagerTest, ActivationCallbacks) {
  // Approval: the message is set and the completion waits for the outcome.
  std::vector<bool> calls;
  manager->installExtension([&](bool ok) { calls.push_back(ok); });
  manager->requestNeedsUserApproval();
  EXPECT_EQ(manager->errorMessage(),
            std::optional<std::string>(SystemdExtensionManager::kApprovalMessage));
  // While approval is pending, the completion is held back: it fires only once an outcome arrives.
  EXPECT_TRUE(calls.empty());
  manager->requestDidFinish(Outcome::completed);
  EXPECT_EQ(calls, std::vector<bool>{true});
  EXPECT_TRUE(manager->extensionInstalled());

  // Will complete after reboot counts as failure.
  calls.clear();
  manager->installExtension([&](bool ok) { calls.push_back(ok); });
  // willCompleteAfterReboot completes with false and clears the installed state, with a generic
  // failure message.
  manager->requestDidFinish(Outcome::willCompleteAfterReboot);
  EXPECT_EQ(calls, std::vector<bool>{false});
  EXPECT_FALSE(manager->extensionInstalled());
  EXPECT_EQ(manager->errorMessage(), std::optional<std::string>("Extension activation failed"));

  // Failure: the error's description is the message.
  calls.clear();
  manager->installExtension([&](bool ok) { calls.push_back(ok); });
  manager->requestDidFail("Access denied");
  EXPECT_EQ(calls, std::vector<bool>{false});
  EXPECT_EQ(manager->errorMessage(), std::optional<std::string>("Access denied"));

  // A second activation replaces the first completion; a later report finds nothing.
  std::vector<int> which;
  // Only one completion is kept: the second installExtension replaces the first, so the first is
  // never called. The second report then finds no completion to call.
  manager->installExtension([&](bool) { which.push_back(1); });
  manager->installExtension([&](bool) { which.push_back(2); });
  manager->requestDidFinish(Outcome::completed);
  manager->requestDidFinish(Outcome::completed);
  EXPECT_EQ(which, std::vector<int>{2});
}

// With approval required, the change handler should see the approval message before the
// activator's failed outcome replaces it with the outcome's description.
TEST_F(SystemdExtensionManagerTest, ActivationRunsThroughTheActivator) {
  activator->approval = true;
  activator->result = {Outcome::failed, "Interactive authentication required."};
  std::vector<std::optional<std::string>> messages;
  manager->setChangeHandler([&] { messages.push_back(manager->errorMessage()); });
  std::optional<bool> activated;
  manager->installExtension([&](bool ok) { activated = ok; });
  // The completion is not called synchronously; it arrives through the main queue, which only
  // runUntil polls.
  EXPECT_FALSE(activated);
  runUntil([&] { return activated.has_value(); });
  EXPECT_EQ(activated, false);
  // The approval state showed while the request waited, then the outcome replaced it.
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      std::optional<std::string>(SystemdExtensionManager::kApprovalMessage)),
            messages.end());
  EXPECT_EQ(manager->errorMessage(),
            std::optional<std::string>("Interactive authentication required."));
}

// systemctl stand-in (systemd does not run here): the unit's enabled and active states
// are files beside it, every call is appended to calls.log, and "deny" or "no-start" make
// enable fail as polkit's refusal does, or enable without starting.
class SystemctlActivatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeTextFile(tool, R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >>"$dir/calls.log"
case "$1" in
  is-enabled) test -e "$dir/enabled" ;;
  is-active) test -e "$dir/active" ;;
  enable)
    if test -e "$dir/deny"; then echo "Interactive authentication required." >&2; exit 1; fi
    touch "$dir/enabled"
    test -e "$dir/no-start" || touch "$dir/active" ;;
  disable) rm -f "$dir/enabled" "$dir/active" ;;
esac
)");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }
  void flag(const char* name) { testing::writeTextFile(home.root() / "tool" / name, ""); }
  // Returns only the calls that change the unit: is-enabled and is-active probes are filtered out
  // (rfind at 0 is a prefix test). The log is then deleted so the next call sees only new calls.
  std::vector<std::string> changes() {
    std::vector<std::string> lines;
    std::ifstream log(home.root() / "tool" / "calls.log");
    for (std::string line; std::getline(log, line);)
      if (line.rfind("is-", 0) != 0)
        lines.push_back(line);
    std::filesystem::remove(home.root() / "tool" / "calls.log");
    return lines;
  }

  testing::TempHome home;
  std::filesystem::path tool = home.root() / "tool" / "systemctl";
};

TEST_F(SystemctlActivatorTest, AsksOnlyWhenTheUnitMustChange) {
  // Same tool, two uids: 0 never needs approval, and 1000 needs it only when the unit's state must
  // change.
  SystemctlActivator user(tool.string(), 1000);
  SystemctlActivator root(tool.string(), 0);
  const std::string enable = "enable --now kestrune-extension.service";
  const std::string disable = "disable --now kestrune-extension.service";

  // Nothing is enabled yet, so enabling for uid 1000 asks for approval. Disabling something
  // already disabled does not ask.
  EXPECT_TRUE(user.needsApproval(true));
  EXPECT_FALSE(user.needsApproval(false));
  EXPECT_FALSE(root.needsApproval(true));
  EXPECT_EQ(user.activate().outcome, Outcome::completed);
  EXPECT_EQ(changes(), std::vector<std::string>{enable});

  // Enabled and running: activating again (as a proxy does at every start) asks nothing
  // and changes nothing.
  EXPECT_FALSE(user.needsApproval(true));
  EXPECT_EQ(user.activate().outcome, Outcome::completed);
  EXPECT_EQ(changes(), std::vector<std::string>{});

  EXPECT_TRUE(user.needsApproval(false));
  EXPECT_EQ(user.deactivate().outcome, Outcome::completed);
  EXPECT_EQ(changes(), std::vector<std::string>{disable});
  EXPECT_FALSE(user.needsApproval(false));
  EXPECT_EQ(user.deactivate().outcome, Outcome::completed);
  EXPECT_EQ(changes(), std::vector<std::string>{});

  // Enabled but not started now: will complete after a reboot.
  flag("no-start");
  // With no-start set, the unit is enabled but not active, so the result is reported as
  // willCompleteAfterReboot. Enabling still asks for approval because the unit is not running.
  EXPECT_EQ(user.activate().outcome, Outcome::willCompleteAfterReboot);
  EXPECT_TRUE(user.needsApproval(true));
  std::filesystem::remove(home.root() / "tool" / "no-start");
  // Resets the unit and clears the log so the refusal case starts from a disabled unit.
  user.deactivate();
  changes();

  // Refused: the failure carries systemctl's words.
  flag("deny");
  ServiceActivator::Result refused = user.activate();
  EXPECT_EQ(refused.outcome, Outcome::failed);
  EXPECT_EQ(refused.errorDescription, "Interactive authentication required.");
}

// The manager goes through the real ControlServer here; `load` inspects the server's stored state
// directly.
TEST_F(SystemdExtensionManagerTest, ConfigurationSteps) {
  // No configuration yet: not installed, not enabled.
  bool checked = false;
  manager->checkStatus([&] { checked = true; });
  runUntil([&] { return checked; });
  EXPECT_FALSE(manager->extensionInstalled());

  // Two saved configurations: only the first is updated and started.
  nlohmann::json other = {{"description", "other"},
                          {"serverAddress", "10.0.0.1"},
                          {"providerIdentifier", "com.kestrune.app.extension"},
                          {"enabled", false}};
  // Two identical saves get two ids; `first` is the one expected to be rewritten.
  std::string first =
      callControlSocket(serverOptions.socketPath, {{"op", "save"}, {"configuration", other}})["id"];
  callControlSocket(serverOptions.socketPath, {{"op", "save"}, {"configuration", other}});
  ASSERT_TRUE(enable());
  EXPECT_TRUE(manager->proxyEnabled());
  nlohmann::json list = load()["configurations"];
  ASSERT_EQ(list.size(), 2u);
  // The first configuration is rewritten to the manager's own description and loopback address and
  // shows as connected. The second keeps its fields and stays disconnected.
  EXPECT_EQ(list[0]["id"], first);
  EXPECT_EQ(list[0]["description"], "Kestrune AI Traffic Scanner");
  EXPECT_EQ(list[0]["serverAddress"], "127.0.0.1");
  EXPECT_EQ(list[0]["status"], "connected");
  EXPECT_EQ(list[1]["description"], "other");
  EXPECT_EQ(list[1]["status"], "disconnected");
  // The start names this user's proxy: its port as set (8484 unless told otherwise).
  EXPECT_EQ(redirection.started, (ProxyTarget{8484, ::geteuid()}));
  // The new port applies to the next enable, which restarts the redirection with 9484.
  manager->setProxyPort(9484);
  ASSERT_TRUE(enable());
  EXPECT_EQ(redirection.started, (ProxyTarget{9484, ::geteuid()}));

  // A failing later attempt leaves proxyEnabled as it was.
  redirection.fail = true;
  EXPECT_FALSE(enable());
  EXPECT_TRUE(manager->proxyEnabled());
  EXPECT_EQ(manager->errorMessage(),
            std::optional<std::string>(
                "Failed to enable proxy: Cannot install the redirection: refused"));

  // Disabled: saved but not enabled gives installed and not enabled.
  bool disabled = false;
  // Disabling saves the configuration with enabled false instead of deleting it, so a later
  // checkStatus reports it installed but not enabled.
  manager->disableProxy([&] { disabled = true; });
  runUntil([&] { return disabled; });
  EXPECT_FALSE(manager->proxyEnabled());
  list = load()["configurations"];
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[0]["status"], "disconnected");
  checked = false;
  manager->checkStatus([&] { checked = true; });
  runUntil([&] { return checked; });
  EXPECT_TRUE(manager->extensionInstalled());
  EXPECT_FALSE(manager->proxyEnabled());
}

TEST_F(SystemdExtensionManagerTest, ServiceNotRunning) {
  // A manager pointed at a socket no server listens on. Enable completes with false, and disable
  // still calls its completion, each leaving a prefixed error message.
  std::shared_ptr<SystemdExtensionManager> absent = std::make_shared<SystemdExtensionManager>(
      mainQueue, activator, (home.root() / "missing.sock").string());
  std::optional<bool> result;
  absent->enableProxy([&](bool ok) { result = ok; });
  runUntil([&] { return result.has_value(); });
  EXPECT_EQ(result, false);
  ASSERT_TRUE(absent->errorMessage());
  EXPECT_EQ(absent->errorMessage()->rfind("Failed to enable proxy: The Kestrune extension "
                                          "service is not running",
                                          0),
            0u);
  bool disabled = false;
  absent->disableProxy([&] { disabled = true; });
  runUntil([&] { return disabled; });
  EXPECT_EQ(absent->errorMessage()->rfind("Failed to disable proxy: ", 0), 0u);
}

}  // namespace
}  // namespace kestrune
