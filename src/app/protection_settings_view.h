#ifndef KESTRUNE_APP_PROTECTION_SETTINGS_VIEW_H_
#define KESTRUNE_APP_PROTECTION_SETTINGS_VIEW_H_

#include <QStringList>
#include <QWidget>
#include <memory>

#include "app/app_controller.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kestrune {

class StatusRow;

// The Protection tab: the state of the CA, the proxy and the system extension; the
// intercepted domains (sorted); the command-line hint while a CA key is held; the
// organisation notice while managed; and "Uninstall Everything" (disabled when the
// organisation prevents it) or "Enable Protection". GUI thread only.
class ProtectionSettingsView : public QWidget {
 public:
  explicit ProtectionSettingsView(AppController& controller, QWidget* parent = nullptr);
  ~ProtectionSettingsView() override;

  // The domain lines in the order shown.
  QStringList shownDomains() const { return domains; }

  void refresh();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  AppController& controller;
  std::unique_ptr<StatusRow> caRow;
  std::unique_ptr<StatusRow> proxyRow;
  std::unique_ptr<StatusRow> extensionRow;
  std::unique_ptr<StatusRow> desktopRow;
  QScrollArea* domainArea;
  QWidget* domainList;
  QVBoxLayout* domainLayout;
  QStringList domains;
  QWidget* cliSection;
  QWidget* managedNotice;
  QPushButton* uninstallButton;
  QPushButton* enableButton;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_PROTECTION_SETTINGS_VIEW_H_
