#ifndef KESTRUNE_APP_KESTRUNE_APP_H_
#define KESTRUNE_APP_KESTRUNE_APP_H_

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "app/app_controller.h"
#include "app/auto_updater.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace kestrune {

class MenuBarView;
class OnboardingView;
class SettingsView;

// The application shell: the tray icon ("shield.checkered" while protection runs,
// "shield.slash" otherwise), the panel it opens, the settings window, onboarding and the
// update result dialog, all over the one controller and updater it is given. Under a tray
// the panel is a popup, but never while set-up runs (see refresh()). Without a system tray
// the panel is an ordinary window shown at launch; closing it quits unless protection is
// running. The open panel stays inside the screen's available area as its size changes.
// GUI thread only.
class KestruneApp : public QObject {
 public:
  // `quit` ends the application once protection has stopped (default: QCoreApplication::quit).
  KestruneApp(AppController& controller, AutoUpdater& updater, std::function<void()> quit = nullptr,
              QObject* parent = nullptr);
  ~KestruneApp() override;

  // What launch shows: the tray icon (or the panel as a window), the controller's start-up
  // work, and onboarding while "hasCompletedOnboarding" is not true.
  void launch();

  // The tray icon's click: shows the panel at the icon, or hides it when shown.
  void togglePanel();
  void showPanel();
  void openSettings();
  void openOnboarding();
  // Stops protection, then quits.
  void quitApplication();

  bool hasTray() const { return trayIcon != nullptr; }
  // The symbol the tray icon shows now.
  QString traySymbol() const { return currentTraySymbol; }
  QSystemTrayIcon* tray() const { return trayIcon; }
  QWidget* panel() const { return panelWindow; }
  MenuBarView* panelView() const { return menuBarView; }
  QWidget* settingsWindow() const;
  QWidget* onboardingWindow() const;
  QMenu* trayMenu() const { return menu.get(); }

 private:
  void refresh();
  void placePanel();
  // Keeps the open panel inside the screen's available area after its size changed.
  void keepPanelOnScreen();
  // Without a tray: the panel window was closed.
  void panelClosed();
  void showUpdateResult(const UpdateCheckResult& result);

  AppController& controller;
  AutoUpdater& updater;
  std::function<void()> quit;

  QSystemTrayIcon* trayIcon = nullptr;
  std::unique_ptr<QMenu> menu;
  QAction* openAction = nullptr;
  QAction* enableAction = nullptr;
  QAction* startAction = nullptr;
  QAction* stopAction = nullptr;
  QAction* resetAction = nullptr;
  QAction* updatesAction = nullptr;
  QString currentTraySymbol;

  QWidget* panelWindow = nullptr;
  bool placingPanel = false;
  MenuBarView* menuBarView = nullptr;
  QPointer<SettingsView> settings;
  QPointer<OnboardingView> onboarding;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_KESTRUNE_APP_H_
