/*
 * Lets waiters block until a one-way flag is set, and sets that flag through a movable guard when
 * it finishes, is assigned over or is destroyed.
 */
#include "monitoring/startup_event_admission.hpp"

#include "rt/condition_wait.hpp"

namespace velmora::monitoring {

bool StartupEventAdmission::mark_admitted() noexcept {
  // Of several concurrent callers, exactly one reads false here and goes on to notify.
  if (admitted_.exchange(true, std::memory_order_seq_cst)) return false;
  // Taking the lock orders this wake-up after any waiter's check of the flag.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
  return true;
}

std::optional<rt::Wake> StartupEventAdmission::wait(rt::Deadline deadline, const rt::Interrupt& interrupt) const {
  std::unique_lock lock(mutex_);
  return rt::detail::wait_until_ready(changed_, lock, deadline, interrupt, [&] { return admitted(); });
}

StartupEventAdmissionCompletionGuard& StartupEventAdmissionCompletionGuard::operator=(
    StartupEventAdmissionCompletionGuard&& other) noexcept {
  if (this != &other) {
    // Overwriting the pointer without this would drop the old admission and leave its waiters
    // asleep.
    signal();
    admission_ = std::move(other.admission_);
  }
  return *this;
}

void StartupEventAdmissionCompletionGuard::signal() noexcept {
  // The move empties the member, so the destructor's call after finish() does nothing.
  if (auto admission = std::move(admission_)) admission->mark_admitted();
}

}  // namespace velmora::monitoring
