#ifndef KESTRUNE_CONTROLLER_NOTIFIER_H_
#define KESTRUNE_CONTROLLER_NOTIFIER_H_

#include <string>

namespace kestrune {

// A user notification shown at once (no trigger).
struct Notification {
  std::string identifier;  // a new UUID in text form for every notification
  std::string title;
  std::string body;
  bool sound = true;  // the desktop's default notification sound; false = silent
};

// Where the controller's notifications go: the desktop's notification service in the
// desktop app, lines on standard output in `kestrune serve`. Called on the main queue;
// delivery is best effort and its outcome is not reported.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void post(const Notification& notification) = 0;
};

// Prints each notification as one line:
// "[kestrune] Notification: <title>: <body>", with " (silent)" when it has no sound.
class PrintingNotifier : public Notifier {
 public:
  void post(const Notification& notification) override;

  static std::string line(const Notification& notification);
};

}  // namespace kestrune

#endif  // KESTRUNE_CONTROLLER_NOTIFIER_H_
