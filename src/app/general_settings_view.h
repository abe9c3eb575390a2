#ifndef KESTRUNE_APP_GENERAL_SETTINGS_VIEW_H_
#define KESTRUNE_APP_GENERAL_SETTINGS_VIEW_H_

#include <QFileSystemWatcher>
#include <QWidget>

#include "app/app_controller.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrune {

// The General tab: the port (digits, stored as typed), launch at login, the notification
// switches, and, while the keyring declined the CA key, why it stays in a file with a
// button that offers it to the keyring again. Every change is stored in the settings at once;
// the tab shows the stored values again whenever it is shown, the settings file changes
// or the controller changes.
// GUI thread only.
class GeneralSettingsView : public QWidget {
 public:
  explicit GeneralSettingsView(AppController& controller, QWidget* parent = nullptr);

  void refresh();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void commitPort();

  AppController& controller;
  QFileSystemWatcher watcher;  // the settings directory: values stored by someone else
  QLineEdit* portField;
  QCheckBox* launchAtLogin;
  QCheckBox* scanSystemPrompts;
  QCheckBox* showNotifications;
  QCheckBox* quietMode;
  QGroupBox* keySection;
  QLabel* keyNote;
  QPushButton* retryKeyringButton;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_GENERAL_SETTINGS_VIEW_H_
