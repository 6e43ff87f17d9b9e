#include "qt_main_actor.hpp"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace velmora::mac {

QtMainActor::QtMainActor(QObject* context) : thread_(context->thread()), receiver_(std::make_unique<QObject>()) {
  receiver_->moveToThread(thread_);
}

QtMainActor::~QtMainActor() { close(); }

void QtMainActor::close() {
  {
    const std::lock_guard lock(mutex_);
    open_ = false;
  }
  // Deleting the receiver destroys the work still queued on it (and its pending timers) now, while
  // the actor still exists: a closure may hold the last reference to an owner whose teardown joins
  // workers that post here. Left queued on the application, those closures would outlive the actor
  // and post to a receiver already gone.
  receiver_.reset();
}

void QtMainActor::queue(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (!open_) {
    lock.unlock();
    return;  // `work` is destroyed here, outside the lock
  }
  QMetaObject::invokeMethod(
      receiver_.get(), [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

void QtMainActor::post(std::function<void()> work) { queue(std::move(work)); }

TimerHandle QtMainActor::postAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
  QObject* receiver = receiver_.get();
  queue([receiver, ms, cancelled, work = std::move(work)] {
    QTimer::singleShot(ms, receiver, [cancelled, work] {
      if (!cancelled->load()) work();
    });
  });
  return TimerHandle(cancelled);
}

bool QtMainActor::isCurrent() const { return QThread::currentThread() == thread_; }

}  // namespace velmora::mac
