/*
 * Builds the About tab as one centred column: a symbol, the name, a tagline, the version, an
 * update button with a caption, a divider and a local-detection statement. The button starts a
 * check on the shared AutoUpdater. refresh() copies the updater's state onto the button's enabled
 * flag, its tooltip and the caption. It runs once at construction and again on each
 * canCheckForUpdatesChanged signal.
 */
#include "app/about_view.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/view_parts.h"
#include "platform/version.h"

namespace kestrune {

QString AboutView::versionText(const QString& version) {
  // An empty build version falls back: "" gives "0.1.0", while "2.3" is returned unchanged.
  return version.isEmpty() ? QStringLiteral("0.1.0") : version;
}

AboutView::AboutView(AutoUpdater& updater, QWidget* parent) : QWidget(parent), updater(updater) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(20, 40, 20, 20);
  stack->setSpacing(12);
  stack->addWidget(new SymbolLabel(QStringLiteral("shield.checkered"), colors::accent(), 48, this),
                   0, Qt::AlignHCenter);
  stack->addWidget(
      makeLabel(QStringLiteral("Kestrune"), TextStyle::title, colors::primaryText(), this, true), 0,
      Qt::AlignHCenter);
  stack->addWidget(makeLabel(QStringLiteral("Prompt Injection Firewall"), TextStyle::callout,
                             colors::secondaryText(), this),
                   0, Qt::AlignHCenter);
  QLabel* version =
      makeLabel(QStringLiteral("Version ") + versionText(QString::fromUtf8(kAppVersion)),
                TextStyle::caption, colors::secondaryText(), this);
  version->setObjectName("versionText");
  stack->addWidget(version, 0, Qt::AlignHCenter);
  updatesButton = new QPushButton(QStringLiteral("Check for Updates..."), this);
  updatesButton->setObjectName("updatesButton");
  updatesButton->setAccessibleName(updatesButton->text());
  stack->addWidget(updatesButton, 0, Qt::AlignHCenter);
  // The click calls through the stored updater reference; the connection's context is this widget,
  // so it goes away with the tab.
  connect(updatesButton, &QPushButton::clicked, this, [this] { this->updater.checkForUpdates(); });
  updatesReason = makeLabel(QString(), TextStyle::caption, colors::secondaryText(), this);
  updatesReason->setObjectName("updatesReason");
  updatesReason->setWordWrap(true);
  updatesReason->setAlignment(Qt::AlignHCenter);
  // The full width of the tab, centred text: an aligned word-wrapped label would get one
  // line's width and lose the rest.
  stack->addWidget(updatesReason);
  stack->addWidget(makeDivider(this, 200), 0, Qt::AlignHCenter);
  QLabel* statement =
      makeLabel(QStringLiteral("All detection runs locally.\nNo data ever leaves your machine."),
                TextStyle::caption, colors::secondaryText(), this);
  statement->setAlignment(Qt::AlignHCenter);
  statement->setMaximumWidth(300);
  stack->addWidget(statement, 0, Qt::AlignHCenter);
  stack->addStretch(1);
  // setCanCheck sets `checking` before it emits, so refresh() already sees "Checking for
  // updates..." as the reason when the button turns off.
  connect(&updater, &AutoUpdater::canCheckForUpdatesChanged, this, &AboutView::refresh);
  // The updater sets its first canCheck without a signal, so this call is the only thing that
  // disables the button in a build with no feed.
  refresh();
}

void AboutView::refresh() {
  updatesButton->setEnabled(updater.canCheckForUpdates());
  QString reason = updater.unavailableReason();
  updatesButton->setToolTip(reason);
  updatesReason->setText(reason);
  // An empty reason hides the caption, so it takes no height in the column.
  updatesReason->setVisible(!reason.isEmpty());
}

}  // namespace kestrune
