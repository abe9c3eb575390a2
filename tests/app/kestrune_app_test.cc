// The application shell on a real X display (Xvfb): the tray icon in a standalone XEmbed
// tray (trayer) following the real controller's start and stop, the panel at the icon,
// the panel as a window when there is no tray, onboarding at launch, and the kestrune-app
// program itself.
#include "app/kestrune_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/fake_controller.h"
#include "app/menu_bar_view.h"
#include "app/qt_main_queue.h"
#include "platform/user_defaults.h"
#include "support/background_process.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::BackgroundProcess;
using testing::FakeController;
using testing::TempHome;

// Saves the whole screen when KESTRUNE_SCREENSHOT_DIR names a directory (for a person to
// look at; tests do not compare pixels).
void screenshot(const char* name) {
  const char* directory = std::getenv("KESTRUNE_SCREENSHOT_DIR");
  if (directory && QGuiApplication::primaryScreen()) {
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString(directory) + "/" + name + ".png");
  }
}

// trayer, a standalone system tray docked at the top right of the screen.
class Tray {
 public:
  Tray()
      : process("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                                    "--height", "24", "--SetDockType", "true", "--transparent",
                                    "false", "--tint", "0xdddddd", "--expand", "true"}) {}
  bool waitUntilAvailable() {
    return QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000);
  }

 private:
  BackgroundProcess process;
};

class KestruneAppTest : public ::testing::Test {
 protected:
  void completeOnboarding() { UserDefaults().set(settings::kHasCompletedOnboarding, true); }

  TempHome home;
  AutoUpdater noFeed{{}};
  int quits = 0;
};

TEST_F(KestruneAppTest, TrayIconFollowsTheRealControllerAndOpensThePanelAtTheIcon) {
  Tray tray;
  ASSERT_TRUE(tray.waitUntilAvailable());
  completeOnboarding();
  auto mainQueue = std::make_shared<QtMainQueue>();
  ProxyManager::Options options;
  options.portOverride = 0;
  options.manageSystemProxy = false;
  options.registerCleanupHandlers = false;
  auto manager = ProxyManager::create(mainQueue, {}, options);
  ProxyManagerController controller(manager);
  KestruneApp app(controller, noFeed, [this] { ++quits; });
  app.launch();
  ASSERT_TRUE(app.hasTray());
  EXPECT_TRUE(app.tray()->isVisible());
  EXPECT_EQ(app.traySymbol(), "shield.slash");
  EXPECT_EQ(app.onboardingWindow(), nullptr);
  // Embedded in the tray (docked at the top right): the icon has its place on the screen.
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.tray()->geometry().x() > 640; }, 10000));
  QRect icon = app.tray()->geometry();

  controller.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return manager->isRunning(); }, 20000));
  EXPECT_EQ(app.traySymbol(), "shield.checkered");
  // Listening, but with neither the service nor the desktop settings: not routed.
  EXPECT_EQ(app.tray()->toolTip(), "Kestrune — Not Routed");

  app.togglePanel();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.panel()));
  QRect panel = app.panel()->frameGeometry();
  EXPECT_EQ(panel.width(), MenuBarView::kWidth);
  EXPECT_LE(std::abs(panel.center().x() - icon.center().x()), MenuBarView::kWidth / 2 + 1);
  EXPECT_GE(panel.top(), icon.bottom());  // below the icon of a top panel
  EXPECT_LE(panel.top(), icon.bottom() + 16);
  EXPECT_EQ(app.panel()->windowType(), Qt::Popup);
  QTest::qWait(200);
  screenshot("desktop-panel-at-tray");
  app.togglePanel();
  EXPECT_FALSE(app.panel()->isVisible());

  // The context menu holds the panel's quick actions for the current state.
  QStringList visible;
  for (QAction* action : app.trayMenu()->actions()) {
    if (action->isVisible() && !action->isSeparator()) {
      visible << action->text();
    }
  }
  EXPECT_EQ(visible.join(", "),
            "Open Kestrune, Enable Protection, Check for Updates..., Settings..., Quit Kestrune");

  bool stopped = false;
  controller.stop([&] { stopped = true; });
  EXPECT_EQ(app.traySymbol(), "shield.slash");
  ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 20000));

  app.quitApplication();
  ASSERT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 20000));
}

TEST_F(KestruneAppTest, WithoutATrayThePanelIsAWindowAndOnboardingOpensUntilCompleted) {
  ASSERT_TRUE(QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
  FakeController controller;
  {
    KestruneApp app(controller, noFeed, [this] { ++quits; });
    app.launch();
    EXPECT_FALSE(app.hasTray());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.panel()));
    EXPECT_EQ(app.panel()->windowType(), Qt::Window);
    EXPECT_EQ(app.panel()->windowTitle(), "Kestrune");
    EXPECT_GE(controller.initializeCalls, 1);
    ASSERT_NE(app.onboardingWindow(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.onboardingWindow()));
    EXPECT_EQ(app.onboardingWindow()->windowTitle(), "Welcome to Kestrune");
    EXPECT_EQ(app.onboardingWindow()->size(), QSize(480, 380));
    QTest::qWait(200);
    screenshot("desktop-no-tray-onboarding");

    app.openSettings();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.settingsWindow()));
    EXPECT_EQ(app.settingsWindow()->size(), QSize(520, 400));
    QTest::qWait(200);
    screenshot("desktop-settings");
  }
  completeOnboarding();
  KestruneApp again(controller, noFeed);
  again.launch();
  EXPECT_EQ(again.onboardingWindow(), nullptr);
}

TEST_F(KestruneAppTest, ProgramShowsItsTrayIconAndEndsCleanlyOnSigterm) {
  Tray tray;
  ASSERT_TRUE(tray.waitUntilAvailable());
  completeOnboarding();
  BackgroundProcess app(testing::builtExecutable("kestrune-app"), {},
                        {"QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
  ASSERT_TRUE(app.started());
  EXPECT_TRUE(app.waitForLine("[kestrune-app] Tray icon: shield.slash", std::chrono::seconds(60)));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0) << app.errorOutput();
}

TEST_F(KestruneAppTest, ProgramWithoutATrayOpensThePanelAsAWindowAndEndsCleanlyOnCtrlC) {
  completeOnboarding();
  BackgroundProcess app(testing::builtExecutable("kestrune-app"), {},
                        {"QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
  EXPECT_TRUE(app.waitForLine("[kestrune-app] No system tray: the panel opens as a window",
                              std::chrono::seconds(60)));
  app.signal(SIGINT);
  EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0) << app.errorOutput();
}

}  // namespace
}  // namespace kestrune
