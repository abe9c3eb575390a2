#include "app/qt_main_queue.h"

#include <QMetaObject>
#include <QTimer>

namespace kestrune {

QtMainQueue::QtMainQueue() : context(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(std::function<void()> task) {
  // A queued functor call on a QObject runs in that object's thread; Qt drops it when the
  // object is deleted before the event is delivered.
  QMetaObject::invokeMethod(
      context.get(), [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

void QtMainQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  // The timer is started on the GUI thread, which has the event loop it needs.
  QObject* target = context.get();
  post([target, delay, task = std::move(task)]() mutable {
    QTimer::singleShot(delay, target, std::move(task));
  });
}

}  // namespace kestrune
