#include "app/kestrune_app.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVBoxLayout>

#include "app/menu_bar_view.h"
#include "app/onboarding_view.h"
#include "app/settings_view.h"
#include "app/symbols.h"
#include "app/text_styles.h"
#include "platform/console.h"
#include "platform/user_defaults.h"

namespace kestrune {
namespace {

// The panel's window: tells the shell when it is shown, resized or closed.
class PanelWindow : public QWidget {
 public:
  struct Hooks {
    std::function<void()> appeared;
    std::function<void()> resized;
    std::function<void()> closed;
  };

  PanelWindow(Qt::WindowFlags flags, Hooks hooks)
      : QWidget(nullptr, flags), hooks(std::move(hooks)) {}

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    hooks.appeared();
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    hooks.resized();
  }
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    hooks.closed();
  }

 private:
  Hooks hooks;
};

// The panel under a tray: a popup (which takes the keyboard and pointer while open, and
// closes on a click elsewhere), except while set-up runs, when a keyring or trust prompt of
// another program needs the keyboard: then an ordinary frameless window that grabs nothing.
constexpr Qt::WindowFlags kPopupFlags = Qt::Popup | Qt::FramelessWindowHint;
constexpr Qt::WindowFlags kNonGrabbingFlags =
    Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;

QIcon trayIconFor(const QString& symbol) {
  // Full-colour artwork that reads on dark and light panels alike (the XEmbed and
  // StatusNotifier trays do not tell the panel's colour): running is a filled green shield,
  // anything else a light outline with a slash on a dark halo.
  return symbols::artworkIcon(symbol == QStringLiteral("shield.checkered")
                                  ? QStringLiteral("tray-active")
                                  : QStringLiteral("tray-inactive"));
}

}  // namespace

KestruneApp::KestruneApp(AppController& controller, AutoUpdater& updater,
                         std::function<void()> quit, QObject* parent)
    : QObject(parent), controller(controller), updater(updater), quit(std::move(quit)) {
  if (!this->quit) {
    this->quit = [] { QCoreApplication::quit(); };
  }
  connect(&controller, &AppController::changed, this, [this] { refresh(); });
  connect(&updater, &AutoUpdater::canCheckForUpdatesChanged, this, [this] { refresh(); });
  connect(&updater, &AutoUpdater::checkFinished, this,
          [this](const UpdateCheckResult& result) { showUpdateResult(result); });
}

KestruneApp::~KestruneApp() {
  delete settings.data();
  delete onboarding.data();
  delete panelWindow;
  delete trayIcon;
}

QWidget* KestruneApp::settingsWindow() const {
  return settings.data();
}

QWidget* KestruneApp::onboardingWindow() const {
  return onboarding.data();
}

void KestruneApp::launch() {
  bool tray = QSystemTrayIcon::isSystemTrayAvailable();
  Qt::WindowFlags flags = tray ? kPopupFlags : Qt::Window;
  PanelWindow::Hooks hooks;
  hooks.appeared = [this] { controller.initializeStorage(); };
  hooks.resized = [this] { keepPanelOnScreen(); };
  hooks.closed = [this] { panelClosed(); };
  panelWindow = new PanelWindow(flags, std::move(hooks));
  panelWindow->setWindowTitle(QStringLiteral("Kestrune"));
  panelWindow->setWindowIcon(symbols::artworkIcon(QStringLiteral("kestrune")));
  // Esc closes the panel under a tray (a popup does that itself; the non-grabbing form
  // does not).
  if (tray) {
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), panelWindow);
    connect(escape, &QShortcut::activated, panelWindow, &QWidget::hide);
  }
  auto* layout = new QVBoxLayout(panelWindow);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  MenuBarView::Actions actions;
  actions.openSettings = [this] { openSettings(); };
  actions.quit = [this] { quit(); };
  menuBarView = new MenuBarView(controller, updater, actions, panelWindow);
  layout->addWidget(menuBarView);

  if (tray) {
    trayIcon = new QSystemTrayIcon();
    menu = std::make_unique<QMenu>();
    openAction = menu->addAction(QStringLiteral("Open Kestrune"), [this] { showPanel(); });
    menu->addSeparator();
    enableAction =
        menu->addAction(symbols::icon(QStringLiteral("lock.shield"), colors::primaryText()),
                        QStringLiteral("Enable Protection"), [this] { controller.setup(); });
    startAction =
        menu->addAction(symbols::icon(QStringLiteral("play.fill"), colors::primaryText()),
                        QStringLiteral("Start Protection"), [this] { controller.start(); });
    stopAction = menu->addAction(symbols::icon(QStringLiteral("stop.fill"), colors::primaryText()),
                                 QStringLiteral("Stop Protection"), [this] { controller.stop(); });
    resetAction = menu->addAction(
        symbols::icon(QStringLiteral("arrow.counterclockwise"), colors::primaryText()),
        QStringLiteral("Reset Stats"), [this] { controller.setStats(ProxyStats{}); });
    menu->addSeparator();
    updatesAction = menu->addAction(
        symbols::icon(QStringLiteral("arrow.triangle.2.circlepath"), colors::primaryText()),
        QStringLiteral("Check for Updates..."), [this] { updater.checkForUpdates(); });
    menu->addAction(symbols::icon(QStringLiteral("gear"), colors::primaryText()),
                    QStringLiteral("Settings..."), [this] { openSettings(); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Quit Kestrune"), [this] { quitApplication(); });
    menu->setToolTipsVisible(true);
    trayIcon->setContextMenu(menu.get());
    connect(trayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                togglePanel();
              }
            });
    refresh();
    trayIcon->show();
  } else {
    printLine(
        "[kestrune-app] No system tray: the panel opens as a window; closing it quits while "
        "protection is stopped, and launching Kestrune again brings it back");
    refresh();
  }

  // The controller's start-up work (store, CA state, automatic start) runs at launch too,
  // so that launch at login starts protection without the panel being opened first; the
  // controller does it only once.
  controller.initializeStorage();
  if (!tray) {
    panelWindow->show();
  }
  if (!UserDefaults().boolean(settings::kHasCompletedOnboarding).value_or(false)) {
    openOnboarding();
  }
}

void KestruneApp::refresh() {
  // A popup panel open when set-up starts would keep the keyboard from the keyring's
  // prompt: it becomes a window that grabs nothing, in the same place.
  // (Queued: refresh() may run inside the popup's own click, whose native window must not
  // be replaced under it.)
  if (trayIcon && controller.isSettingUp() && panelWindow->isVisible() &&
      panelWindow->windowType() == Qt::Popup) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!controller.isSettingUp() || !panelWindow->isVisible() ||
              panelWindow->windowType() != Qt::Popup) {
            return;
          }
          QPoint at = panelWindow->pos();
          panelWindow->hide();
          panelWindow->setWindowFlags(kNonGrabbingFlags);
          panelWindow->move(at);
          panelWindow->show();
        },
        Qt::QueuedConnection);
  }
  if (!trayIcon) {
    return;
  }
  QString symbol =
      controller.isRunning() ? QStringLiteral("shield.checkered") : QStringLiteral("shield.slash");
  if (symbol != currentTraySymbol) {
    currentTraySymbol = symbol;
    trayIcon->setIcon(trayIconFor(symbol));
    printLine("[kestrune-app] Tray icon: " + symbol.toStdString());
  }
  trayIcon->setToolTip(QStringLiteral("Kestrune — ") + (controller.isSettingUp()
                                                            ? QStringLiteral("Setting up...")
                                                            : MenuBarView::statusText(controller)));
  bool installed = controller.caInstalled();
  bool running = controller.isRunning();
  enableAction->setVisible(!installed);
  enableAction->setEnabled(!controller.isSettingUp());
  startAction->setVisible(installed && !running);
  stopAction->setVisible(installed && running);
  resetAction->setVisible(installed && running);
  updatesAction->setEnabled(updater.canCheckForUpdates());
  updatesAction->setToolTip(updater.unavailableReason());
}

void KestruneApp::togglePanel() {
  if (panelWindow->isVisible()) {
    panelWindow->hide();
    return;
  }
  showPanel();
}

void KestruneApp::showPanel() {
  if (trayIcon) {
    // An open panel is brought forward as it is (refresh() turns a popup into the
    // non-grabbing form when set-up starts).
    Qt::WindowFlags flags = controller.isSettingUp() ? kNonGrabbingFlags : kPopupFlags;
    if (!panelWindow->isVisible() && panelWindow->windowFlags() != flags) {
      panelWindow->setWindowFlags(flags);
    }
    menuBarView->refresh();
    panelWindow->adjustSize();
    placePanel();
  } else if (panelWindow->isMinimized()) {
    panelWindow->showNormal();
  }
  panelWindow->show();
  panelWindow->raise();
  panelWindow->activateWindow();
}

void KestruneApp::placePanel() {
  QRect icon = trayIcon ? trayIcon->geometry() : QRect();
  QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
  if (!screen) {
    screen = QGuiApplication::primaryScreen();
  }
  if (!screen) {
    return;
  }
  QRect available = screen->availableGeometry();
  QSize size =
      panelWindow->isVisible() ? panelWindow->frameGeometry().size() : panelWindow->sizeHint();
  QPoint position;
  if (icon.isValid()) {
    // At the icon: below it on a top panel, above it on a bottom panel.
    position.setX(icon.center().x() - size.width() / 2);
    position.setY(icon.center().y() < available.center().y() ? icon.bottom() + 4
                                                             : icon.top() - size.height() - 4);
  } else {
    // The icon's position is unknown (Wayland, some StatusNotifier hosts): the top-right corner.
    position = QPoint(available.right() - size.width() - 8, available.top() + 8);
  }
  position.setX(qBound(available.left(), position.x(), available.right() - size.width()));
  position.setY(qBound(available.top(), position.y(), available.bottom() - size.height()));
  panelWindow->move(position);
}

void KestruneApp::keepPanelOnScreen() {
  if (!panelWindow || !panelWindow->isVisible() || placingPanel) {
    return;
  }
  placingPanel = true;
  if (trayIcon) {
    // At the icon again: a panel above a bottom tray grows upwards.
    placePanel();
  } else if (QScreen* screen = panelWindow->screen()) {
    QRect available = screen->availableGeometry();
    QRect frame = panelWindow->frameGeometry();
    QPoint position = frame.topLeft();
    position.setX(qBound(available.left(), position.x(),
                         qMax(available.left(), available.right() - frame.width())));
    position.setY(qBound(available.top(), position.y(),
                         qMax(available.top(), available.bottom() - frame.height())));
    if (position != frame.topLeft()) {
      panelWindow->move(position);
    }
  }
  placingPanel = false;
}

void KestruneApp::panelClosed() {
  if (trayIcon) {
    return;
  }
  // Without a tray the window is the only way in. While protection runs the app keeps
  // running (launching Kestrune again brings the window back); otherwise it ends.
  if (controller.isRunning()) {
    printLine(
        "[kestrune-app] Window closed; protection keeps running. Launch Kestrune again to "
        "reopen it");
    return;
  }
  printLine("[kestrune-app] Window closed with protection stopped: quitting");
  quitApplication();
}

void KestruneApp::openSettings() {
  if (trayIcon && panelWindow->isVisible()) {
    panelWindow->hide();
  }
  if (!settings) {
    settings = new SettingsView(controller, updater);
    settings->setAttribute(Qt::WA_DeleteOnClose);
  }
  settings->show();
  settings->raise();
  settings->activateWindow();
}

void KestruneApp::openOnboarding() {
  if (!onboarding) {
    // A new view each time: its steps start again at the welcome step.
    onboarding = new OnboardingView(controller);
    onboarding->setAttribute(Qt::WA_DeleteOnClose);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect available = screen->availableGeometry();
      onboarding->move(available.center() -
                       QPoint(OnboardingView::kWidth / 2, OnboardingView::kHeight / 2));
    }
  }
  onboarding->show();
  onboarding->raise();
  onboarding->activateWindow();
}

void KestruneApp::quitApplication() {
  controller.stop([quit = quit] { quit(); });
}

void KestruneApp::showUpdateResult(const UpdateCheckResult& result) {
  auto* box = new QMessageBox();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QStringLiteral("Software Update"));
  box->setObjectName("updateResult");
  QString message = QString::fromStdString(result.message);
  switch (result.outcome) {
    case UpdateCheckResult::Outcome::updateAvailable: {
      box->setIcon(QMessageBox::Information);
      box->setText(message);
      QUrl url(QString::fromStdString(result.feed->downloadURL));
      QString details = QString::fromStdString(result.feed->notes);
      box->setInformativeText((details.isEmpty() ? QString() : details + QStringLiteral("\n\n")) +
                              QStringLiteral("Download: ") + url.toString());
      QPushButton* download =
          box->addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
      connect(download, &QPushButton::clicked, box, [url] { QDesktopServices::openUrl(url); });
      box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
      break;
    }
    case UpdateCheckResult::Outcome::upToDate:
      box->setIcon(QMessageBox::Information);
      box->setText(QStringLiteral("You're up to date."));
      box->setInformativeText(message);
      box->addButton(QMessageBox::Ok);
      break;
    case UpdateCheckResult::Outcome::failed:
      box->setIcon(QMessageBox::Warning);
      box->setText(QStringLiteral("Kestrune could not check for updates."));
      box->setInformativeText(message);
      box->addButton(QMessageBox::Ok);
      break;
  }
  printLine("[kestrune-app] Update check: " + result.message);
  box->show();
}

}  // namespace kestrune
