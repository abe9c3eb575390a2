// Notifications over D-Bus: a private dbus-daemon session bus with a fake
// org.freedesktop.Notifications service receives the controller's notifications.
#include "app/dbus_notifier.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QTest>
#include <QVariantMap>

#include "app/qt_main_queue.h"
#include "controller/proxy_manager.h"
#include "platform/user_defaults.h"
#include "support/background_process.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

// One recorded Notify call, with its fields in the order of the Notify method's arguments.
struct Received {
  QString appName;
  uint replacesId;
  QString icon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  int timeout;
};

}  // namespace

// The notification service's side of Notify, recording every call.
class FakeNotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  std::vector<Received> received;

 public slots:
  // ExportAllSlots exposes this slot as the D-Bus Notify method. Each call returns the count after
  // its push, so ids run 1, 2, 3 and so on.
  uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int timeout) {
    received.push_back({appName, replacesId, icon, summary, body, actions, hints, timeout});
    return static_cast<uint>(received.size());
  }
};

namespace {

// A private session bus for one test.
class PrivateBus {
 public:
  // Runs dbus-daemon in the foreground with its socket in the temp directory. --print-address=1
  // writes the bus address to stdout, and the constructor reads it as the first line. An empty
  // address fails SetUp.
  PrivateBus()
      : daemon("/usr/bin/dbus-daemon",
               {"--session", "--nofork", "--nopidfile", "--print-address=1",
                "--address=unix:tmpdir=" + std::filesystem::temp_directory_path().string()}) {
    address = QString::fromStdString(daemon.readLine().value_or(""));
  }
  ~PrivateBus() { daemon.signal(SIGTERM); }
  // Qt hands back an existing connection of the same name. The fake service and the app therefore
  // use the distinct names "service" and "app".
  QDBusConnection connect(const QString& name) {
    return QDBusConnection::connectToBus(address, name);
  }
  QString address;

 private:
  testing::BackgroundProcess daemon;
};

class DBusNotifierTest : public ::testing::Test {
 protected:
  // Registers the fake at the notifier's own object path and service name, so the notifier's calls
  // land on it.
  void SetUp() override {
    ASSERT_FALSE(bus.address.isEmpty());
    serviceConnection = std::make_unique<QDBusConnection>(bus.connect("service"));
    ASSERT_TRUE(serviceConnection->isConnected());
    ASSERT_TRUE(serviceConnection->registerObject(DBusNotifier::kPath, &service,
                                                  QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceConnection->registerService(DBusNotifier::kService));
  }
  // Disconnecting by name makes the next test's connectToBus open fresh connections instead of
  // reusing ones to a bus that has stopped.
  void TearDown() override {
    if (serviceConnection) {
      serviceConnection->unregisterService(DBusNotifier::kService);
      serviceConnection->unregisterObject(DBusNotifier::kPath);
      QDBusConnection::disconnectFromBus("service");
    }
    QDBusConnection::disconnectFromBus("app");
  }
  // Runs the Qt event loop for up to 10 s until at least count calls have arrived. D-Bus delivery
  // is asynchronous, so the loop must run for the slot to be called.
  bool waitForNotifications(size_t count) {
    return QTest::qWaitFor([&] { return service.received.size() >= count; }, 10000);
  }

  // Members are built in this order and destroyed in reverse. The daemon therefore stops only
  // after the service object and its connection are gone.
  testing::TempHome home;
  PrivateBus bus;
  FakeNotificationService service;
  std::unique_ptr<QDBusConnection> serviceConnection;
};

TEST_F(DBusNotifierTest, NotificationCarriesAppNameTextsAndSoundHints) {
  DBusNotifier notifier(bus.connect("app"));
  // The last field chooses the sound hints: true gives sound-name, false gives suppress-sound.
  notifier.post({"id-1", "Injection Blocked", "Blocked 1 injection → api.openai.com", true});
  notifier.post({"id-2", "Injection Blocked", "Blocked 2 injections → api.openai.com", false});
  ASSERT_TRUE(waitForNotifications(2));
  const Received& loud = service.received[0];
  EXPECT_EQ(loud.appName, "Kestrune");
  EXPECT_EQ(loud.replacesId, 0u);
  EXPECT_EQ(loud.summary, "Injection Blocked");
  EXPECT_EQ(loud.body, "Blocked 1 injection → api.openai.com");
  EXPECT_TRUE(loud.actions.isEmpty());
  EXPECT_EQ(loud.timeout, -1);
  EXPECT_EQ(loud.hints.value("desktop-entry").toString(), "kestrune");
  EXPECT_EQ(loud.hints.value("sound-name").toString(), "message-new-instant");
  EXPECT_FALSE(loud.hints.contains("suppress-sound"));
  const Received& quiet = service.received[1];
  EXPECT_EQ(quiet.hints.value("suppress-sound").toBool(), true);
  EXPECT_FALSE(quiet.hints.contains("sound-name"));
}

TEST_F(DBusNotifierTest, ControllerDetectionsReachTheServiceUnderTheUsersSettings) {
  auto mainQueue = std::make_shared<QtMainQueue>();
  ProxyManager::Dependencies dependencies;
  dependencies.notifier = std::make_shared<DBusNotifier>(bus.connect("app"));
  ProxyManager::Options options;
  options.manageSystemProxy = false;
  options.registerCleanupHandlers = false;
  auto controller = ProxyManager::create(mainQueue, dependencies, options);

  // Three matches on one record, so the body uses the plural form.
  RequestLog record{
      std::chrono::system_clock::now(), "api.openai.com", true, 3, {"a", "b"}, 120, 0, ""};
  controller->handleRequestLog(record);
  ASSERT_TRUE(waitForNotifications(1));
  EXPECT_EQ(service.received[0].summary, "Injection Blocked");
  EXPECT_EQ(service.received[0].body, "Blocked 3 injections → api.openai.com");
  EXPECT_TRUE(service.received[0].hints.contains("sound-name"));

  // quietMode keeps notifications but switches them to suppress-sound.
  UserDefaults().set("quietMode", true);
  record.matchCount = 1;
  controller->handleRequestLog(record);
  ASSERT_TRUE(waitForNotifications(2));
  EXPECT_EQ(service.received[1].body, "Blocked 1 injection → api.openai.com");
  EXPECT_EQ(service.received[1].hints.value("suppress-sound").toBool(), true);

  UserDefaults().set("showNotifications", false);
  controller->handleRequestLog(record);
  // A fixed wait, since the absence of a call cannot be waited for.
  QTest::qWait(200);
  EXPECT_EQ(service.received.size(), 2u);
  // Counters still advance with notifications off: 3 + 1 + 1 = 5 injections over three records.
  EXPECT_EQ(controller->stats().injectionsBlocked, 5);

  // The logs tab's "Clear" empties the activity list and leaves the counters.
  controller->clearLogs();
  // clearLogs empties the log list while the scan counter keeps all three records.
  EXPECT_TRUE(controller->logs().empty());
  EXPECT_EQ(controller->stats().requestsScanned, 3);
}

TEST_F(DBusNotifierTest, NoServiceOrNoBusChangesNothingElse) {
  // With the service name gone the bus rejects the call. Stats and logs must still update, as
  // checked below.
  serviceConnection->unregisterService(DBusNotifier::kService);
  auto mainQueue = std::make_shared<QtMainQueue>();
  ProxyManager::Dependencies dependencies;
  dependencies.notifier = std::make_shared<DBusNotifier>(bus.connect("app"));
  ProxyManager::Options options;
  options.manageSystemProxy = false;
  options.registerCleanupHandlers = false;
  auto controller = ProxyManager::create(mainQueue, dependencies, options);
  controller->handleRequestLog(
      {std::chrono::system_clock::now(), "api.openai.com", true, 2, {"a"}, 10, 0, ""});
  QTest::qWait(200);
  EXPECT_TRUE(service.received.empty());
  EXPECT_EQ(controller->stats().requestsScanned, 1);
  EXPECT_EQ(controller->stats().injectionsBlocked, 2);
  ASSERT_FALSE(controller->logs().empty());
  // The log line names the matched patterns after the host, here just "a".
  EXPECT_EQ(controller->logs().front().message, "Blocked 2 injection(s) → api.openai.com: a");

  // The test passes only if posting on a connection that never connected returns without crashing.
  DBusNotifier disconnected(QDBusConnection(QStringLiteral("never-connected")));
  disconnected.post({"id", "Injection Blocked", "body", true});
}

}  // namespace
}  // namespace kestrune

#include "dbus_notifier_test.moc"
