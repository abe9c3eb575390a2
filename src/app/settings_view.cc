/*
 * Builds the settings window as a fixed-size tab widget holding the general, protection, logs and
 * about pages. Each page gets the shared controller or updater and is parented to the window, so
 * Qt deletes it with the window. The tab icons are symbols recoloured in the palette's primary
 * text colour, and two keyboard shortcuts close the window.
 */
#include "app/settings_view.h"

#include <QShortcut>

#include "app/about_view.h"
#include "app/general_settings_view.h"
#include "app/logs_view.h"
#include "app/protection_settings_view.h"
#include "app/symbols.h"
#include "app/text_styles.h"

namespace kestrune {

SettingsView::SettingsView(AppController& controller, AutoUpdater& updater, QWidget* parent)
    : QTabWidget(parent) {
  setWindowTitle(QStringLiteral("Kestrune Settings"));
  setFixedSize(kWidth, kHeight);
  setDocumentMode(false);
  generalTab = new GeneralSettingsView(controller, this);
  protectionTab = new ProtectionSettingsView(controller, this);
  logsTab = new LogsView(controller, this);
  aboutTab = new AboutView(updater, this);
  QColor ink = colors::primaryText();
  addTab(generalTab, symbols::icon(QStringLiteral("gear"), ink), QStringLiteral("General"));
  addTab(protectionTab, symbols::icon(QStringLiteral("shield.checkered"), ink),
         QStringLiteral("Protection"));
  addTab(logsTab, symbols::icon(QStringLiteral("doc.text"), ink), QStringLiteral("Logs"));
  addTab(aboutTab, symbols::icon(QStringLiteral("info.circle"), ink), QStringLiteral("About"));
  setWindowIcon(symbols::artworkIcon(QStringLiteral("kestrune")));
  // Esc and Ctrl+W close the window, as in other settings windows.
  for (const QKeySequence& keys :
       {QKeySequence(Qt::Key_Escape), QKeySequence(QStringLiteral("Ctrl+W"))}) {
    auto* shortcut = new QShortcut(keys, this);
    // Qt::WindowShortcut fires while any widget in this window has focus, not only the tab bar.
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, &QWidget::close);
  }
}

}  // namespace kestrune
