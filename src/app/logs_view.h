#ifndef KESTRUNE_APP_LOGS_VIEW_H_
#define KESTRUNE_APP_LOGS_VIEW_H_

#include <QString>
#include <QWidget>
#include <chrono>

#include "app/app_controller.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace kestrune {

// The Logs tab: the activity list, newest first, with its count, "Clear" (which empties
// the list and nothing else) and a placeholder while it is empty. Rows show the message
// (at most three lines) and the time of day. GUI thread only.
class LogsView : public QWidget {
 public:
  explicit LogsView(AppController& controller, QWidget* parent = nullptr);

  // The count line, "<n> entries".
  QString countText() const;
  bool showsPlaceholder() const;
  int rowCount() const;
  // Row `index` in list order (0 = newest).
  QWidget* row(int index) const;

  // The time of day in the user's locale.
  static QString timeOfDay(std::chrono::system_clock::time_point time);

  void refresh();

 private:
  AppController& controller;
  QLabel* countLabel;
  QPushButton* clearButton;
  QStackedWidget* content;
  QWidget* rows;
  QVBoxLayout* rowLayout;
  std::string shownFirstId;
  size_t shownCount = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_LOGS_VIEW_H_
