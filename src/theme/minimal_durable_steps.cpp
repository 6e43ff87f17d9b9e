/*
 * Holds one process-wide observer with its step counter and calls it after each noted step.
 */
#include "theme/minimal_durable_steps.hpp"

#include <utility>

namespace velmora::theme::minimal {
namespace {

struct DurableStepCount {
  std::function<void(std::size_t)> observer;
  std::size_t steps = 0;
};

DurableStepCount& durable_step_count() {
  static DurableStepCount count;
  return count;
}

}  // namespace

void observe_durable_steps(std::function<void(std::size_t step)> observer) {
  durable_step_count() = DurableStepCount{std::move(observer), 0};
}

void note_durable_step() {
  DurableStepCount& count = durable_step_count();
  // The count advances only while an observer is installed, so the first step it sees is 1.
  if (count.observer) count.observer(++count.steps);
}

}  // namespace velmora::theme::minimal
