#pragma once
// The handshake between the server launcher and the startup monitor of one server launch.
//
// StartupSpawnSignal is a cheap, cloneable, thread-safe handle; all copies share one state:
//   Pending  -> Spawned (mark_spawned) or Aborted (abort, or mark_spawned with a pid whose
//               instance id cannot be read);
//   Spawned and Aborted are final. Within Spawned the exact process goes from none to one value
//   once (bind_wrapper_spawned_exact_process with the matching spawn time).
// The shared state also holds the startup-event admission flag with its own wake-up, so
// admission never contends with the spawn state lock.
//
// Calling order for one launch: the launcher creates the signal, starts the monitor with a copy,
// waits for the startup-event admission, spawns the server, then calls mark_spawned (or abort on
// any path that gives the launch up). Waits end on the state change, the deadline or a stop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "monitoring/startup_event_admission.hpp"
#include "rt/deadline.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

// One exact process instance: equal only when pid and instance id both are.
struct ExactServerProcess {
  std::uint32_t pid = 0;
  std::string process_instance_id;

  bool operator==(const ExactServerProcess&) const = default;
};

enum class StartupSpawnStateKind { Pending, Spawned, Aborted };

struct StartupSpawnState {
  StartupSpawnStateKind kind = StartupSpawnStateKind::Pending;
  // Only for Spawned.
  std::optional<ExactServerProcess> exact_process;
  // Only for Spawned: Unix ms taken by the launcher right before it started the server; also the
  // identity of this spawn for the wrapper binding.
  std::uint64_t spawned_at_unix_ms = 0;

  static StartupSpawnState pending() { return {}; }
  static StartupSpawnState aborted() { return {StartupSpawnStateKind::Aborted, std::nullopt, 0}; }
  static StartupSpawnState spawned(std::optional<ExactServerProcess> exact, std::uint64_t at) {
    return {StartupSpawnStateKind::Spawned, std::move(exact), at};
  }
  bool is_pending() const noexcept { return kind == StartupSpawnStateKind::Pending; }
  bool operator==(const StartupSpawnState&) const = default;
};

enum class StartupSpawnTransition { Recorded, AlreadySettled, IdentityUnavailable };

class StartupSpawnSignal {
 public:
  // A new signal: Pending, admission not yet set.
  static StartupSpawnSignal pending();

  // Records the spawn. With a pid (the started process is itself the server JVM) its instance
  // id is read first; an unreadable one aborts the launch (IdentityUnavailable). A signal that is
  // no longer Pending is left alone (AlreadySettled). Wakes waiters on every change.
  StartupSpawnTransition mark_spawned(std::uint64_t spawned_at_unix_ms, std::optional<std::uint32_t> pid) const;

  // Binds the server JVM found behind a wrapper launch: true when the state is Spawned at this
  // spawn time and either had no exact process (it is stored now) or already holds exactly this
  // one. False in every other state or for another spawn time.
  bool bind_wrapper_spawned_exact_process(std::uint64_t spawned_at_unix_ms, const ExactServerProcess& process) const;

  // Pending -> Aborted; true when this call made that change. A recorded spawn stays.
  bool abort() const;

  StartupSpawnState state() const;

  // The first state that is not Pending, or the boundary that ended the wait first.
  std::expected<StartupSpawnState, rt::Wake> wait(rt::Deadline deadline, const rt::Interrupt& interrupt) const;

  // The exact process once Spawned with one; nothing on Aborted, when `stopped()` holds (tested
  // before each reading of the state), or when the deadline or a stop request ends the wait.
  // Re-tests at least every `period` (the caller clamps it).
  template <class Stopped>
  std::optional<ExactServerProcess> wait_for_exact_process_binding_or_stop(Stopped&& stopped,
                                                                           std::chrono::milliseconds period,
                                                                           rt::Deadline deadline,
                                                                           const rt::Interrupt& interrupt) const {
    return wait_for_exact_process_binding_impl([&] { return static_cast<bool>(stopped()); }, period, deadline,
                                               interrupt);
  }

  // Returns once the startup-event admission flag is set (nothing), or the boundary that ended
  // the wait first.
  std::optional<rt::Wake> wait_for_startup_event_admission(rt::Deadline deadline, const rt::Interrupt& interrupt) const;
  bool startup_event_admitted() const noexcept;

  // The admission flag of this launch, sharing ownership of the whole state; what the monitor's
  // StartupEventAdmissionCompletionGuard holds.
  std::shared_ptr<StartupEventAdmission> startup_event_admission() const;
  StartupEventAdmissionCompletionGuard admission_guard() const {
    return StartupEventAdmissionCompletionGuard(startup_event_admission());
  }

  // Copies share their state; equal when they are copies of one signal.
  bool operator==(const StartupSpawnSignal& other) const noexcept { return inner_ == other.inner_; }

  struct Inner;

 private:
  explicit StartupSpawnSignal(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::optional<ExactServerProcess> wait_for_exact_process_binding_impl(const std::function<bool()>& stopped,
                                                                        std::chrono::milliseconds period,
                                                                        rt::Deadline deadline,
                                                                        const rt::Interrupt& interrupt) const;
  std::shared_ptr<Inner> inner_;
};

}  // namespace velmora::monitoring
