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

// trayer, a standalone system tray docked at the top (or bottom) right of the screen.
class Tray {
 public:
  explicit Tray(const std::string& edge = "top", const std::string& tint = "0xdddddd")
      : process("/usr/bin/trayer", {"--edge", edge, "--align", "right", "--widthtype", "request",
                                    "--height", "24", "--SetDockType", "true", "--transparent",
                                    "false", "--tint", tint, "--expand", "true"}) {}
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

TEST_F(KestruneAppTest, PanelAboveABottomTrayStaysOnTheScreenWhenItGrows) {
  Tray tray("bottom", "0x2e3436");
  ASSERT_TRUE(tray.waitUntilAvailable());
  completeOnboarding();
  FakeController controller;
  KestruneApp app(controller, noFeed, [this] { ++quits; });
  app.launch();
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.tray()->geometry().y() > 600; }, 10000));
  QRect icon = app.tray()->geometry();
  QRect available = QGuiApplication::screenAt(icon.center())->availableGeometry();

  app.togglePanel();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.panel()));
  QRect small = app.panel()->frameGeometry();
  EXPECT_LE(small.bottom(), icon.top());  // above the icon of a bottom panel
  EXPECT_TRUE(available.contains(small)) << small.y() << "+" << small.height();

  // Protection starts with a block on record while the panel is open: it grows upwards.
  controller.installed = controller.running = true;
  controller.statsValue.requestsScanned = 3;
  controller.statsValue.injectionsBlocked = 1;
  controller.entries = {testing::logLine("Blocked 1 injection(s) → api.openai.com: x", true)};
  controller.error = "Port is already in use. Change the port in Settings or close the other app.";
  controller.publish();
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.panel()->height() > small.height() + 40; }, 5000));
  QTest::qWait(100);
  QRect grown = app.panel()->frameGeometry();
  EXPECT_TRUE(available.contains(grown)) << grown.y() << "+" << grown.height();
  EXPECT_LE(grown.bottom(), icon.top());
  screenshot("desktop-panel-above-bottom-tray");
}

TEST_F(KestruneAppTest, WithoutATrayClosingTheWindowQuitsOnlyWhileProtectionIsStopped) {
  ASSERT_TRUE(QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
  completeOnboarding();
  FakeController controller;
  KestruneApp app(controller, noFeed, [this] { ++quits; });
  app.launch();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.panel()));

  // Running: the app stays, and showPanel() (a second launch's request) brings it back.
  controller.installed = controller.running = true;
  controller.publish();
  app.panel()->close();
  EXPECT_FALSE(app.panel()->isVisible());
  EXPECT_EQ(quits, 0);
  app.showPanel();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.panel()));

  // Stopped: closing the window ends the app (protection is stopped first).
  controller.running = false;
  controller.publish();
  app.panel()->close();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(controller.stopCalls, 1);
}

// The environment of a kestrune-app child: its own runtime directory (where the
// single-instance socket lives) and no session bus.
std::vector<std::string> programEnvironment(const TempHome& home) {
  std::filesystem::path runtime = home.root() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  return {"QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
          "XDG_RUNTIME_DIR=" + runtime.string()};
}

TEST_F(KestruneAppTest, SecondLaunchBringsTheRunningPanelForwardAndEnds) {
  completeOnboarding();
  BackgroundProcess first(testing::builtExecutable("kestrune-app"), {}, programEnvironment(home));
  // The first start in a fresh home compiles the pattern prefilters (slow under sanitizers).
  ASSERT_TRUE(first.waitForLine("[kestrune-app] No system tray", std::chrono::seconds(150)));

  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    BackgroundProcess second(testing::builtExecutable("kestrune-app"), {},
                             programEnvironment(home));
    EXPECT_TRUE(second.waitForLine("Kestrune is already running", std::chrono::seconds(60)));
    EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0) << second.errorOutput();
    EXPECT_TRUE(first.waitForLine("[kestrune-app] Another launch asked for the panel",
                                  std::chrono::seconds(30)));
  }

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(std::chrono::seconds(60)), 0) << first.errorOutput();

  // A socket left behind (here: by a process killed outright) does not stop the next app.
  BackgroundProcess killed(testing::builtExecutable("kestrune-app"), {}, programEnvironment(home));
  ASSERT_TRUE(killed.waitForLine("[kestrune-app] No system tray", std::chrono::seconds(60)));
  killed.signal(SIGKILL);
  killed.wait(std::chrono::seconds(30));
  BackgroundProcess next(testing::builtExecutable("kestrune-app"), {}, programEnvironment(home));
  EXPECT_TRUE(next.waitForLine("[kestrune-app] No system tray", std::chrono::seconds(60)));
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(std::chrono::seconds(60)), 0) << next.errorOutput();
}

TEST_F(KestruneAppTest, ProgramShowsItsTrayIconAndEndsCleanlyOnSigterm) {
  Tray tray;
  ASSERT_TRUE(tray.waitUntilAvailable());
  completeOnboarding();
  BackgroundProcess app(testing::builtExecutable("kestrune-app"), {}, programEnvironment(home));
  ASSERT_TRUE(app.started());
  EXPECT_TRUE(app.waitForLine("[kestrune-app] Tray icon: shield.slash", std::chrono::seconds(60)));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0) << app.errorOutput();
}

TEST_F(KestruneAppTest, ProgramWithoutATrayOpensThePanelAsAWindowAndEndsCleanlyOnCtrlC) {
  completeOnboarding();
  BackgroundProcess app(testing::builtExecutable("kestrune-app"), {}, programEnvironment(home));
  EXPECT_TRUE(app.waitForLine("[kestrune-app] No system tray: the panel opens as a window",
                              std::chrono::seconds(60)));
  app.signal(SIGINT);
  EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0) << app.errorOutput();
}

}  // namespace
}  // namespace kestrune
