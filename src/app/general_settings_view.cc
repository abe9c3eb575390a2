/*
 * Builds the General settings tab: three group boxes for the proxy, notifications and the CA key,
 * with every control written straight to UserDefaults when the user changes it. refresh() is the
 * one way values get back into the controls. It runs when the tab is shown, when the controller
 * reports a change, when anything in the settings directory changes, and after each of the tab's
 * own writes, so dependent states follow the stored values. The port is stored only by
 * commitPort(), when editing finishes.
 */
#include "app/general_settings_view.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/user_defaults.h"
#include "system/managed_config.h"

namespace kestrune {
namespace {

// The group's accessible name is its title, so assistive tools can announce each section.
QGroupBox* section(const QString& title, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  box->setAccessibleName(title);
  return box;
}

}  // namespace

GeneralSettingsView::GeneralSettingsView(AppController& controller, QWidget* parent)
    : QWidget(parent), controller(controller) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(20, 20, 20, 20);
  stack->setSpacing(14);

  QGroupBox* proxy = section(QStringLiteral("Proxy"), this);
  auto* proxyForm = new QFormLayout(proxy);
  portField = new QLineEdit(proxy);
  portField->setObjectName("portField");
  portField->setAccessibleName(QStringLiteral("Port"));
  portField->setToolTip(QStringLiteral("Requires proxy restart to take effect"));
  portField->setMaximumWidth(120);
  proxyForm->addRow(QStringLiteral("Port"), portField);
  launchAtLogin = new QCheckBox(QStringLiteral("Launch at login"), proxy);
  launchAtLogin->setObjectName("launchAtLogin");
  scanSystemPrompts = new QCheckBox(QStringLiteral("Scan system prompts"), proxy);
  scanSystemPrompts->setObjectName("scanSystemPrompts");
  // One row for both, so the CA key's note below keeps room for three lines.
  auto* switches = new QHBoxLayout;
  switches->setSpacing(24);
  switches->addWidget(launchAtLogin);
  switches->addWidget(scanSystemPrompts);
  switches->addStretch(1);
  proxyForm->addRow(switches);
  stack->addWidget(proxy);

  QGroupBox* notifications = section(QStringLiteral("Notifications"), this);
  auto* notificationsForm = new QFormLayout(notifications);
  showNotifications = new QCheckBox(QStringLiteral("Show block notifications"), notifications);
  showNotifications->setObjectName("showNotifications");
  quietMode = new QCheckBox(QStringLiteral("Quiet mode (no sounds)"), notifications);
  quietMode->setObjectName("quietMode");
  notificationsForm->addRow(showNotifications);
  notificationsForm->addRow(quietMode);
  stack->addWidget(notifications);

  keySection = section(QStringLiteral("CA Key"), this);
  keySection->setObjectName("keySection");
  auto* keyStack = new QVBoxLayout(keySection);
  keyNote = new QLabel(keySection);
  keyNote->setObjectName("keyNote");
  keyNote->setWordWrap(true);
  keyNote->setTextInteractionFlags(Qt::TextSelectableByMouse);
  keyStack->addWidget(keyNote);
  retryKeyringButton = new QPushButton(QStringLiteral("Move Key to Keyring"), keySection);
  retryKeyringButton->setObjectName("retryKeyring");
  retryKeyringButton->setToolTip(
      QStringLiteral("Offer the key to the keyring again; it may ask for its password"));
  keyStack->addWidget(retryKeyringButton, 0, Qt::AlignLeft);
  stack->addWidget(keySection);
  stack->addStretch(1);
  connect(retryKeyringButton, &QPushButton::clicked, this,
          [this] { this->controller.retryKeyring(); });

  // editingFinished fires on Return or when focus leaves, so partial typing is never stored.
  connect(portField, &QLineEdit::editingFinished, this, [this] { commitPort(); });
  // clicked (not toggled): only the user's own changes are stored and acted on.
  connect(launchAtLogin, &QCheckBox::clicked, this, [this](bool checked) {
    // Stored first, then passed to the controller, which carries out the change.
    UserDefaults().set(settings::kLaunchAtLogin, checked);
    this->controller.setLaunchAtLogin(checked);
  });
  connect(scanSystemPrompts, &QCheckBox::clicked, this, [this](bool checked) {
    UserDefaults().set(settings::kScanSystemPrompts, checked);
    // Re-read rather than trusting `checked`: the shown state comes from systemPromptScanning(),
    // which can report the organization as its source.
    refresh();
  });
  connect(showNotifications, &QCheckBox::clicked, this, [this](bool checked) {
    UserDefaults().set(settings::kShowNotifications, checked);
    // The refresh also enables or disables quiet mode to match.
    refresh();
  });
  connect(quietMode, &QCheckBox::clicked, this,
          [](bool checked) { UserDefaults().set(settings::kQuietMode, checked); });
  connect(&controller, &AppController::changed, this, &GeneralSettingsView::refresh);
  // Settings are replaced by a rename, so the directory is watched, not the file.
  std::filesystem::path directory = UserDefaults::standardPath().parent_path();
  std::error_code error;
  // Creating the directory first gives the watcher something to watch before any setting exists;
  // failure goes into `error` and is not acted on.
  std::filesystem::create_directories(directory, error);
  watcher.addPath(QString::fromStdString(directory.string()));
  connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &GeneralSettingsView::refresh);
  refresh();
}

void GeneralSettingsView::refresh() {
  UserDefaults defaults;
  // A refresh from the watcher or controller must not overwrite what the user is typing;
  // commitPort() clears focus so its own refresh rewrites the field.
  if (!portField->hasFocus()) {
    // The stored value as stored (an out-of-range port is shown as entered).
    std::optional<int64_t> stored = defaults.integer(settings::kProxyPort);
    // A port is a number, not a quantity: no digit grouping ("8484", never "8,484").
    portField->setText(
        QString::number(static_cast<qlonglong>(stored.value_or(settings::kDefaultProxyPort))));
  }
  launchAtLogin->setChecked(defaults.boolean(settings::kLaunchAtLogin).value_or(false));
  const SystemPromptScanning scanning = systemPromptScanning(defaults);
  scanSystemPrompts->setChecked(scanning.scan);
  // An organization-set value is shown but cannot be changed here; the tooltip says why.
  scanSystemPrompts->setEnabled(scanning.source != SystemPromptScanning::Source::kOrganization);
  scanSystemPrompts->setToolTip(
      scanning.source == SystemPromptScanning::Source::kOrganization
          ? QStringLiteral("Set by your organization")
          : QStringLiteral("Off: the system and developer messages applications write are "
                           "forwarded unscanned. Applies from the next start of protection"));
  // Notifications default to on, and quiet mode is only editable while they are on.
  bool notify = defaults.boolean(settings::kShowNotifications).value_or(true);
  showNotifications->setChecked(notify);
  quietMode->setChecked(defaults.boolean(settings::kQuietMode).value_or(false));
  quietMode->setEnabled(notify);
  std::optional<std::string> note = controller.keyStorageNote();
  // The note is present only while the key stays in a file; without one the whole section is
  // hidden.
  keySection->setVisible(note.has_value());
  keyNote->setText(note ? QString::fromStdString(*note) : QString());
  // Retrying is blocked while set-up runs.
  retryKeyringButton->setEnabled(!controller.isSettingUp());
}

void GeneralSettingsView::showEvent(QShowEvent* event) {
  refresh();
  QWidget::showEvent(event);
}

// Any text that parses as an integer is stored unchecked, so an out-of-range port is kept as
// typed. Text that does not parse, such as "abc", stores nothing, and the refresh puts the stored
// value back in the field.
void GeneralSettingsView::commitPort() {
  bool ok = false;
  QString text = portField->text().trimmed();
  // The user's locale is tried first, then the C locale, so plain digits parse whatever the
  // locale's number format.
  qlonglong value = QLocale().toLongLong(text, &ok);
  if (!ok) {
    value = QLocale::c().toLongLong(text, &ok);
  }
  if (ok) {
    UserDefaults().set(settings::kProxyPort, static_cast<int64_t>(value));
  }
  portField->clearFocus();
  refresh();
}

}  // namespace kestrune
