// The app with a keyring that never answers (a stand-in Secret Service on a private session
// bus that takes every call and replies to none), on an Xvfb display with a tray: the UI
// keeps processing events while the keyring is asked, the panel holds no keyboard or pointer
// grab while set-up runs, and the keyring's refusal is remembered so the next launch does
// not ask again.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "app/app_controller.h"
#include "app/kestrune_app.h"
#include "app/menu_bar_view.h"
#include "app/qt_main_queue.h"
#include "controller/proxy_manager.h"
#include "platform/file_util.h"
#include "platform/user_defaults.h"
#include "support/background_process.h"
#include "support/temp_home.h"
#include "system/extension_manager.h"
#include "trust/certificate_authority.h"
#include "trust/secret_store.h"
#include "trust/trust_store.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::ScopedEnv;
using testing::TempHome;

// Takes every call to the Secret Service's objects and answers none, like a keyring daemon
// stuck on a prompt nobody sees.
class SilentSecretService : public QDBusVirtualObject {
 public:
  int calls = 0;
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
    ++calls;
    return true;  // handled: no reply is ever sent
  }
};

// Whether some X client holds the pointer or keyboard grab: a connection of our own tries
// to take both (letting go at once) and reports what the server said.
bool someClientHoldsAGrab() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    ADD_FAILURE() << "cannot reach the X display";
    return false;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  xcb_grab_pointer_reply_t* pointer = xcb_grab_pointer_reply(
      connection,
      xcb_grab_pointer(connection, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                       XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  xcb_grab_keyboard_reply_t* keyboard =
      xcb_grab_keyboard_reply(connection,
                              xcb_grab_keyboard(connection, 0, root, XCB_CURRENT_TIME,
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                              nullptr);
  bool held = (pointer && pointer->status == XCB_GRAB_STATUS_ALREADY_GRABBED) ||
              (keyboard && keyboard->status == XCB_GRAB_STATUS_ALREADY_GRABBED);
  xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
  xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
  xcb_flush(connection);
  free(pointer);
  free(keyboard);
  xcb_disconnect(connection);
  return held;
}

// True when the event loop runs a task posted now before `stillWaiting` turns false: the UI
// thread is not blocked by whatever keeps it true.
bool eventLoopRunsWhile(const std::function<bool()>& stillWaiting) {
  bool ran = false;
  bool waitingWhenRun = false;
  QTimer::singleShot(0, [&] {
    ran = true;
    waitingWhenRun = stillWaiting();
  });
  return QTest::qWaitFor([&] { return ran; }, 10000) && waitingWhenRun;
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A private session bus with the stand-in keyring on it.
    bus = std::make_unique<BackgroundProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--print-address=1"});
    std::optional<std::string> address = bus->readLine(30s);
    ASSERT_TRUE(address && !address->empty()) << "dbus-daemon did not start";
    busEnv = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", *address);
    QDBusConnection connection =
        QDBusConnection::connectToBus(QString::fromStdString(*address), "keyring-stand-in");
    ASSERT_TRUE(connection.isConnected());
    ASSERT_TRUE(connection.registerService("org.freedesktop.secrets"));
    ASSERT_TRUE(connection.registerVirtualObject("/org/freedesktop/secrets", &keyring,
                                                 QDBusConnection::SubPath));
    UserDefaults().set(settings::kHasCompletedOnboarding, true);
  }

  void TearDown() override { QDBusConnection::disconnectFromBus("keyring-stand-in"); }

  // The app's controller as the program makes it, but with the real keyring bounded to a
  // few seconds so that the test does not wait for the production bound.
  std::shared_ptr<ProxyManager> makeManager() {
    CertificateAuthority::Dependencies deps{
        std::make_shared<LibsecretStore>(3s), std::make_shared<NssTrustStore>(), runProcess, {}};
    ProxyManager::Dependencies dependencies;
    dependencies.ca =
        std::make_shared<CertificateAuthority>(deps, CertificateAuthority::LoadMode::later);
    dependencies.extensionManager = std::make_shared<UnavailableExtensionManager>(mainQueue);
    ProxyManager::Options options;
    options.portOverride = 0;
    options.manageSystemProxy = false;
    options.registerCleanupHandlers = false;
    options.preissueLeaves = false;
    options.trustWorkInBackground = true;
    return ProxyManager::create(mainQueue, std::move(dependencies), options);
  }

  TempHome home;
  std::unique_ptr<BackgroundProcess> bus;
  std::unique_ptr<ScopedEnv> busEnv;
  SilentSecretService keyring;
  std::shared_ptr<QtMainQueue> mainQueue = std::make_shared<QtMainQueue>();
  AutoUpdater noFeed{{}};
};

QToolButton* buttonNamed(QWidget* parent, const QString& text) {
  for (QToolButton* button : parent->findChildren<QToolButton*>()) {
    if (button->text() == text) {
      return button;
    }
  }
  return nullptr;
}

TEST_F(KeyringTest, SilentKeyringNeverBlocksTheUiOrGrabsAndItsRefusalIsRemembered) {
  BackgroundProcess trayer(
      "/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                          "24", "--SetDockType", "true", "--transparent", "false", "--tint",
                          "0x2e3436", "--expand", "true"});
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000));
  {
    auto manager = makeManager();
    ProxyManagerController controller(manager);
    KestruneApp app(controller, noFeed, [] {});

    // Launch: the CA is looked up in the keyring in the background.
    app.launch();
    ASSERT_TRUE(controller.isSettingUp());
    EXPECT_TRUE(eventLoopRunsWhile([&] { return controller.isSettingUp(); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyring.calls > 0; }, 10000));
    // The panel opened meanwhile grabs nothing.
    app.togglePanel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.panel()));
    EXPECT_NE(app.panel()->windowType(), Qt::Popup);
    if (controller.isSettingUp()) {
      EXPECT_FALSE(someClientHoldsAGrab());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.isSettingUp(); }, 30000));
    EXPECT_FALSE(controller.caInstalled());
    app.panel()->hide();

    // Out of set-up the panel is a popup again, and the probe sees its grab.
    app.togglePanel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.panel()));
    EXPECT_EQ(app.panel()->windowType(), Qt::Popup);
    ASSERT_TRUE(QTest::qWaitFor([] { return someClientHoldsAGrab(); }, 5000));

    // Set-up from the panel: the keyring never answers the key's storage.
    int callsBefore = keyring.calls;
    QToolButton* enable = buttonNamed(app.panelView(), "Enable Protection");
    ASSERT_NE(enable, nullptr);
    enable->click();
    ASSERT_TRUE(controller.isSettingUp());
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.panel()->windowType() != Qt::Popup; }, 5000));
    EXPECT_TRUE(app.panel()->isVisible());
    EXPECT_FALSE(enable->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyring.calls > callsBefore; }, 20000));
    EXPECT_TRUE(eventLoopRunsWhile([&] { return controller.isSettingUp(); }));
    if (controller.isSettingUp()) {
      EXPECT_FALSE(someClientHoldsAGrab());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.isSettingUp(); }, 60000));

    // The CA is made and trusted; its key stays in the file, and the user is told why.
    EXPECT_EQ(controller.errorMessage(), std::nullopt);
    EXPECT_TRUE(controller.caInstalled());
    EXPECT_TRUE(std::filesystem::exists(CertificateAuthority::caKeyPath()));
    std::optional<std::string> note = controller.keyStorageNote();
    ASSERT_TRUE(note);
    EXPECT_NE(note->find("did not answer"), std::string::npos) << *note;
    EXPECT_NE(note->find(CertificateAuthority::caKeyPath().string()), std::string::npos);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.isRunning(); }, 20000));
    bool stopped = false;
    controller.stop([&] { stopped = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 20000));
  }

  // The next launch takes the key from the file without asking the keyring again.
  int callsBefore = keyring.calls;
  auto manager = makeManager();
  ProxyManagerController controller(manager);
  KestruneApp app(controller, noFeed, [] {});
  app.launch();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.isSettingUp(); }, 30000));
  EXPECT_TRUE(controller.caInstalled());
  EXPECT_TRUE(controller.keyStorageNote().has_value());
  QTest::qWait(200);
  EXPECT_EQ(keyring.calls, callsBefore);
}

}  // namespace
}  // namespace kestrune
