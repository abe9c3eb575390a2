#ifndef KESTRUNE_APP_DBUS_NOTIFIER_H_
#define KESTRUNE_APP_DBUS_NOTIFIER_H_

#include <QDBusConnection>
#include <QString>

#include "controller/notifier.h"

namespace kestrune {

// The controller's notifications as desktop notifications: one
// org.freedesktop.Notifications.Notify call per notification on the session bus, app name
// "Kestrune", hint "desktop-entry" = "kestrune", and "sound-name" = "message-new-instant"
// or, when silent, "suppress-sound" = true. The call is sent without waiting for its
// reply; with no bus or no notification service nothing is shown and nothing else
// changes. GUI thread (the controller's main queue).
class DBusNotifier : public Notifier {
 public:
  static constexpr const char kService[] = "org.freedesktop.Notifications";
  static constexpr const char kPath[] = "/org/freedesktop/Notifications";
  static constexpr const char kInterface[] = "org.freedesktop.Notifications";

  explicit DBusNotifier(QDBusConnection connection = QDBusConnection::sessionBus());

  void post(const Notification& notification) override;

 private:
  QDBusConnection connection;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_DBUS_NOTIFIER_H_
