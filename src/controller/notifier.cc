/*
 * Formats each notification as one line and prints it with printLine; line() is static, so the
 * text can be built without posting.
 */
#include "controller/notifier.h"

#include "platform/console.h"

namespace kestrune {

std::string PrintingNotifier::line(const Notification& notification) {
  return "[kestrune] Notification: " + notification.title + ": " + notification.body +
         (notification.sound ? "" : " (silent)");
}

void PrintingNotifier::post(const Notification& notification) {
  printLine(line(notification));
}

}  // namespace kestrune
