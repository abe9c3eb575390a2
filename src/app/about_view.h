#ifndef KESTRUNE_APP_ABOUT_VIEW_H_
#define KESTRUNE_APP_ABOUT_VIEW_H_

#include <QString>
#include <QWidget>

#include "app/auto_updater.h"

class QLabel;
class QPushButton;

namespace kestrune {

// The About tab: name, tagline, version, the update check and the statement that
// detection is local. GUI thread only.
class AboutView : public QWidget {
 public:
  explicit AboutView(AutoUpdater& updater, QWidget* parent = nullptr);

  // `version` when it is not empty, else "0.1.0".
  static QString versionText(const QString& version);

  void refresh();

 private:
  AutoUpdater& updater;
  QPushButton* updatesButton;
  QLabel* updatesReason;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_ABOUT_VIEW_H_
