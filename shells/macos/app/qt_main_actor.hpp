#pragma once
// The main actor on the Qt event loop: posted work runs on the GUI thread in order, delayed work
// through single-shot timers.

#include <QObject>

#include "support/main_actor.hpp"

namespace velmora::mac {

class QtMainActor final : public MainActor {
 public:
  // `context` lives on the GUI thread; work posted after it is gone is dropped.
  explicit QtMainActor(QObject* context);
  void post(std::function<void()> work) override;
  TimerHandle postAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
  bool isCurrent() const override;

 private:
  QObject* context_;
};

}  // namespace velmora::mac
