#ifndef KESTRUNE_APP_AUTO_UPDATER_H_
#define KESTRUNE_APP_AUTO_UPDATER_H_

#include <QObject>
#include <QString>
#include <memory>
#include <string>

#include "app/update_checker.h"

namespace kestrune {

// The update wrapper the panel and the About tab use. A check fetches the signed feed on
// a worker thread and publishes its result on the GUI thread (checkFinished); the app
// shows it in its own dialog. canCheckForUpdates is true while a feed is configured and no
// check runs. GUI thread only.
class AutoUpdater : public QObject {
  Q_OBJECT

 public:
  struct Configuration {
    std::string feedURL;       // empty: no feed, checks are never possible
    std::string publicKeyPEM;  // Ed25519, the key the feed's signature must verify against
    std::string currentVersion;
    update_checker::FetchOptions fetch;
  };

  // The production configuration: the "updateFeedURL" setting when it is a non-empty
  // string, else the feed chosen at build time; the built-in key; this build's version.
  static Configuration defaultConfiguration();

  explicit AutoUpdater(Configuration configuration, QObject* parent = nullptr);
  ~AutoUpdater() override;

  bool canCheckForUpdates() const { return canCheck; }

  // Why a check cannot start now, for the disabled button's tooltip and caption; empty
  // while one can.
  QString unavailableReason() const;

  // Starts a user-initiated check; does nothing while one runs or without a feed.
  void checkForUpdates();

  const Configuration& configuration() const { return config; }

 signals:
  void canCheckForUpdatesChanged(bool canCheck);
  void checkFinished(const kestrune::UpdateCheckResult& result);

 private:
  void setCanCheck(bool value);

  Configuration config;
  bool canCheck = false;
  bool checking = false;
  // Shared with the worker so that a result arriving after destruction is dropped.
  std::shared_ptr<bool> alive;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_AUTO_UPDATER_H_
