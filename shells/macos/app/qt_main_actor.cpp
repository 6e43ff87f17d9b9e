#include "qt_main_actor.hpp"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace velmora::mac {

QtMainActor::QtMainActor(QObject* context) : context_(context) {}

void QtMainActor::post(std::function<void()> work) {
  QMetaObject::invokeMethod(
      context_, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

TimerHandle QtMainActor::postAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
  QMetaObject::invokeMethod(
      context_,
      [this, ms, cancelled, work = std::move(work)] {
        QTimer::singleShot(ms, context_, [cancelled, work] {
          if (!cancelled->load()) work();
        });
      },
      Qt::QueuedConnection);
  return TimerHandle(cancelled);
}

bool QtMainActor::isCurrent() const { return QThread::currentThread() == context_->thread(); }

}  // namespace velmora::mac
