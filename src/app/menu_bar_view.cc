/*
 * Builds the tray panel and redraws it from the controller and the updater. The constructor lays
 * out five sections once (header, error banner, running section, protection buttons, then updates,
 * settings and quit) and wires each button straight to a controller, updater or action call. After
 * that, every controller `changed` signal and every updater availability change runs `refresh`,
 * which only rewrites texts, colours and visibility from current state. The static helpers
 * `statusText`, `statusColor`, `routesText` and `latestBlock` hold the decisions, so they can be
 * checked without a widget. Clicking the latest-block banner exports the whole activity list and
 * opens the written file.
 */
#include "app/menu_bar_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/elided_label.h"
#include "app/scan_log_export.h"
#include "app/view_parts.h"

namespace kestrune {

// Checked in a fixed order: an error message beats everything, then the running state, then
// whether the CA is installed. Running with level `partlyRouted` gives "Partly Routed", and every
// other level gives "Active". Stopped with no CA gives "Not Configured".
QString MenuBarView::statusText(const AppController& controller) {
  // An error wins even while the proxy runs, so a running proxy with an error reads "Error", not
  // "Active".
  if (controller.errorMessage()) {
    return QStringLiteral("Error");
  }
  if (controller.isRunning()) {
    switch (controller.protection().level) {
      case ProtectionSummary::Level::notRouted:
        return QStringLiteral("Not Routed");
      case ProtectionSummary::Level::partlyRouted:
        return QStringLiteral("Partly Routed");
      default:
        return QStringLiteral("Active");
    }
  }
  return controller.caInstalled() ? QStringLiteral("Stopped") : QStringLiteral("Not Configured");
}

// Uses the same precedence as `statusText`: red on any error, then the secondary text colour when
// stopped. While running, the colour follows `isProtected` rather than the route level.
QColor MenuBarView::statusColor(const AppController& controller) {
  if (controller.errorMessage()) {
    return colors::red();
  }
  if (!controller.isRunning()) {
    return colors::secondaryText();
  }
  // Green only while some route brings traffic in.
  return controller.protection().isProtected ? colors::green() : colors::orange();
}

QString MenuBarView::routesText(const AppController& controller) {
  QStringList lines;
  // Routes appear in the order the controller returns them. A route is marked ✓ when up; otherwise
  // it gets ✗ and its reason after a colon.
  for (const RouteState& route : controller.routes()) {
    if (route.kind == RouteKind::shell) {
      continue;  // named in the next step below, and in the settings
    }
    QString name = QString::fromStdString(routeName(route.kind));
    // Only the first character is upper-cased. For example, a name such as "desktop" that is down
    // with reason "no session" becomes "✗ Desktop: no session".
    name[0] = name[0].toUpper();
    QString line = route.up ? QStringLiteral("✓ ") : QStringLiteral("✗ ");
    line += name;
    if (!route.up) {
      line += QStringLiteral(": ");
      line += QString::fromStdString(route.reason);
    }
    lines << line;
  }
  ProtectionSummary summary = controller.protection();
  // The next step is added only below at least one route line. When the controller reports no
  // routes, or only the shell route, the result stays empty and `refresh` hides the label.
  if (!summary.nextStep.empty() && !lines.isEmpty()) {
    lines << QString::fromStdString(summary.nextStep);
  }
  return lines.join(QLatin1Char('\n'));
}

// Returns the first match in the deque's order, which the header calls the newest. Both conditions
// must hold: a blocked entry whose message lacks "Blocked" is passed over. With no match, the
// banner is hidden.
std::optional<LogEntry> MenuBarView::latestBlock(const std::deque<LogEntry>& logs) {
  for (const LogEntry& entry : logs) {
    if (entry.blocked && entry.message.find("Blocked") != std::string::npos) {
      return entry;
    }
  }
  return std::nullopt;
}

MenuBarView::MenuBarView(AppController& controller, AutoUpdater& updater, Actions actions,
                         QWidget* parent)
    : QWidget(parent), controller(controller), updater(updater), actions(std::move(actions)) {
  // With no `openFile` given, the desktop's default handler opens the exported log. Callers can
  // pass their own to intercept the path.
  if (!this->actions.openFile) {
    this->actions.openFile = [](const std::filesystem::path& path) {
      scan_log_export::openWithDesktop(path);
    };
  }
  // The width is fixed at `kWidth`, and `sizeHint` derives the height from it.
  setFixedWidth(kWidth);
  setAccessibleName(QStringLiteral("Kestrune"));
  auto* stack = new QVBoxLayout(this);
  stack->setSpacing(12);
  stack->setContentsMargins(14, 14, 14, 12);

  // 1. Header.
  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  statusDot = new StatusDot(10, this);
  statusDot->setObjectName("statusDot");
  auto* title = new QLabel(QStringLiteral("Kestrune"), this);
  applyTextStyle(title, TextStyle::headline);
  statusLabel = makeLabel(QString(), TextStyle::caption, colors::secondaryText(), this);
  statusLabel->setObjectName("statusText");
  header->addWidget(statusDot, 0, Qt::AlignVCenter);
  header->addWidget(title);
  header->addStretch(1);
  header->addWidget(statusLabel);
  stack->addLayout(header);

  // 2. Error banner.
  auto* banner = new RoundedPanel(colors::red(), 0.10, 6, this);
  banner->setObjectName("errorBanner");
  auto* bannerRow = new QHBoxLayout(banner);
  bannerRow->setContentsMargins(8, 8, 8, 8);
  bannerRow->setSpacing(6);
  bannerRow->addWidget(
      new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), colors::red(), 11, banner),
      0, Qt::AlignTop);
  errorText = makeLabel(QString(), TextStyle::caption2, colors::red(), banner);
  errorText->setObjectName("errorText");
  errorText->setWordWrap(true);
  errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bannerRow->addWidget(errorText, 1);
  errorBanner = banner;
  stack->addWidget(errorBanner);

  // 3. While running: counters and the latest block.
  runningSection = new QWidget(this);
  runningSection->setObjectName("runningSection");
  auto* running = new QVBoxLayout(runningSection);
  running->setContentsMargins(0, 0, 0, 0);
  running->setSpacing(12);
  running->addWidget(makeDivider(runningSection));
  routesLabel = makeLabel(QString(), TextStyle::caption2, colors::secondaryText(), runningSection);
  routesLabel->setObjectName("routesText");
  routesLabel->setWordWrap(true);
  routesLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  running->addWidget(routesLabel);
  auto* counters = new QHBoxLayout();
  scannedBadge = new StatBadge(QStringLiteral("0"), QStringLiteral("Scanned"),
                               QStringLiteral("magnifyingglass"), colors::blue(), runningSection);
  scannedBadge->setObjectName("scannedBadge");
  blockedBadge = new StatBadge(QStringLiteral("0"), QStringLiteral("Blocked"),
                               QStringLiteral("shield.slash"), colors::green(), runningSection);
  blockedBadge->setObjectName("blockedBadge");
  counters->addWidget(scannedBadge);
  counters->addStretch(1);
  counters->addWidget(blockedBadge);
  running->addLayout(counters);
  // The banner is itself the clickable button. The three children added to it below are made
  // transparent to the mouse so that a click anywhere on the row reaches the banner.
  latestBlockBanner = new BannerButton(colors::orange(), 0.10, 6, runningSection);
  latestBlockBanner->setObjectName("latestBlockBanner");
  auto* blockRow = new QHBoxLayout(latestBlockBanner);
  blockRow->setContentsMargins(8, 8, 8, 8);
  blockRow->setSpacing(6);
  auto* warning = new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), colors::orange(),
                                  11, latestBlockBanner);
  latestBlockText = new ElidedLabel(QString(), 2, latestBlockBanner);
  latestBlockText->setObjectName("latestBlockText");
  applyTextStyle(latestBlockText, TextStyle::caption2);
  setTextColor(latestBlockText, colors::secondaryText());
  auto* open = new SymbolLabel(QStringLiteral("arrow.up.right.square"), colors::tertiaryText(), 10,
                               latestBlockBanner);
  for (QWidget* child : {static_cast<QWidget*>(warning), static_cast<QWidget*>(latestBlockText),
                         static_cast<QWidget*>(open)}) {
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  blockRow->addWidget(warning, 0, Qt::AlignVCenter);
  blockRow->addWidget(latestBlockText, 1);
  blockRow->addWidget(open, 0, Qt::AlignVCenter);
  connect(latestBlockBanner, &QAbstractButton::clicked, this, [this] { openLogFile(); });
  running->addWidget(latestBlockBanner);
  stack->addWidget(runningSection);

  // 4-5. Protection control.
  stack->addWidget(makeDivider(this));
  auto* controls = new QVBoxLayout();
  controls->setSpacing(2);
  enableButton =
      makePanelButton(QStringLiteral("Enable Protection"), QStringLiteral("lock.shield"), this);
  stopButton =
      makePanelButton(QStringLiteral("Stop Protection"), QStringLiteral("stop.fill"), this);
  // Stop and Start share Ctrl+S. Only one of them is shown and enabled at a time (see `refresh`),
  // so the key acts on whichever is visible.
  stopButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+S")));
  resetButton = makePanelButton(QStringLiteral("Reset Stats"),
                                QStringLiteral("arrow.counterclockwise"), this);
  startButton =
      makePanelButton(QStringLiteral("Start Protection"), QStringLiteral("play.fill"), this);
  startButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+S")));
  for (QToolButton* button : {enableButton, stopButton, resetButton, startButton}) {
    controls->addWidget(button);
  }
  connect(enableButton, &QToolButton::clicked, this, [this] { this->controller.setup(); });
  connect(stopButton, &QToolButton::clicked, this, [this] { this->controller.stop(); });
  // Resets the counters by handing the controller a default-constructed `ProxyStats`.
  connect(resetButton, &QToolButton::clicked, this,
          [this] { this->controller.setStats(ProxyStats{}); });
  connect(startButton, &QToolButton::clicked, this, [this] { this->controller.start(); });
  stack->addLayout(controls);

  // 6-9. Updates, settings, quit.
  stack->addWidget(makeDivider(this));
  auto* entries = new QVBoxLayout();
  entries->setSpacing(2);
  updatesButton = makePanelButton(QStringLiteral("Check for Updates..."),
                                  QStringLiteral("arrow.triangle.2.circlepath"), this);
  settingsButton = makePanelButton(QStringLiteral("Settings..."), QStringLiteral("gear"), this);
  settingsButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
  quitButton = makePanelButton(QStringLiteral("Quit Kestrune"), QString(), this);
  quitButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  for (QToolButton* button : {updatesButton, settingsButton, quitButton}) {
    entries->addWidget(button);
  }
  connect(updatesButton, &QToolButton::clicked, this, [this] { this->updater.checkForUpdates(); });
  connect(settingsButton, &QToolButton::clicked, this, [this] {
    if (this->actions.openSettings) {
      this->actions.openSettings();
    }
  });
  connect(quitButton, &QToolButton::clicked, this, [this] {
    // Quit first stops the proxy and calls the `quit` action only from the stop's completion
    // callback, so the application ends after the stop has finished. The action is copied into the
    // callback, so the callback does not go back through `this` when it runs.
    this->controller.stop([quit = this->actions.quit] {
      if (quit) {
        quit();
      }
    });
  });
  stack->addLayout(entries);

  // From here on, each controller change and each change in the updater's availability redraws the
  // panel. The direct call fills it in once at construction.
  connect(&controller, &AppController::changed, this, &MenuBarView::refresh);
  connect(&updater, &AutoUpdater::canCheckForUpdatesChanged, this, &MenuBarView::refresh);
  refresh();
}

// Reads the error, running and installed state once at the start and derives every widget from
// those values. No state is kept between calls.
void MenuBarView::refresh() {
  std::optional<std::string> error = controller.errorMessage();
  bool running = controller.isRunning();
  bool installed = controller.caInstalled();

  statusDot->setColor(statusColor(controller));
  statusLabel->setText(statusText(controller));
  setTextColor(statusLabel, error ? colors::red() : colors::secondaryText());

  errorBanner->setVisible(error.has_value());
  errorText->setText(error ? QString::fromStdString(*error) : QString());

  // The running section, which holds the routes, counters and latest block, is shown only while
  // the proxy runs. Its contents are still updated when it is hidden.
  runningSection->setVisible(running);
  QString routes = routesText(controller);
  routesLabel->setText(routes);
  routesLabel->setVisible(!routes.isEmpty());
  ProxyStats stats = controller.stats();
  scannedBadge->setValue(QString::number(stats.requestsScanned));
  blockedBadge->setValue(QString::number(stats.injectionsBlocked));
  // The blocked badge is green at zero and turns red from the first block onward.
  blockedBadge->setColor(stats.injectionsBlocked < 1 ? colors::green() : colors::red());
  std::optional<LogEntry> block = latestBlock(controller.logs());
  latestBlockBanner->setVisible(block.has_value());
  // With no matching block, the banner is hidden but its text keeps the previous message.
  if (block) {
    QString message = QString::fromStdString(block->message);
    latestBlockText->setText(message);
    latestBlockBanner->setAccessibleName(message);
    latestBlockBanner->setToolTip(QStringLiteral("Open the scan log"));
  }

  // Exactly one of Enable, Stop or Start is visible: Enable while no CA is installed, Stop (with
  // Reset) while installed and running, and Start while installed and stopped.
  enableButton->setVisible(!installed);
  stopButton->setVisible(installed && running);
  resetButton->setVisible(installed && running);
  startButton->setVisible(installed && !running);
  // A hidden button's shortcut still counts as taken: only the visible form keeps Ctrl+S.
  stopButton->setEnabled(installed && running);
  startButton->setEnabled(installed && !running);
  // Set-up (or the CA load at launch) runs in the background: one at a time.
  enableButton->setEnabled(!controller.isSettingUp());

  updatesButton->setEnabled(updater.canCheckForUpdates());
  // The tooltip gives the updater's reason when checking is unavailable.
  updatesButton->setToolTip(updater.unavailableReason());
  // Sections appear and disappear here, so the panel recomputes its size to grow or shrink with
  // them.
  updateGeometry();
  adjustSize();
}

QSize MenuBarView::sizeHint() const {
  // The height comes from `heightForWidth`, so word-wrapped labels such as the routes and the
  // error are measured at the panel's fixed width.
  return QSize(kWidth, heightForWidth(kWidth));
}

void MenuBarView::openLogFile() {
  // The export is written anew from the controller's current logs on every click. The resulting
  // path then goes to the `openFile` action.
  std::filesystem::path path = scan_log_export::write(controller.logs());
  actions.openFile(path);
}

}  // namespace kestrune
