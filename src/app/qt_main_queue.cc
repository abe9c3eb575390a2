#include "app/qt_main_queue.h"

#include <QMetaObject>

namespace kestrune {

QtMainQueue::QtMainQueue() : context(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(std::function<void()> task) {
  // A queued functor call on a QObject runs in that object's thread; Qt drops it when the
  // object is deleted before the event is delivered.
  QMetaObject::invokeMethod(
      context.get(), [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

}  // namespace kestrune
