#include "app/dbus_notifier.h"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace kestrune {

DBusNotifier::DBusNotifier(QDBusConnection connection) : connection(std::move(connection)) {}

void DBusNotifier::post(const Notification& notification) {
  if (!connection.isConnected()) {
    return;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("kestrune"));
  if (notification.sound) {
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  } else {
    hints.insert(QStringLiteral("suppress-sound"), true);
  }
  call << QStringLiteral("Kestrune") << 0u << QStringLiteral("kestrune")
       << QString::fromStdString(notification.title) << QString::fromStdString(notification.body)
       << QStringList() << hints << -1;
  // The reply (the notification id, or an error when no service is there) is not used;
  // the bus may start a notification daemon on demand.
  connection.send(call);
}

}  // namespace kestrune
