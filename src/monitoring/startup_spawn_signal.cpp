#include "monitoring/startup_spawn_signal.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>

#include "process_scan/instance_id.hpp"
#include "rt/condition_wait.hpp"

namespace velmora::monitoring {

struct StartupSpawnSignal::Inner {
  std::mutex mutex;
  std::condition_variable_any state_changed;
  StartupSpawnState state;
  // A generation bumped on every change, so a waiter can tell a change from a slice that ran out.
  std::uint64_t generation = 0;
  StartupEventAdmission admission;

  // Publishes a change: the caller has already written the state under the lock and released it.
  void wake() { state_changed.notify_all(); }
};

StartupSpawnSignal StartupSpawnSignal::pending() { return StartupSpawnSignal(std::make_shared<Inner>()); }

StartupSpawnTransition StartupSpawnSignal::mark_spawned(std::uint64_t spawned_at_unix_ms,
                                                        std::optional<std::uint32_t> pid) const {
  // The identity is read before the lock is taken: /proc reads never run under it.
  std::optional<std::string> instance_id;
  if (pid && *pid <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    instance_id = process_scan::current_process_instance_id(static_cast<std::int32_t>(*pid));
  }
  StartupSpawnTransition transition;
  {
    std::lock_guard lock(inner_->mutex);
    if (!inner_->state.is_pending()) return StartupSpawnTransition::AlreadySettled;
    if (pid && !instance_id) {
      inner_->state = StartupSpawnState::aborted();
      transition = StartupSpawnTransition::IdentityUnavailable;
    } else {
      std::optional<ExactServerProcess> exact;
      if (pid) exact = ExactServerProcess{*pid, std::move(*instance_id)};
      inner_->state = StartupSpawnState::spawned(std::move(exact), spawned_at_unix_ms);
      transition = StartupSpawnTransition::Recorded;
    }
    ++inner_->generation;
  }
  inner_->wake();
  return transition;
}

bool StartupSpawnSignal::bind_wrapper_spawned_exact_process(std::uint64_t spawned_at_unix_ms,
                                                            const ExactServerProcess& process) const {
  {
    std::lock_guard lock(inner_->mutex);
    auto& state = inner_->state;
    if (state.kind != StartupSpawnStateKind::Spawned || state.spawned_at_unix_ms != spawned_at_unix_ms) return false;
    if (state.exact_process) return *state.exact_process == process;
    state.exact_process = process;
    ++inner_->generation;
  }
  inner_->wake();
  return true;
}

bool StartupSpawnSignal::abort() const {
  {
    std::lock_guard lock(inner_->mutex);
    if (!inner_->state.is_pending()) return false;
    inner_->state = StartupSpawnState::aborted();
    ++inner_->generation;
  }
  inner_->wake();
  return true;
}

StartupSpawnState StartupSpawnSignal::state() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->state;
}

std::expected<StartupSpawnState, rt::Wake> StartupSpawnSignal::wait(rt::Deadline deadline,
                                                                    const rt::Interrupt& interrupt) const {
  std::unique_lock lock(inner_->mutex);
  if (auto woke = rt::detail::wait_until_ready(inner_->state_changed, lock, deadline, interrupt,
                                               [&] { return !inner_->state.is_pending(); })) {
    return std::unexpected(*woke);
  }
  return inner_->state;
}

std::optional<ExactServerProcess> StartupSpawnSignal::wait_for_exact_process_binding_impl(
    const std::function<bool()>& stopped, std::chrono::milliseconds period, rt::Deadline deadline,
    const rt::Interrupt& interrupt) const {
  if (period < std::chrono::milliseconds(1)) period = std::chrono::milliseconds(1);
  std::unique_lock lock(inner_->mutex);
  for (;;) {
    // The stop flag is tested without the lock: its owner may set it from any thread.
    lock.unlock();
    const bool stop = stopped();
    lock.lock();
    if (stop) return std::nullopt;
    const auto& state = inner_->state;
    if (state.kind == StartupSpawnStateKind::Aborted) return std::nullopt;
    if (state.kind == StartupSpawnStateKind::Spawned && state.exact_process) return state.exact_process;
    // Pending, or Spawned without an exact process yet: wait for a change or one period.
    const auto seen = inner_->generation;
    const auto slice = deadline.earliest(rt::Deadline::after(period));
    const auto woke = rt::detail::wait_until_ready(inner_->state_changed, lock, slice, interrupt,
                                                   [&] { return inner_->generation != seen; });
    if (woke == rt::Wake::stopped || woke == rt::Wake::checkpoint) return std::nullopt;
    if (woke == rt::Wake::deadline && deadline.passed()) return std::nullopt;
  }
}

std::optional<rt::Wake> StartupSpawnSignal::wait_for_startup_event_admission(rt::Deadline deadline,
                                                                             const rt::Interrupt& interrupt) const {
  return inner_->admission.wait(deadline, interrupt);
}

bool StartupSpawnSignal::startup_event_admitted() const noexcept { return inner_->admission.admitted(); }

std::shared_ptr<StartupEventAdmission> StartupSpawnSignal::startup_event_admission() const {
  return std::shared_ptr<StartupEventAdmission>(inner_, &inner_->admission);
}

}  // namespace velmora::monitoring
