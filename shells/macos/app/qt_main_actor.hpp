#pragma once
// The main actor on the Qt event loop: posted work runs on the GUI thread in order, delayed work
// through single-shot timers.

#include <QObject>
#include <QThread>
#include <memory>
#include <mutex>

#include "support/main_actor.hpp"

namespace velmora::mac {

class QtMainActor final : public MainActor {
 public:
  // `context` gives the GUI thread. Work is queued on a receiver of the actor's own.
  explicit QtMainActor(QObject* context);
  // Closes the actor.
  ~QtMainActor() override;
  QtMainActor(const QtMainActor&) = delete;
  QtMainActor& operator=(const QtMainActor&) = delete;

  void post(std::function<void()> work) override;
  TimerHandle postAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
  bool isCurrent() const override;
  // On the GUI thread, before the application goes: destroys the work still queued and drops all
  // work posted from then on. A program whose workers may still post after main returns closes its
  // actor and keeps the object to the end of the process.
  void close();

 private:
  // Queues `work` unless the actor is closing; what it drops is destroyed after the lock is released,
  // since dropping a closure may post again.
  void queue(std::function<void()> work);

  QThread* thread_;
  std::unique_ptr<QObject> receiver_;
  std::mutex mutex_;
  bool open_ = true;
};

}  // namespace velmora::mac
