/*
 * Shows the controller's log entries, newest first, in a two-page stack: page 0 is the "No
 * Activity" placeholder and page 1 is a scroll area of rows. The row layout always holds the row
 * widgets followed by exactly one stretch, and rowCount(), row() and refresh() all rely on that.
 * refresh() remembers the first entry's id and the count it last showed. It builds rows only for
 * entries added at the front, trims rows past the end, and rebuilds everything when the old first
 * entry is gone.
 */
#include "app/logs_view.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/elided_label.h"
#include "app/view_parts.h"

namespace kestrune {
namespace {

// The stretches above and below centre the icon, title and description vertically.
QWidget* makePlaceholder(QWidget* parent) {
  auto* placeholder = new QWidget(parent);
  placeholder->setObjectName("placeholder");
  auto* stack = new QVBoxLayout(placeholder);
  stack->setSpacing(8);
  stack->addStretch(1);
  stack->addWidget(
      new SymbolLabel(QStringLiteral("doc.text"), colors::secondaryText(), 40, placeholder), 0,
      Qt::AlignHCenter);
  stack->addWidget(makeLabel(QStringLiteral("No Activity"), TextStyle::title2,
                             colors::primaryText(), placeholder, true),
                   0, Qt::AlignHCenter);
  QLabel* description =
      makeLabel(QStringLiteral("Logs will appear here when the proxy processes requests."),
                TextStyle::callout, colors::secondaryText(), placeholder);
  description->setWordWrap(true);
  description->setAlignment(Qt::AlignHCenter);
  stack->addWidget(description);  // full width, so the wrapped text is not cut
  stack->addStretch(1);
  return placeholder;
}

// The message is elided to three lines, but the accessible name carries the full text, a "Blocked:
// " prefix for blocked entries, and the time. TabFocus lets keyboard users reach each row.
QWidget* makeRow(const LogEntry& entry, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName("logRow");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(8);
  auto* symbol =
      entry.blocked
          ? new SymbolLabel(QStringLiteral("exclamationmark.shield.fill"), colors::red(), 12, row)
          : new SymbolLabel(QStringLiteral("checkmark.shield"), colors::green(), 12, row);
  symbol->setObjectName("rowSymbol");
  auto* symbolColumn = new QWidget(row);
  // The fixed column keeps messages aligned whatever the symbol's width.
  symbolColumn->setFixedWidth(16);
  auto* symbolLayout = new QVBoxLayout(symbolColumn);
  symbolLayout->setContentsMargins(0, 2, 0, 0);
  symbolLayout->addWidget(symbol, 0, Qt::AlignHCenter | Qt::AlignTop);
  symbol->setParent(symbolColumn);
  layout->addWidget(symbolColumn, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  auto* message = new ElidedLabel(QString::fromStdString(entry.message), 3, row);
  message->setObjectName("rowMessage");
  applyTextStyle(message, TextStyle::callout);
  column->addWidget(message);
  QLabel* time = makeLabel(LogsView::timeOfDay(entry.timestamp), TextStyle::caption2,
                           colors::secondaryText(), row);
  time->setObjectName("rowTime");
  column->addWidget(time);
  layout->addLayout(column, 1);
  row->setAccessibleName((entry.blocked ? QStringLiteral("Blocked: ") : QString()) +
                         QString::fromStdString(entry.message) + QStringLiteral(", ") +
                         time->text());
  row->setFocusPolicy(Qt::TabFocus);
  return row;
}

}  // namespace

// Only the local time of day is shown, in the locale's short format; the date is dropped.
QString LogsView::timeOfDay(std::chrono::system_clock::time_point time) {
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  QDateTime local = QDateTime::fromMSecsSinceEpoch(millis);
  return QLocale().toString(local.time(), QLocale::ShortFormat);
}

LogsView::LogsView(AppController& controller, QWidget* parent)
    : QWidget(parent), controller(controller) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(16, 16, 16, 16);
  stack->setSpacing(8);
  auto* header = new QHBoxLayout();
  header->addWidget(makeLabel(QStringLiteral("Recent Activity"), TextStyle::headline,
                              colors::primaryText(), this));
  header->addStretch(1);
  countLabel = makeLabel(QString(), TextStyle::caption, colors::secondaryText(), this);
  countLabel->setObjectName("countText");
  header->addWidget(countLabel);
  clearButton = new QPushButton(QStringLiteral("Clear"), this);
  clearButton->setObjectName("clearButton");
  clearButton->setFlat(true);
  clearButton->setAccessibleName(QStringLiteral("Clear"));
  header->addWidget(clearButton);
  stack->addLayout(header);
  connect(clearButton, &QPushButton::clicked, this, [this] { this->controller.clearLogs(); });

  content = new QStackedWidget(this);
  content->addWidget(makePlaceholder(content));
  auto* scroll = new QScrollArea(content);
  scroll->setWidgetResizable(true);
  // With no horizontal scrolling, rows take the viewport's width, which is what the message labels
  // wrap to.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setAccessibleName(QStringLiteral("Recent Activity"));
  rows = new QWidget(scroll);
  rowLayout = new QVBoxLayout(rows);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(0);
  // This stretch must stay last: it keeps rows at the top, and rowCount() subtracts it.
  rowLayout->addStretch(1);
  scroll->setWidget(rows);
  content->addWidget(scroll);
  stack->addWidget(content, 1);

  connect(&controller, &AppController::changed, this, &LogsView::refresh);
  refresh();
}

QString LogsView::countText() const {
  return countLabel->text();
}

bool LogsView::showsPlaceholder() const {
  return content->currentIndex() == 0;
}

int LogsView::rowCount() const {
  return rowLayout->count() - 1;  // the trailing stretch
}

QWidget* LogsView::row(int index) const {
  // Indices outside the rows, including the stretch's index, give nullptr.
  QLayoutItem* item = index >= 0 && index < rowCount() ? rowLayout->itemAt(index) : nullptr;
  return item ? item->widget() : nullptr;
}

void LogsView::refresh() {
  const std::deque<LogEntry>& logs = controller.logs();
  countLabel->setText(QString::number(logs.size()) + QStringLiteral(" entries"));
  // The page is chosen before the early return, so it always matches the list.
  content->setCurrentIndex(logs.empty() ? 0 : 1);
  std::string firstId = logs.empty() ? std::string() : logs.front().id;
  // The list counts as unchanged when its first id and size both match, without comparing the
  // entries in between.
  if (firstId == shownFirstId && logs.size() == shownCount) {
    return;  // the same list: nothing to rebuild
  }
  // Painting is held off so that inserting or deleting many rows repaints once, when updates are
  // re-enabled.
  rows->setUpdatesEnabled(false);
  // The controller adds lines at the front and drops them from the end: only the new rows
  // are built, and rows past the end removed. Anything else (a cleared list) is rebuilt.
  size_t added = logs.size();
  // The index of the previously first entry is the number of new entries. For example, with "a"
  // shown first and the list now c, b, a, …, `added` is 2. If nothing was shown before, or "a" is
  // gone, `added` stays at the full size.
  for (size_t i = 0; i < logs.size(); ++i) {
    if (!shownFirstId.empty() && logs[i].id == shownFirstId) {
      added = i;
      break;
    }
  }
  if (added == logs.size()) {
    // takeAt(0) repeatedly removes every row and keeps the stretch, which is last.
    while (rowLayout->count() > 1) {
      QLayoutItem* item = rowLayout->takeAt(0);
      delete item->widget();
      delete item;
    }
  }
  for (size_t i = 0; i < added; ++i) {
    // New rows go in at the top, in list order, ahead of the rows already shown.
    rowLayout->insertWidget(static_cast<int>(i), makeRow(logs[i], rows));
  }
  // Rows beyond the list's size are the oldest; count() - 2 is the last row before the stretch.
  // For example, 100 shown plus 2 new makes 102 rows, and a 100-entry list drops the last 2.
  while (rowLayout->count() - 1 > static_cast<int>(logs.size())) {
    QLayoutItem* item = rowLayout->takeAt(rowLayout->count() - 2);
    delete item->widget();
    delete item;
  }
  // An empty list leaves `shownFirstId` empty, so the next non-empty list is built from scratch.
  shownFirstId = firstId;
  shownCount = logs.size();
  rows->setUpdatesEnabled(true);
}

}  // namespace kestrune
