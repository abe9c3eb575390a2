#ifndef KESTRUNE_APP_QT_MAIN_QUEUE_H_
#define KESTRUNE_APP_QT_MAIN_QUEUE_H_

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "platform/main_queue.h"

namespace kestrune {

// The main queue of the desktop app: tasks run on the Qt event loop of the thread that
// created the queue (the GUI thread), in the order posted. post() is safe from any thread;
// tasks posted after the queue is gone are dropped.
class QtMainQueue : public MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;

  void post(std::function<void()> task) override;
  void postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;

 private:
  std::unique_ptr<QObject> context;  // lives on the GUI thread; its events carry the tasks
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_QT_MAIN_QUEUE_H_
