/*
 * Builds and refreshes the Protection tab of the settings: a status grid for the CA, the proxy and
 * the two routes, a sorted list of intercepted domains, the shell command for command-line tools,
 * a notice for organisation management, and the uninstall or enable buttons. The constructor
 * builds the widgets once. `refresh` sets their texts and visibility from the controller,
 * `SystemProxy` and `ManagedConfig`, and runs on each controller `changed` signal and each time
 * the view is shown. The domain labels are rebuilt only when the sorted list differs from the one
 * last shown.
 */
#include "app/protection_settings_view.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "app/view_parts.h"
#include "system/managed_config.h"
#include "system/system_proxy.h"

namespace kestrune {

ProtectionSettingsView::ProtectionSettingsView(AppController& controller, QWidget* parent)
    : QWidget(parent), controller(controller) {
  // One page that fits the window: only the domain list scrolls, and it takes whatever
  // height the other sections leave.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 12);
  outer->setSpacing(8);
  // Sections are parented directly to the view; no separate scroll page wraps them.
  QWidget* content = this;
  auto* stack = new QVBoxLayout();
  stack->setContentsMargins(20, 12, 20, 0);
  stack->setSpacing(8);
  outer->addLayout(stack, 1);

  stack->addWidget(makeLabel(QStringLiteral("Protection Status"), TextStyle::headline,
                             colors::primaryText(), content));
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(8);
  // Each `StatusRow` takes a fixed grid row, from 0 to 3, and is owned by the view through a
  // `unique_ptr`.
  caRow = std::make_unique<StatusRow>(grid, 0, QStringLiteral("CA Certificate"));
  proxyRow = std::make_unique<StatusRow>(grid, 1, QStringLiteral("TLS Proxy"));
  extensionRow = std::make_unique<StatusRow>(grid, 2, QStringLiteral("Transparent Service"));
  desktopRow = std::make_unique<StatusRow>(grid, 3, QStringLiteral("Desktop Auto-Proxy"));
  for (StatusRow* row : {extensionRow.get(), desktopRow.get()}) {
    row->detailLabel()->setWordWrap(true);  // a reason can be long
  }
  // Column 2 absorbs the spare width, so wrapped reasons in the two route rows have room.
  grid->setColumnStretch(2, 1);
  stack->addLayout(grid);
  stack->addWidget(makeDivider(content));

  stack->addWidget(makeLabel(QStringLiteral("Intercepted Domains"), TextStyle::headline,
                             colors::primaryText(), content));
  QLabel* explanation = makeLabel(
      QStringLiteral("Kestrune only inspects traffic to these AI API domains. All other traffic is "
                     "unaffected."),
      TextStyle::callout, colors::secondaryText(), content);
  explanation->setWordWrap(true);
  stack->addWidget(explanation);
  domainArea = new QScrollArea(content);
  domainArea->setObjectName("domainArea");
  domainArea->setMinimumHeight(40);
  domainArea->setFrameShape(QFrame::NoFrame);
  domainArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  domainArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  domainArea->setWidgetResizable(true);
  domainArea->setAccessibleName(QStringLiteral("Intercepted Domains"));
  domainList = new QWidget(domainArea);
  domainLayout = new QVBoxLayout(domainList);
  domainLayout->setContentsMargins(0, 0, 0, 0);
  domainLayout->setSpacing(4);
  domainArea->setWidget(domainList);
  // The stretch factor of 1 gives the domain list all the height the other sections leave. Its
  // minimum height of 40 keeps it visible when little is left.
  stack->addWidget(domainArea, 1);

  cliSection = new QWidget(content);
  cliSection->setObjectName("cliSection");
  auto* cli = new QVBoxLayout(cliSection);
  cli->setContentsMargins(0, 0, 0, 0);
  cli->setSpacing(8);
  cli->addWidget(makeDivider(cliSection));
  cli->addWidget(makeLabel(QStringLiteral("CLI Tools"), TextStyle::headline, colors::primaryText(),
                           cliSection));
  auto* commandLine = new QHBoxLayout();
  commandLine->setSpacing(8);
  commandLine->addWidget(makeLabel(QStringLiteral("Add to ~/.bashrc for Python/Node.js coverage:"),
                                   TextStyle::callout, colors::secondaryText(), cliSection));
  auto* commandPanel = new RoundedPanel(colors::primaryText(), 0.08, 4, cliSection);
  auto* commandRow = new QHBoxLayout(commandPanel);
  commandRow->setContentsMargins(6, 6, 6, 6);
  // The command is selectable by mouse and keyboard and takes focus, so it can be copied into a
  // shell file.
  auto* command = new QLabel(QString::fromUtf8(kShellRouteCommand), commandPanel);
  applyTextStyle(command, TextStyle::caption, true);
  command->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  command->setFocusPolicy(Qt::StrongFocus);
  command->setAccessibleName(command->text());
  commandRow->addWidget(command);
  commandLine->addWidget(commandPanel);
  commandLine->addStretch(1);
  cli->addLayout(commandLine);
  stack->addWidget(cliSection);

  managedNotice = new QWidget(content);
  managedNotice->setObjectName("managedNotice");
  auto* managed = new QVBoxLayout(managedNotice);
  managed->setContentsMargins(0, 0, 0, 0);
  managed->addWidget(makeDivider(managedNotice));
  auto* managedRow = new QHBoxLayout();
  managedRow->setSpacing(6);
  managedRow->addWidget(
      new SymbolLabel(QStringLiteral("building.2"), colors::blue(), 13, managedNotice));
  managedRow->addWidget(makeLabel(QStringLiteral("Managed by your organization"),
                                  TextStyle::caption, colors::secondaryText(), managedNotice));
  managedRow->addStretch(1);
  managed->addLayout(managedRow);
  stack->addWidget(managedNotice);

  auto* buttonRow = new QHBoxLayout();
  uninstallButton = new QPushButton(QStringLiteral("Uninstall Everything"), this);
  uninstallButton->setObjectName("uninstallButton");
  uninstallButton->setAccessibleName(uninstallButton->text());
  QColor red = colors::red();
  // The red colour applies only while the button is enabled. A disabled, organisation-blocked
  // button keeps the normal disabled look.
  uninstallButton->setStyleSheet(
      QStringLiteral("QPushButton:enabled { color: %1; }").arg(red.name()));
  enableButton = new QPushButton(QStringLiteral("Enable Protection"), this);
  enableButton->setObjectName("enableButton");
  enableButton->setAccessibleName(enableButton->text());
  enableButton->setDefault(true);
  buttonRow->addWidget(uninstallButton);
  buttonRow->addWidget(enableButton);
  buttonRow->addStretch(1);
  buttonRow->setContentsMargins(20, 0, 20, 0);
  outer->addLayout(buttonRow);
  connect(uninstallButton, &QPushButton::clicked, this, [this] { this->controller.uninstall(); });
  connect(enableButton, &QPushButton::clicked, this, [this] { this->controller.setup(); });

  connect(&controller, &AppController::changed, this, &ProtectionSettingsView::refresh);
  refresh();
}

ProtectionSettingsView::~ProtectionSettingsView() = default;

void ProtectionSettingsView::refresh() {
  bool installed = controller.caInstalled();
  caRow->update(installed, installed ? QStringLiteral("Installed & Trusted")
                                     : QStringLiteral("Not installed"));
  // The port the proxy listens on, not a newly typed one (that applies at the next start).
  std::optional<int> listening = controller.listeningPort();
  // While running, the row shows the listening port, falling back to the configured port if none
  // is reported. While stopped, it shows "Stopped".
  proxyRow->update(
      controller.isRunning(),
      controller.isRunning()
          ? QStringLiteral("Port ") + QString::number(listening.value_or(controller.port()))
          : QStringLiteral("Stopped"));
  // Each route: what it covers while up, why not otherwise.
  auto routeText = [this](RouteKind kind, bool fallbackUp) {
    for (const RouteState& route : controller.routes()) {
      if (route.kind == kind) {
        return std::make_pair(
            route.up, QString::fromStdString(route.up ? routeCoverage(kind) : route.reason));
      }
    }
    return std::make_pair(fallbackUp, fallbackUp ? QString::fromStdString(routeCoverage(kind))
                                                 : QStringLiteral("Not active"));
  };
  auto [serviceUp, serviceText] =
      routeText(RouteKind::transparentService, controller.extensionActive());
  extensionRow->update(serviceUp, serviceText);
  // The desktop auto-proxy has no fallback state, so when unreported it always reads "Not active".
  auto [desktopUp, desktopText] = routeText(RouteKind::desktopAutoProxy, false);
  desktopRow->update(desktopUp, desktopText);

  // The domains are copied and sorted so that the comparison with `domains` below does not depend
  // on the order `SystemProxy` returns them in.
  std::vector<std::string> sorted;
  for (const std::string& domain : SystemProxy::interceptedDomains()) {
    sorted.push_back(domain);
  }
  std::sort(sorted.begin(), sorted.end());
  QStringList current;
  for (const std::string& domain : sorted) {
    current << QString::fromStdString(domain);
  }
  // The labels are torn down and recreated only when the sorted list changed, so a refresh with
  // the same domains leaves the widgets untouched.
  if (current != domains) {
    domains = current;
    // Takes every item out of the layout, the previous trailing stretch included. Each item and
    // its widget, if any, are deleted.
    while (QLayoutItem* item = domainLayout->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (const QString& domain : domains) {
      QLabel* line = makeLabel(domain, TextStyle::caption, colors::secondaryText(), domainList);
      applyTextStyle(line, TextStyle::caption, true);
      domainLayout->addWidget(line);
    }
    // A new trailing stretch keeps the labels packed at the top of the scroll area.
    domainLayout->addStretch(1);
  }

  // The CLI section appears only when the controller reports a CA certificate file path.
  cliSection->setVisible(controller.caCertFilePath().has_value());
  managedNotice->setVisible(ManagedConfig::isManaged());
  bool prevented = ManagedConfig::preventUninstall();
  // Uninstall is shown whenever a CA is installed but is disabled under an organisation's
  // prevent-uninstall policy, with a tooltip saying why. Enable is shown only while no CA is
  // installed.
  uninstallButton->setVisible(installed);
  uninstallButton->setEnabled(!prevented);
  uninstallButton->setToolTip(
      prevented ? QStringLiteral("Uninstall is disabled by your organization") : QString());
  enableButton->setVisible(!installed);
}

void ProtectionSettingsView::showEvent(QShowEvent* event) {
  // Refreshes on every show, since the domain list and the managed-configuration state are read
  // here directly and no signal in this view reports their changes.
  refresh();
  QWidget::showEvent(event);
}

}  // namespace kestrune
