#ifndef KESTRUNE_APP_MENU_BAR_VIEW_H_
#define KESTRUNE_APP_MENU_BAR_VIEW_H_

#include <QColor>
#include <QString>
#include <QWidget>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/app_controller.h"
#include "app/auto_updater.h"

class QLabel;
class QToolButton;

namespace kestrune {

class BannerButton;
class ElidedLabel;
class StatBadge;
class StatusDot;

// The tray panel: state, last error, counters, the latest block (which exports the
// activity list to "kestrune.log" and opens it), the protection control, updates,
// settings and quit. It keeps no state of its own and redraws whenever the controller or
// the updater changes. GUI thread only.
class MenuBarView : public QWidget {
 public:
  static constexpr int kWidth = 280;

  struct Actions {
    std::function<void()> openSettings;  // bring the settings window forward
    std::function<void()> quit;          // end the application (after the stop)
    // Default: scan_log_export::openWithDesktop.
    std::function<void(const std::filesystem::path&)> openFile;
  };

  MenuBarView(AppController& controller, AutoUpdater& updater, Actions actions,
              QWidget* parent = nullptr);

  // "Error", "Active" (the transparent service routes every program), "Partly Routed" (the
  // desktop auto-proxy only), "Not Routed" (running, no route up), "Stopped" or "Not
  // Configured", and its colour: green only while a route is up.
  static QString statusText(const AppController& controller);
  static QColor statusColor(const AppController& controller);
  // One line per route (up, or down with its reason) and, unless every program is covered,
  // the next step; empty without route information.
  static QString routesText(const AppController& controller);

  // The newest entry that is blocked and whose message contains "Blocked".
  static std::optional<LogEntry> latestBlock(const std::deque<LogEntry>& logs);

  // Writes the scan-log export and opens it.
  void openLogFile();

  // Redraws from the controller and the updater.
  void refresh();

  QSize sizeHint() const override;

 private:
  AppController& controller;
  AutoUpdater& updater;
  Actions actions;

  StatusDot* statusDot;
  QLabel* statusLabel;
  QWidget* errorBanner;
  QLabel* errorText;
  QWidget* runningSection;
  QLabel* routesLabel;
  StatBadge* scannedBadge;
  StatBadge* blockedBadge;
  BannerButton* latestBlockBanner;
  ElidedLabel* latestBlockText;
  QToolButton* enableButton;
  QToolButton* stopButton;
  QToolButton* resetButton;
  QToolButton* startButton;
  QToolButton* updatesButton;
  QToolButton* settingsButton;
  QToolButton* quitButton;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_MENU_BAR_VIEW_H_
