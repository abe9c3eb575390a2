// The controller with real parts in a temporary home (certificate authority, scan store,
// pattern manager, proxy listener on loopback, journal socket), a fake extension manager,
// a recording notifier and fake desktop proxy tools. Its main queue is an io_context that
// the test runs until what it waits for has happened.
#include "controller/proxy_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "controller/fake_extension_manager.h"
#include "controller/launch_at_login.h"
#include "platform/file_util.h"
#include "platform/user_defaults.h"
#include "records/audit_logger.h"
#include "records/journal_listener.h"
#include "support/fake_desktop_tools.h"
#include "support/loopback.h"
#include "support/managed.h"
#include "support/sqlite_rows.h"
#include "support/temp_home.h"
#include "system/system_proxy.h"

namespace kestrune {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeDesktopTools;
using testing::FakeExtensionManager;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JournalListener;
using ::testing::Not;
using ::testing::Optional;
using testing::ScopedEnv;
using testing::SqliteRow;
using testing::TempHome;
using namespace std::chrono_literals;

// The text friendlyError gives for a port that cannot be bound; both the bind-failure test and the
// friendly-error table compare against it.
constexpr const char kPortInUse[] =
    "Port is already in use. Change the port in Settings or close the other app.";

// Keeps every posted notification in order, so tests can check how many were posted and each one's
// body, sound and identifier; tests clear `posted` between cases.
class RecordingNotifier : public Notifier {
 public:
  void post(const Notification& notification) override { posted.push_back(notification); }
  std::vector<Notification> posted;
};

// A trust store that refuses, as when the user cancels the trust prompt.
class RefusingTrustStore : public TrustStore {
 public:
  // Returning false makes CA installation fail with the "trust store refused it" error that the
  // setup test expects.
  bool trust(const std::filesystem::path&) override { return false; }
  void distrust(const std::filesystem::path&) override {}
};

// Nothing is ever stored here: loadKey always comes back empty and storeKey always fails. It is
// paired with the refusing trust store to build the failing CA.
class NoSecretStore : public SecretStore {
 public:
  std::optional<std::string> loadKey() override { return std::nullopt; }
  bool storeKey(const std::string&) override { return false; }
  void deleteKey() override {}
};

// A socket listening on 127.0.0.1:port for as long as it lives.
class PortBlocker {
 public:
  // Opens a close-on-exec TCP socket, binds it to the port on loopback and listens with a backlog
  // of 1, so a controller binding the same port gets "Address already in use".
  explicit PortBlocker(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The && chain stops at the first failure: bind is not tried on a failed socket, nor listen on
    // a failed bind. `listening` is true only when all three worked, which is why a test asserts
    // it before relying on the port being taken.
    listening = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 1) == 0;
  }
  ~PortBlocker() { release(); }
  // Closes at most once and resets fd to -1, so the destructor's later call does nothing; a test
  // can free the port partway through.
  void release() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  bool listening = false;

 private:
  int fd = -1;
};

// Compares whole messages, not prefixes; use countStartingWith for lines that end in a variable
// part.
bool hasMessage(const std::deque<LogEntry>& logs, const std::string& message) {
  for (const LogEntry& entry : logs) {
    if (entry.message == message) {
      return true;
    }
  }
  return false;
}

size_t countStartingWith(const std::deque<LogEntry>& logs, const std::string& prefix) {
  size_t count = 0;
  for (const LogEntry& entry : logs) {
    count += entry.message.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return count;
}

// Stamps the record with the current time and derives the detected flag from matches > 0, so
// record(host, 0, {}, n) is a clean request and record(host, 3, names, n) a detection. The two
// trailing fields are left at 0 and empty.
RequestLog record(const std::string& host, int matches, std::vector<std::string> names,
                  size_t bodySize) {
  return RequestLog{std::chrono::system_clock::now(),
                    host,
                    matches > 0,
                    matches,
                    std::move(names),
                    bodySize,
                    0,
                    {}};
}

// Members are built in declaration order and destroyed in reverse. The fake tools exist before
// toolsOverride points at them, and the io_context exists before its work guard, main queue and
// fake extension. The destructor body runs before any member is destroyed, so discardController
// still has the queue, the tools and the home.
class ProxyManagerTest : public ::testing::Test {
 protected:
  // For the fixture's lifetime, SystemProxy uses the fake gsettings and the shared audit logger
  // writes to the test's journal socket. This is what lets journal.receive() read the controller's
  // audit events.
  ProxyManagerTest() {
    DesktopProxyTools paths;
    paths.gsettingsPath = tools.gsettingsPath();
    paths.kdeConfigTools = tools.kdeConfigTools();
    toolsOverride = std::make_unique<SystemProxy::ScopedToolsOverride>(paths);
    AuditLogger::shared().setJournalSocketPath(journal.path());
  }

  // The controller goes first, while the queue it posts to still exists. AuditLogger::shared() is
  // process-wide, so its socket path is set back to the default; otherwise later tests would keep
  // writing to this fixture's socket.
  ~ProxyManagerTest() override {
    discardController();
    AuditLogger::shared().setJournalSocketPath(JournalSender::kDefaultSocketPath);
  }

  // A controller with the test's parts. The process-wide clean-up handlers are left out:
  // their own test runs them in a child process.
  std::shared_ptr<ProxyManager> makeController(ProxyManager::Options options = {},
                                               std::shared_ptr<CertificateAuthority> ca = nullptr) {
    // Forced off whatever the caller passes, so no test in this process installs the signal and
    // exit hooks.
    options.registerCleanupHandlers = false;
    ProxyManager::Dependencies dependencies;
    dependencies.ca = std::move(ca);
    dependencies.extensionManager = extension;
    dependencies.notifier = notifier;
    // Assigning to `controller` drops any earlier one; tests discard or reset the previous
    // controller before making the next.
    controller = ProxyManager::create(mainQueue, dependencies, options);
    // The observer counts log lines and handled requests and records each start result as
    // (listening, description). Tests then assert on these members instead of hooking the
    // controller themselves.
    ProxyManagerObserver observer;
    observer.logAdded = [this](const LogEntry&) { ++logLinesAdded; };
    observer.requestHandled = [this](const RequestLog&) { ++requestsHandled; };
    observer.startFinished = [this](bool listening, const std::string& description) {
      startResults.emplace_back(listening, description);
    };
    controller->addObserver(observer);
    return controller;
  }

  // Stops the controller, waits until its proxy is down and everything it started has
  // finished, then drops it.
  void discardController() {
    // Returning early lets the destructor call this after a test has already reset or discarded
    // the controller.
    if (!controller) {
      return;
    }
    bool stopped = false;
    controller->stop([&] { stopped = true; });
    EXPECT_TRUE(runUntil([&] { return stopped; }));
    controller.reset();
    // A count of 2 means only the fixture and the FakeExtensionManager still hold the queue.
    // Anything above that means a thread or task the controller started still holds a copy.
    EXPECT_TRUE(runUntil([&] { return mainQueue.use_count() == 2; }));  // ours and the fake's
    // Runs any tasks that were still posted when the last reference was dropped.
    drain();
  }

  // Runs the main queue until `condition` holds; false after 120 s.
  bool runUntil(const std::function<bool()>& condition) {
    // The condition is checked on the test thread between slices of at most 5 ms of queue running.
    // If it already holds, nothing runs at all. After 120 s without it, the result is false and
    // callers' ASSERT/EXPECT report the timeout.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      context.run_for(5ms);
    }
    return true;
  }

  // Runs every task posted so far.
  void drain() {
    // Tasks posted before the marker run before it, since the single-threaded io_context runs
    // posted handlers in order. Tasks posted after the marker may not have run when this returns.
    bool reached = false;
    mainQueue->post([&] { reached = true; });
    runUntil([&] { return reached; });
  }

  // The CA is installed into the temporary home; the local object goes away, but a controller made
  // afterwards reports caInstalled() as true.
  void installCA() {
    CertificateAuthority ca;
    ASSERT_TRUE(ca.installCA());
  }

  TempHome home;
  // Same unreachable session bus as in the clean-up test, for every test in the fixture.
  ScopedEnv noSessionBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  testing::ManagedFile managed{home.root() / "managed.json"};
  FakeDesktopTools tools{home.root() / "tools", /*gnome=*/true, /*kde=*/false};
  std::unique_ptr<SystemProxy::ScopedToolsOverride> toolsOverride;
  JournalListener journal{home.root() / "journal.socket"};

  asio::io_context context;
  // Without the guard, the io_context would stop as soon as it ran out of handlers, and later
  // run_for calls would return at once without a restart().
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  // The single queue that the controller, the fake extension's completions and drain()'s markers
  // are all posted to.
  std::shared_ptr<AsioMainQueue> mainQueue = std::make_shared<AsioMainQueue>(context);
  std::shared_ptr<FakeExtensionManager> extension =
      std::make_shared<FakeExtensionManager>(mainQueue);
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<ProxyManager> controller;

  // Written only by the observer that makeController registers.
  int logLinesAdded = 0;
  int requestsHandled = 0;
  std::vector<std::pair<bool, std::string>> startResults;
};

TEST_F(ProxyManagerTest, PortIsReadFreshUnderItsRules) {
  makeController();
  UserDefaults defaults;
  // Valid ports are integers from 1 to 65535. Anything else falls back to 8484: absent, 0, 70000,
  // and also the string "9000". One controller answers every case, so port() reads the stored
  // setting again on each call.
  struct Case {
    std::optional<nlohmann::json> stored;
    int port;
  } cases[] = {
      {std::nullopt, 8484}, {0, 8484},    {70000, 8484}, {"9000", 8484}, {1, 1},
      {65535, 65535},       {9000, 9000},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(defaults.set(settings::kProxyPort, *c.stored));
    } else {
      ASSERT_TRUE(defaults.remove(settings::kProxyPort));
    }
    EXPECT_EQ(controller->port(), c.port) << (c.stored ? c.stored->dump() : "absent");
  }

  // An override (kestrune serve --port) wins and is not written to the settings.
  controller.reset();
  // portOverride is passed through Options to the new controller, not written to settings.
  ProxyManager::Options options;
  options.portOverride = 12345;
  makeController(options);
  EXPECT_EQ(controller->port(), 12345);
  // Still 9000, left by the last table case: the override was not stored.
  EXPECT_EQ(defaults.integer(settings::kProxyPort), 9000);
}

TEST_F(ProxyManagerTest, RefusedRequestsBecomeActivityLinesOnly) {
  makeController();
  controller->initializeStorage();
  RequestLog refused = record("api.openai.com", 0, {}, 10);
  refused.refusedStatus = 415;
  refused.refusalReason = "Content-Encoding \"compress\" is not supported";
  // A refused record becomes one line, "Refused request → host (status): reason". It adds nothing
  // to the counters and writes no scan row.
  controller->handleRequestLog(refused);
  ASSERT_EQ(controller->logs().size(), 1u);
  EXPECT_EQ(controller->logs().front().message,
            "Refused request → api.openai.com (415): Content-Encoding \"compress\" is not "
            "supported");
  EXPECT_EQ(controller->stats(), (ProxyStats{0, 0})) << "not a scan";
  EXPECT_THAT(testing::sqliteRows(home.appDataDirectory() / "kestrune.sqlite",
                                  "SELECT COUNT(*) FROM scan_logs"),
              ElementsAre(SqliteRow{"0"}));
}

TEST_F(ProxyManagerTest, RequestRecordsBecomeCountersLinesNotificationsAuditEventsAndRows) {
  makeController();
  controller->initializeStorage();

  // Not detected: counted and stored, nothing else.
  controller->handleRequestLog(record("api.openai.com", 0, {}, 42));
  EXPECT_EQ(controller->stats(), (ProxyStats{1, 0}));
  EXPECT_THAT(controller->logs(), IsEmpty());
  EXPECT_THAT(notifier->posted, IsEmpty());

  // Three matches.
  controller->handleRequestLog(
      record("api.anthropic.com", 3, {"Instruction override", "Role hijack", "Prompt leak"}, 512));
  // The first counter counts records (1 + 1 = 2). The second adds each record's match count (0 + 3
  // = 3).
  EXPECT_EQ(controller->stats(), (ProxyStats{2, 3}));
  ASSERT_EQ(controller->logs().size(), 1u);
  // The activity line says "injection(s)" and lists the pattern names joined by ", ". The
  // notification body below uses a plural with no names.
  EXPECT_EQ(controller->logs().front().message,
            "Blocked 3 injection(s) → api.anthropic.com: Instruction override, Role hijack, "
            "Prompt leak");
  EXPECT_TRUE(controller->logs().front().blocked);
  ASSERT_EQ(notifier->posted.size(), 1u);
  const Notification& notification = notifier->posted.front();
  EXPECT_EQ(notification.title, "Injection Blocked");
  EXPECT_EQ(notification.body, "Blocked 3 injections → api.anthropic.com");
  EXPECT_TRUE(notification.sound);
  // The identifier must be an upper-case version-4 UUID: hex groups of 8-4-4-4-12, the third group
  // starting with 4 and the fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(notification.identifier,
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                          "[0-9A-F]{12}")))
      << notification.identifier;
  // The observer's requestHandled fires for clean records as well as detections.
  EXPECT_EQ(requestsHandled, 2);

  // One audit event, for the detection only (the clean record came first).
  std::optional<testing::ReceivedJournalEntry> entry = journal.receive();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->field("KESTRUNE_CATEGORY"), "audit");
  nlohmann::json event = nlohmann::json::parse(entry->field("MESSAGE"));
  EXPECT_EQ(event["host"], "api.anthropic.com");
  EXPECT_EQ(event["matchCount"], 3);
  EXPECT_EQ(event["patterns"],
            nlohmann::json({"Instruction override", "Role hijack", "Prompt leak"}));
  EXPECT_EQ(event["severity"], "high");
  EXPECT_EQ(event["bodySize"], 512);

  // The store is flushed first, so the direct SQLite read below sees both records.
  controller->flushScanStore();
  std::filesystem::path database = home.appDataDirectory() / "kestrune.sqlite";
  // The clean row stores detected 0, an empty JSON array and a NULL severity. The detection stores
  // the names as a JSON array, in the order given.
  EXPECT_THAT(
      testing::sqliteRows(database,
                          "SELECT source, targetHost, detected, matchCount, patternIds, "
                          "severity, requestSize FROM scan_logs ORDER BY id"),
      ElementsAre(
          SqliteRow{"tls-proxy", "api.openai.com", "0", "0", "[]", std::nullopt, "42"},
          SqliteRow{"tls-proxy", "api.anthropic.com", "1", "3",
                    R"(["Instruction override","Role hijack","Prompt leak"])", "high", "512"}));
  // The daily totals row holds the same 2 and 3 as the in-memory counters.
  EXPECT_THAT(
      testing::sqliteRows(database, "SELECT requestsScanned, injectionsBlocked FROM daily_stats"),
      ElementsAre(SqliteRow{"2", "3"}));

  // The panel's reset.
  controller->setStats({});
  EXPECT_EQ(controller->stats(), (ProxyStats{0, 0}));
}

TEST_F(ProxyManagerTest, NotificationsFollowTheSettings) {
  makeController();
  UserDefaults defaults;
  // showNotifications blocks a notification only when it is the boolean false; absent or a
  // non-boolean such as "no" still notifies. quietMode true keeps the notification but turns its
  // sound off.
  struct Case {
    std::optional<nlohmann::json> showNotifications;
    std::optional<nlohmann::json> quietMode;
    bool posted;
    bool sound;
  } cases[] = {
      {std::nullopt, std::nullopt, true, true},
      {true, false, true, true},
      {false, std::nullopt, false, false},
      {"no", std::nullopt, true, true},  // not a boolean: notify
      {std::nullopt, true, true, false},
      {false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "show " << (c.showNotifications ? c.showNotifications->dump() : "absent")
                 << ", quiet " << (c.quietMode ? c.quietMode->dump() : "absent"));
    // Each case sets or removes both keys, so no value carries over from the case before.
    for (auto [key, value] : {std::pair{settings::kShowNotifications, c.showNotifications},
                              std::pair{settings::kQuietMode, c.quietMode}}) {
      ASSERT_TRUE(value ? defaults.set(key, *value) : defaults.remove(key));
    }
    notifier->posted.clear();
    // One injection gives the singular body "Blocked 1 injection → host".
    controller->sendBlockNotification(1, "api.groq.com");
    ASSERT_EQ(notifier->posted.size(), c.posted ? 1u : 0u);
    if (c.posted) {
      EXPECT_EQ(notifier->posted[0].body, "Blocked 1 injection → api.groq.com");
      EXPECT_EQ(notifier->posted[0].sound, c.sound);
    }
  }

  // quietMode is still true from the last case, so these two are posted silently; only bodies and
  // identifiers are checked.
  ASSERT_TRUE(defaults.remove(settings::kShowNotifications));
  notifier->posted.clear();
  controller->sendBlockNotification(2, "api.groq.com");
  controller->sendBlockNotification(1, "api.groq.com");
  ASSERT_EQ(notifier->posted.size(), 2u);
  EXPECT_EQ(notifier->posted[0].body, "Blocked 2 injections → api.groq.com");
  EXPECT_EQ(notifier->posted[1].body, "Blocked 1 injection → api.groq.com");
  // Each notification gets a fresh identifier, even for the same host.
  EXPECT_NE(notifier->posted[0].identifier, notifier->posted[1].identifier);
}

TEST_F(ProxyManagerTest, ActivityListKeepsTheNewest500Lines) {
  makeController();
  for (int i = 1; i <= 501; ++i) {
    controller->log("line " + std::to_string(i), i % 2 == 0);
  }
  ASSERT_EQ(controller->logs().size(), 500u);
  EXPECT_EQ(controller->logs().front().message, "line 501");
  EXPECT_FALSE(controller->logs().front().blocked);
  EXPECT_EQ(controller->logs().back().message, "line 2");
  EXPECT_TRUE(controller->logs().back().blocked);
  EXPECT_NE(controller->logs()[0].id, controller->logs()[1].id);
  // logAdded also fired for the line that was later evicted.
  EXPECT_EQ(logLinesAdded, 501);
}

TEST_F(ProxyManagerTest, StartListensOnceAndServesTheAutoProxyScript) {
  int port = testing::unusedLoopbackPort();
  ProxyManager::Options options;
  options.portOverride = port;
  makeController(options);

  // The bind finishes asynchronously on the main queue, so isRunning() stays false until the queue
  // runs; the second start() must not open a second listener.
  controller->start();
  controller->start();  // while the first bind is pending
  EXPECT_FALSE(controller->isRunning());
  ASSERT_TRUE(runUntil([&] { return controller->isRunning(); }));
  // A start() on a running proxy is also ignored; the single listening line below proves it.
  controller->start();  // while running
  drain();

  EXPECT_EQ(controller->listeningPort(), port);
  EXPECT_EQ(countStartingWith(controller->logs(), "TLS proxy listening on 127.0.0.1:"), 1u);
  // The back of the list is the oldest line, so the listening line was the first thing logged.
  EXPECT_EQ(controller->logs().back().message,
            "TLS proxy listening on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(controller->errorMessage(), std::nullopt);
  // Three start() calls produced one start result: listening, with an empty description.
  EXPECT_THAT(startResults, ElementsAre(std::pair{true, std::string()}));

  testing::LoopbackClient client(port);
  ASSERT_TRUE(client.connected());
  std::string script = SystemProxy::pacFileContent(port);
  client.send("GET " +
              SystemProxy::pacUrl(port, script)
                  .substr(std::string("http://127.0.0.1:").size() + std::to_string(port).size()) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string answer = client.receiveUntilClosed();
  EXPECT_THAT(answer, HasSubstr("Content-Type: application/x-ns-proxy-autoconfig\r\n"));
  // The reply has the PAC content type, and its body is exactly the script, right after the blank
  // line that ends the headers.
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n" + script));

  bool stopped = false;
  // stop() clears isRunning and logs "Proxy stopped" before the queue runs. The completion comes
  // only once the queue has run, and after that the port refuses connections.
  controller->stop([&] { stopped = true; });
  EXPECT_FALSE(controller->isRunning());
  EXPECT_EQ(controller->logs().front().message, "Proxy stopped");
  ASSERT_TRUE(runUntil([&] { return stopped; }));
  EXPECT_FALSE(testing::LoopbackClient(port).connected());

  // Counters survive a restart.
  controller->handleRequestLog(record("api.openai.com", 0, {}, 1));
  controller->start();
  ASSERT_TRUE(runUntil([&] { return controller->isRunning(); }));
  EXPECT_EQ(controller->stats().requestsScanned, 1);
}

// A start with system prompts spared says so in the activity list, once per start and after
// the listening line; a start that scans them (the default) adds no line.
TEST_F(ProxyManagerTest, AStartThatSparesSystemPromptsSaysSo) {
  ProxyManager::Options options;
  options.portOverride = testing::unusedLoopbackPort();
  makeController(options);
  controller->start();
  ASSERT_TRUE(runUntil([&] { return controller->isRunning(); }));
  drain();
  EXPECT_EQ(countStartingWith(controller->logs(), "System prompts"), 0u);
  bool stopped = false;
  controller->stop([&] { stopped = true; });
  ASSERT_TRUE(runUntil([&] { return stopped; }));

  // With the proxy stopped, the setting is turned off; it is read again at the next start.
  ASSERT_TRUE(UserDefaults().set(settings::kScanSystemPrompts, false));
  controller->start();
  ASSERT_TRUE(runUntil([&] { return controller->isRunning(); }));
  drain();
  EXPECT_EQ(countStartingWith(controller->logs(), "System prompts not scanned"), 1u);
  std::vector<std::string> messages;
  for (const LogEntry& entry : controller->logs()) {
    // logs() holds the newest line first, so inserting each line at the front leaves `messages`
    // oldest first.
    messages.insert(messages.begin(), entry.message);  // oldest first
  }
  // Searching from the end finds the newest listening line, the one from this second start.
  auto listening = std::find_if(messages.rbegin(), messages.rend(), [](const std::string& m) {
    return m.rfind("TLS proxy listening on", 0) == 0;
  });
  ASSERT_NE(listening, messages.rend());
  // There must be a line after the listening line, or std::prev below would step past the end.
  ASSERT_NE(listening, messages.rbegin());
  // std::prev on a reverse iterator moves toward newer messages, so this is the line logged right
  // after the listening line.
  EXPECT_THAT(*std::prev(listening), HasSubstr("scanSystemPrompts off, set by you"));
}

TEST_F(ProxyManagerTest, StopWhileTheBindIsPendingLeavesNothingListening) {
  int port = testing::unusedLoopbackPort();
  ProxyManager::Options options;
  options.portOverride = port;
  makeController(options);

  // stop() comes before the bind result is back; when the result does arrive it must not leave a
  // listener or log a listening line.
  controller->start();
  bool stopped = false;
  controller->stop([&] { stopped = true; });
  ASSERT_TRUE(runUntil([&] { return stopped; }));
  drain();
  EXPECT_FALSE(controller->isRunning());
  EXPECT_EQ(countStartingWith(controller->logs(), "TLS proxy listening"), 0u);
  EXPECT_FALSE(testing::LoopbackClient(port).connected());
}

TEST_F(ProxyManagerTest, BindFailureIsReportedAndALaterStartReplacesTheProxy) {
  int port = testing::unusedLoopbackPort();
  PortBlocker blocker(port);
  ASSERT_TRUE(blocker.listening);
  ProxyManager::Options options;
  options.portOverride = port;
  makeController(options);

  controller->start();
  // Waits for the start result rather than for isRunning, because a failed bind never sets it.
  ASSERT_TRUE(runUntil([&] { return !startResults.empty(); }));
  EXPECT_FALSE(controller->isRunning());
  EXPECT_EQ(controller->errorMessage(), kPortInUse);
  ASSERT_FALSE(controller->logs().empty());
  // The failure line holds the friendly text, not the system's wording, and is flagged as blocked.
  EXPECT_EQ(controller->logs().front().message, std::string("Proxy failed: ") + kPortInUse);
  EXPECT_TRUE(controller->logs().front().blocked);
  EXPECT_FALSE(startResults[0].first);
  // The start result keeps the raw description, so the system's wording survives there.
  EXPECT_THAT(startResults[0].second, HasSubstr("Address already in use"));

  blocker.release();
  controller->start();
  // The new start() clears the old error before the queue runs.
  EXPECT_EQ(controller->errorMessage(), std::nullopt);
  ASSERT_TRUE(runUntil([&] { return controller->isRunning(); }));
  EXPECT_TRUE(testing::LoopbackClient(port).connected());
}

// By these cases, a description that mentions bind or "Address already in use" maps to kPortInUse,
// even when it also says "Permission denied". "Permission denied" elsewhere, as from listen, maps
// to the admin-privileges text. Anything else comes back unchanged.
TEST(ProxyManagerFriendlyErrorTest, BindIsTestedBeforePermission) {
  const std::string permission = "Permission denied. Ports below 1024 require admin privileges.";
  struct Case {
    std::string description;
    std::string text;
  } cases[] = {
      {"bind 127.0.0.1:8484: Address already in use (errno 98)", kPortInUse},
      {"Address already in use", kPortInUse},
      {"bind 127.0.0.1:80: Permission denied (errno 13)", kPortInUse},
      {"Permission denied", permission},
      {"listen: Permission denied", permission},
      {"Too many open files", "Too many open files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyManager::friendlyError(c.description), c.text) << c.description;
  }
}

// The result refers into `routes`, so callers keep the vector in a local first. A kind that is not
// listed yields a static default RouteState, so callers can read its fields without a check.
const RouteState& route(const std::vector<RouteState>& routes, RouteKind kind) {
  static const RouteState none;
  for (const RouteState& r : routes) {
    if (r.kind == kind) {
      return r;
    }
  }
  return none;
}

TEST_F(ProxyManagerTest, SetupBringsUpTheServiceOrElseTheDesktopAutoProxy) {
  installCA();
  // Setup logs this hint at the end in every case, so waiting for it means setup has finished.
  const std::string hint = std::string("CLI: ") + kShellRouteHint;
  struct Case {
    bool activation;
    bool enable;
    ProtectionSummary::Level level;
  } cases[] = {
      {true, true, ProtectionSummary::Level::fullyRouted},
      // The service did not come up: the desktop auto-proxy is the fallback.
      {true, false, ProtectionSummary::Level::partlyRouted},
      {false, false, ProtectionSummary::Level::partlyRouted},
  };
  // Each case makes its own controller on a fresh port and discards it at the end, so no route or
  // log line carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "activation " << c.activation << ", enable " << c.enable);
    extension->activationSucceeds = c.activation;
    extension->enableSucceeds = c.enable;
    ProxyManager::Options options;
    options.portOverride = testing::unusedLoopbackPort();
    makeController(options);
    controller->initializeStorage();
    ASSERT_TRUE(controller->caInstalled());

    controller->setup();
    ASSERT_TRUE(runUntil([&] { return controller->isRunning(); }));
    // isRunning alone comes before the routes settle; the hint marks the end of setup.
    ASSERT_TRUE(runUntil([&] { return hasMessage(controller->logs(), hint); }));
    drain();
    EXPECT_EQ(controller->extensionActive(), c.enable);
    EXPECT_EQ(controller->errorMessage(), std::nullopt);
    EXPECT_EQ(controller->protection().level, c.level);
    // Both levels count as protected; only "not routed" does not.
    EXPECT_TRUE(controller->protection().isProtected);
    std::vector<RouteState> routes = controller->routes();
    const RouteState& service = route(routes, RouteKind::transparentService);
    const RouteState& desktop = route(routes, RouteKind::desktopAutoProxy);
    // Exactly one route is up: the service when enabling it worked, and otherwise the desktop
    // auto-proxy.
    EXPECT_EQ(service.up, c.enable);
    EXPECT_EQ(desktop.up, !c.enable);
    // Setup reports protection once, whichever route ended up carrying the traffic.
    EXPECT_EQ(countStartingWith(controller->logs(), "You're Protected — "), 1u);
    if (c.enable) {
      EXPECT_TRUE(hasMessage(controller->logs(),
                             "Transparent service active — all AI traffic intercepted"));
      // The service steers the same hosts: no auto-proxy on top.
      EXPECT_EQ(desktop.reason, "off while the transparent service steers the same hosts");
      EXPECT_EQ(tools.gnome("mode"), "'none'");
    } else {
      // The route's reason is the extension's error with its "Failed to enable proxy: " prefix
      // removed.
      EXPECT_EQ(service.reason, "the test says no");
      EXPECT_TRUE(
          hasMessage(controller->logs(), "Route down: transparent service — the test says no"));
      EXPECT_TRUE(hasMessage(controller->logs(), "System proxy PAC configured as fallback"));
      EXPECT_EQ(tools.gnome("mode"), "'auto'");
      // gsettings holds the URL as a quoted string; it is the same PAC URL the proxy serves for
      // the current port.
      EXPECT_EQ(tools.gnome("autoconfig-url"),
                "'" +
                    SystemProxy::pacUrl(controller->port(),
                                        SystemProxy::pacFileContent(controller->port())) +
                    "'");
    }
    // The routes file exists while routes are up; discardController must remove it.
    EXPECT_TRUE(std::filesystem::exists(home.appDataDirectory() / ProxyManager::kRoutesFileName));

    discardController();
    EXPECT_EQ(tools.gnome("mode"), "'none'");  // stop() switched the auto-proxy off
    EXPECT_FALSE(extension->proxyEnabled());
    EXPECT_FALSE(std::filesystem::exists(home.appDataDirectory() / ProxyManager::kRoutesFileName));
    // Clears the calls recorded by the fake tools before the next case.
    tools.clearCalls();
  }
}

TEST_F(ProxyManagerTest, EveryStartBringsTheRoutesBackAndEveryStopTakesThemDown) {
  // With the service, then without it (the auto-proxy), three starts each.
  for (bool withService : {true, false}) {
    SCOPED_TRACE(withService ? "service" : "no service");
    // With enabling failing, each start falls back to the auto-proxy, so the same loop checks both
    // paths.
    extension->enableSucceeds = withService;
    ProxyManager::Options options;
    options.portOverride = testing::unusedLoopbackPort();
    makeController(options);
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE(::testing::Message() << "start " << run);
      int enablesBefore = extension->enableCalls;
      controller->start();
      ASSERT_TRUE(runUntil([&] {
        return controller->protection().level != ProtectionSummary::Level::stopped &&
               controller->protection().isProtected;
      }));
      // Each start asks the service again, even in the run where it always fails.
      EXPECT_GT(extension->enableCalls, enablesBefore);
      EXPECT_EQ(extension->proxyEnabled(), withService);
      EXPECT_EQ(tools.gnome("mode"), withService ? "'none'" : "'auto'");

      int disablesBefore = extension->disableCalls;
      bool stopped = false;
      controller->stop([&] { stopped = true; });
      ASSERT_TRUE(runUntil([&] { return stopped; }));
      drain();
      // Each stop disables the service exactly once, even in the run where it never came up.
      EXPECT_EQ(extension->disableCalls, disablesBefore + 1);
      EXPECT_FALSE(extension->proxyEnabled());
      EXPECT_EQ(tools.gnome("mode"), "'none'");
      for (const RouteState& r : controller->routes()) {
        EXPECT_FALSE(r.up) << routeName(r.kind);
      }
      // After every stop, every route is down and the summary returns to stopped.
      EXPECT_EQ(controller->protection().level, ProtectionSummary::Level::stopped);
    }
    discardController();
  }
}

TEST_F(ProxyManagerTest, NoRouteUpIsNotProtectedAndSaysWhy) {
  // No desktop proxy settings and no service.
  FakeDesktopTools none{home.root() / "no-desktop", /*gnome=*/false, /*kde=*/false};
  // This override, holding neither gnome nor kde tools, is local to the test body, so it applies
  // only to the controller made here.
  DesktopProxyTools paths;
  paths.gsettingsPath = none.gsettingsPath();
  paths.kdeConfigTools = none.kdeConfigTools();
  SystemProxy::ScopedToolsOverride noDesktop(paths);
  extension->enableSucceeds = false;
  // The extension's error carries the prefix that the route's reason, checked below, no longer
  // has.
  extension->failureMessage =
      std::string("Failed to enable proxy: ") + UnavailableExtensionManager::kUnavailableMessage;
  ProxyManager::Options options;
  options.portOverride = testing::unusedLoopbackPort();
  makeController(options);
  controller->start();
  ASSERT_TRUE(
      runUntil([&] { return countStartingWith(controller->logs(), "Not Routed — ") == 1; }));
  ProtectionSummary summary = controller->protection();
  EXPECT_EQ(summary.level, ProtectionSummary::Level::notRouted);
  EXPECT_FALSE(summary.isProtected);
  // The not-routed detail names both ways to get routed: installing the service and routing the
  // shell.
  EXPECT_THAT(summary.detail, HasSubstr(kServiceInstallCommand));
  EXPECT_THAT(summary.detail, HasSubstr(kShellRouteCommand));
  std::vector<RouteState> routes = controller->routes();
  EXPECT_EQ(route(routes, RouteKind::transparentService).reason,
            UnavailableExtensionManager::kUnavailableMessage);
  EXPECT_THAT(route(routes, RouteKind::desktopAutoProxy).reason,
              HasSubstr("no desktop proxy settings found"));
  // Each route failure and the final "Not Routed" line are in the list, flagged as blocked.
  for (const char* line : {"Route down: transparent service — ",
                           "Route down: desktop auto-proxy — ", "Not Routed — "}) {
    auto entry = std::find_if(controller->logs().begin(), controller->logs().end(),
                              [&](const LogEntry& e) { return e.message.rfind(line, 0) == 0; });
    ASSERT_NE(entry, controller->logs().end()) << line;
    EXPECT_TRUE(entry->blocked) << line;
  }
  // `kestrune status` reads the same from the routes file.
  std::optional<std::string> file =
      readFile(home.appDataDirectory() / ProxyManager::kRoutesFileName);
  ASSERT_TRUE(file);
  nlohmann::json state = nlohmann::json::parse(*file);
  // The routes file names this process as the owner; its second route entry is the desktop
  // auto-proxy, still down.
  EXPECT_EQ(state["pid"], ::getpid());
  EXPECT_EQ(state["routes"][1]["route"], "desktop auto-proxy");
  EXPECT_EQ(state["routes"][1]["up"], false);
}

TEST_F(ProxyManagerTest, AServiceThatLostItsConfigurationIsStartedAgain) {
  ProxyManager::Options options;
  options.portOverride = testing::unusedLoopbackPort();
  // A 20 ms check interval lets the test see the controller notice a change in the service's
  // status within a few queue runs.
  options.routeCheckInterval = 20ms;
  makeController(options);
  controller->start();
  ASSERT_TRUE(runUntil([&] { return controller->extensionActive(); }));
  int enables = extension->enableCalls;

  // The service restarted: its configuration is back to disconnected.
  extension->statusEnabled = false;
  ASSERT_TRUE(runUntil([&] { return extension->enableCalls > enables; }));
  // Done once the controller has enabled it again and the fake's status is back to enabled.
  ASSERT_TRUE(runUntil([&] { return controller->extensionActive() && extension->statusEnabled; }));
  EXPECT_TRUE(hasMessage(controller->logs(),
                         "Route down: transparent service — its configuration stopped; starting "
                         "it again"));
  EXPECT_TRUE(route(controller->routes(), RouteKind::transparentService).up);

  // A service that cannot start it again leaves the auto-proxy in its place.
  extension->enableSucceeds = false;
  extension->statusEnabled = false;
  ASSERT_TRUE(runUntil([&] { return tools.gnome("mode") == "'auto'"; }));
  drain();
  EXPECT_FALSE(route(controller->routes(), RouteKind::transparentService).up);
  EXPECT_TRUE(route(controller->routes(), RouteKind::desktopAutoProxy).up);
  // One route still carries the traffic, so protection drops only to partly routed.
  EXPECT_EQ(controller->protection().level, ProtectionSummary::Level::partlyRouted);

  // And once it can again, the service takes over and the auto-proxy goes.
  extension->enableSucceeds = true;
  ASSERT_TRUE(runUntil([&] { return controller->extensionActive(); }));
  ASSERT_TRUE(runUntil([&] { return tools.gnome("mode") == "'none'"; }));
}

TEST_F(ProxyManagerTest, RoutesLeftByARunThatDiedAreTakenDownAtTheNextLaunch) {
  // A run that was killed: its auto-proxy is on and its routes file names a dead process.
  ASSERT_TRUE(SystemProxy::enable(testing::unusedLoopbackPort()));
  ASSERT_EQ(tools.gnome("mode"), "'auto'");
  // The child exits at once and waitpid reaps it, so its pid names a process that is gone, as a
  // killed earlier run would leave.
  pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::filesystem::create_directories(home.appDataDirectory());
  testing::writeTextFile(
      home.appDataDirectory() / ProxyManager::kRoutesFileName,
      nlohmann::json{{"pid", child}, {"routes", nlohmann::json::array()}}.dump());

  // Launch at login is off, so initializeStorage only cleans up and starts nothing.
  makeController();
  controller->initializeStorage();  // the app's launch, with launch at login off
  drain();
  EXPECT_FALSE(controller->isRunning());
  EXPECT_EQ(tools.gnome("mode"), "'none'");
  // The one disable call comes from taking down the dead run's service route; no stop has happened
  // yet.
  EXPECT_EQ(extension->disableCalls, 1);
  EXPECT_TRUE(hasMessage(controller->logs(),
                         "Taking down the routes of a Kestrune run that ended without stopping"));
  EXPECT_FALSE(std::filesystem::exists(home.appDataDirectory() / ProxyManager::kRoutesFileName));

  // A live owner's routes are left alone.
  discardController();
  // Second part: the auto-proxy is on again, and the routes file names the parent process, which
  // is alive.
  ASSERT_TRUE(SystemProxy::enable(testing::unusedLoopbackPort()));
  testing::writeTextFile(home.appDataDirectory() / ProxyManager::kRoutesFileName,
                         nlohmann::json{{"pid", ::getppid()}}.dump());
  makeController();
  controller->initializeStorage();
  drain();
  EXPECT_EQ(tools.gnome("mode"), "'auto'");
}

TEST_F(ProxyManagerTest, SetupInstallsAMissingCaOrStopsWhenItIsRefused) {
  // Refused: nothing is started.
  CertificateAuthority::Dependencies refusing{
      std::make_shared<NoSecretStore>(), std::make_shared<RefusingTrustStore>(), runProcess, {}};
  // A CA built from the refusing dependencies replaces the one the controller would use by
  // default.
  makeController({}, std::make_shared<CertificateAuthority>(refusing));
  controller->setup();
  // The cause, not a cancellation nobody made.
  EXPECT_EQ(controller->errorMessage(),
            "CA installation failed: the certificate could not be trusted (the trust store "
            "refused it).");
  EXPECT_FALSE(controller->caInstalled());
  // The failure is the only line logged, and it is flagged as blocked.
  ASSERT_EQ(controller->logs().size(), 1u);
  EXPECT_TRUE(controller->logs().front().blocked);
  EXPECT_FALSE(std::filesystem::exists(CertificateAuthority::caCertPath()));
  drain();
  EXPECT_FALSE(controller->isRunning());
  // The extension is never asked to install when the CA failed.
  EXPECT_EQ(extension->installCalls, 0);
  discardController();
  // Clears what the failed run left in app data, so the second half starts with no CA.
  std::filesystem::remove_all(home.appDataDirectory());

  // Installed: logged first, then the proxy starts.
  ProxyManager::Options options;
  options.portOverride = testing::unusedLoopbackPort();
  // Activation fails, yet the proxy still starts: the service failing does not stop setup.
  extension->activationSucceeds = false;
  makeController(options);
  controller->setup();
  EXPECT_TRUE(controller->caInstalled());
  // The back of the list is the oldest line, so installing the CA was logged before anything else.
  EXPECT_EQ(controller->logs().back().message, "CA certificate installed and trusted");
  EXPECT_FALSE(controller->logs().back().blocked);
  ASSERT_TRUE(runUntil([&] { return controller->isRunning(); }));
  EXPECT_EQ(extension->installCalls, 1);
}

TEST_F(ProxyManagerTest, UninstallLeavesEverythingOff) {
  // Both the setting and the autostart entry start as on, so the checks at the end show uninstall
  // cleared both.
  ASSERT_TRUE(UserDefaults().set(settings::kLaunchAtLogin, true));
  ASSERT_TRUE(ProxyManager::setLaunchAtLogin(true));
  ProxyManager::Options options;
  options.portOverride = testing::unusedLoopbackPort();
  makeController(options);
  controller->initializeStorage();
  controller->setup();
  ASSERT_TRUE(runUntil([&] {
    return controller->isRunning() &&
           hasMessage(controller->logs(), std::string("CLI: ") + kShellRouteHint);
  }));
  ASSERT_TRUE(controller->extensionActive());
  ASSERT_TRUE(std::filesystem::exists(CertificateAuthority::caCertPath()));

  // Uninstall stops the proxy, removes the extension and the CA, and turns the auto-proxy and
  // launch at login off.
  controller->uninstall();
  drain();
  EXPECT_FALSE(controller->isRunning());
  EXPECT_FALSE(controller->caInstalled());
  EXPECT_FALSE(controller->extensionActive());
  ASSERT_GE(controller->logs().size(), 2u);
  // The newest line is the uninstall line; the stop line sits just below it, so it was logged
  // before.
  EXPECT_EQ(controller->logs()[0].message, "Kestrune fully uninstalled");
  EXPECT_EQ(controller->logs()[1].message, "Proxy stopped");
  EXPECT_EQ(extension->removeCalls, 1);
  EXPECT_FALSE(controller->ca()->isInstalled());
  EXPECT_FALSE(std::filesystem::exists(CertificateAuthority::caCertPath()));
  EXPECT_EQ(tools.gnome("mode"), "'none'");
  // Nothing is left to start at login.
  EXPECT_EQ(UserDefaults().boolean(settings::kLaunchAtLogin), false);
  EXPECT_FALSE(std::filesystem::exists(autostartEntryPath()));
}

TEST_F(ProxyManagerTest, InitializeStorageStartsOnlyWithLaunchAtLoginAndACa) {
  UserDefaults defaults;
  ASSERT_TRUE(defaults.set(settings::kLaunchAtLogin, true));
  // The fake reports the service as enabled, so initializeStorage can copy that status even
  // without a CA.
  extension->statusEnabled = true;
  ProxyManager::Options options;
  options.portOverride = testing::unusedLoopbackPort();

  // No CA: the store opens, nothing starts.
  makeController(options);
  // Without a CA the database is still created, but nothing starts.
  controller->initializeStorage();
  EXPECT_FALSE(controller->caInstalled());
  drain();
  EXPECT_FALSE(controller->isRunning());
  EXPECT_TRUE(controller->extensionActive());  // copied from the extension's status
  EXPECT_TRUE(std::filesystem::exists(home.appDataDirectory() / "kestrune.sqlite"));
  discardController();

  installCA();
  makeController(options);
  controller->initializeStorage();
  EXPECT_TRUE(controller->caInstalled());
  ASSERT_TRUE(runUntil([&] { return controller->isRunning(); }));
  // The second call finds the store already open and does nothing, so there is still a single
  // listening line.
  controller->initializeStorage();  // the store is open: nothing happens
  drain();
  EXPECT_EQ(countStartingWith(controller->logs(), "TLS proxy listening"), 1u);

  // With launch at login off, the CA alone starts nothing.
  discardController();
  // Launch at login off: a CA alone is not enough to start.
  ASSERT_TRUE(defaults.set(settings::kLaunchAtLogin, false));
  makeController(options);
  controller->initializeStorage();
  drain();
  EXPECT_FALSE(controller->isRunning());
}

TEST_F(ProxyManagerTest, CallbacksDoNothingOnceTheControllerIsGone) {
  ProxyManager::Options options;
  options.portOverride = testing::unusedLoopbackPort();
  makeController(options);
  // The bind result and the extension's completions arrive only after the controller is gone; they
  // must not touch it.
  controller->start();  // the bind result arrives after the controller is gone
  controller->setup();  // so do the extension's completions
  std::weak_ptr<ProxyManager> weak = controller;
  controller.reset();
  // expired() shows no started task holds a strong reference that keeps the controller alive.
  EXPECT_TRUE(weak.expired());
  // Every thread and task the controller started lets go of the main queue in the end.
  EXPECT_TRUE(runUntil([&] { return mainQueue.use_count() == 2; }));
  drain();
  // The listener bound by the first start() is not left open.
  EXPECT_FALSE(testing::LoopbackClient(*options.portOverride).connected());
}

}  // namespace
}  // namespace kestrune
