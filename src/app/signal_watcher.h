#ifndef KESTRUNE_APP_SIGNAL_WATCHER_H_
#define KESTRUNE_APP_SIGNAL_WATCHER_H_

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace kestrune {

// Delivers SIGINT (Ctrl-C in the terminal that started the app) to the Qt event loop: the
// signal handler only writes a byte to a pipe, and `handler` runs on the GUI thread when
// the loop reads it. One watcher per process; the previous disposition is restored when it
// is destroyed.
class InterruptWatcher : public QObject {
 public:
  explicit InterruptWatcher(std::function<void()> handler, QObject* parent = nullptr);
  ~InterruptWatcher() override;

  bool active() const { return notifier != nullptr; }

 private:
  std::function<void()> handler;
  std::unique_ptr<QSocketNotifier> notifier;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_SIGNAL_WATCHER_H_
