/*
 * Runs update checks from a configuration taken from settings and build constants. checkForUpdates
 * sets `checking`, turns canCheck off, and runs update_checker::check on a detached thread. The
 * result comes back to the GUI thread through the application object's event queue. The shared
 * `alive` flag and a QPointer let a late result be dropped once the updater is gone.
 */
#include "app/auto_updater.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <thread>

#include "app/update_config.h"
#include "platform/user_defaults.h"
#include "platform/version.h"

namespace kestrune {

AutoUpdater::Configuration AutoUpdater::defaultConfiguration() {
  Configuration configuration;
  std::optional<std::string> setting = UserDefaults().string("updateFeedURL");
  // A missing setting and an empty string both fall back to the built-in feed.
  configuration.feedURL = setting && !setting->empty() ? *setting : kBuiltinUpdateFeedURL;
  configuration.publicKeyPEM = kUpdatePublicKeyPEM;
  configuration.currentVersion = kAppVersion;
  return configuration;
}

AutoUpdater::AutoUpdater(Configuration configuration, QObject* parent)
    : QObject(parent), config(std::move(configuration)), alive(std::make_shared<bool>(true)) {
  qRegisterMetaType<kestrune::UpdateCheckResult>("kestrune::UpdateCheckResult");
  // The first value is set directly, so no canCheckForUpdatesChanged is emitted at construction.
  canCheck = !config.feedURL.empty();
}

AutoUpdater::~AutoUpdater() {
  *alive = false;
}

void AutoUpdater::setCanCheck(bool value) {
  // The signal fires only on a real change, so repeated calls emit nothing.
  if (canCheck != value) {
    canCheck = value;
    emit canCheckForUpdatesChanged(canCheck);
  }
}

void AutoUpdater::checkForUpdates() {
  if (checking || config.feedURL.empty()) {
    return;
  }
  checking = true;
  setCanCheck(false);
  QPointer<AutoUpdater> self(this);
  // The worker gets copies of the configuration and the `alive` pointer, so it never reads the
  // updater's members itself.
  std::thread([self, config = config, alive = alive] {
    UpdateCheckResult result = update_checker::check(config.feedURL, config.publicKeyPEM,
                                                     config.currentVersion, config.fetch);
    // `self` is only dereferenced on the GUI thread, where the updater is destroyed.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, result, alive] {
          // Either guard drops the result: `alive` is false after the destructor runs, and the
          // QPointer is null once the QObject is gone.
          if (!*alive || !self) {
            return;
          }
          self->checking = false;
          // Checks become possible again only while a feed is set.
          self->setCanCheck(!self->config.feedURL.empty());
          emit self->checkFinished(result);
        },
        Qt::QueuedConnection);
  }).detach();
}

QString AutoUpdater::unavailableReason() const {
  // The missing feed is reported before a running check, since without a feed no check can start.
  if (config.feedURL.empty()) {
    return QStringLiteral(
        "No update feed is set for this build, so Kestrune cannot check for updates.");
  }
  if (checking) {
    return QStringLiteral("Checking for updates...");
  }
  return QString();
}

}  // namespace kestrune
