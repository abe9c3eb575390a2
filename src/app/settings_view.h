#ifndef KESTRUNE_APP_SETTINGS_VIEW_H_
#define KESTRUNE_APP_SETTINGS_VIEW_H_

#include <QTabWidget>

#include "app/app_controller.h"
#include "app/auto_updater.h"

namespace kestrune {

class AboutView;
class GeneralSettingsView;
class LogsView;
class ProtectionSettingsView;

// The settings window's content, 520 x 400: the General, Protection, Logs and About tabs.
// Esc and Ctrl+W close it. GUI thread only.
class SettingsView : public QTabWidget {
 public:
  static constexpr int kWidth = 520;
  static constexpr int kHeight = 400;

  SettingsView(AppController& controller, AutoUpdater& updater, QWidget* parent = nullptr);

  GeneralSettingsView* general() const { return generalTab; }
  ProtectionSettingsView* protection() const { return protectionTab; }
  LogsView* logs() const { return logsTab; }
  AboutView* about() const { return aboutTab; }

 private:
  GeneralSettingsView* generalTab;
  ProtectionSettingsView* protectionTab;
  LogsView* logsTab;
  AboutView* aboutTab;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_SETTINGS_VIEW_H_
