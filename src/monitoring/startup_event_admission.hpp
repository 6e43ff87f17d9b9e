#pragma once
// The startup-event admission handshake of one server launch.
//
// StartupEventAdmission is the flag (false until set, set once, never cleared) and its wake-all
// notification; the startup spawn signal holds one in its shared state and hands it out as a
// shared reference (an aliasing shared_ptr keeps the whole state alive). The launcher waits on
// it before it spawns the server; the startup monitor's completion guard sets it once the
// startup-started event's publish has returned, or when the monitor ends before that.
//
// StartupEventAdmissionCompletionGuard is single-use: finishing it, or dropping it unfinished,
// sets the flag and gives up its reference; a guard without a reference does nothing. Only
// the call that changes the flag from false to true wakes the waiters.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/deadline.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

class StartupEventAdmission {
 public:
  StartupEventAdmission() = default;
  StartupEventAdmission(const StartupEventAdmission&) = delete;
  StartupEventAdmission& operator=(const StartupEventAdmission&) = delete;

  // Whether the startup event's admission has been attempted (an acquiring read).
  bool admitted() const noexcept { return admitted_.load(std::memory_order_acquire); }

  // Sets the flag; true when this call set it (and woke the waiters).
  bool mark_admitted() noexcept;

  // Blocks until the flag is set: nothing then, otherwise the boundary that ended the wait.
  // A flag set before the call returns at once; a wake-up is never lost.
  std::optional<rt::Wake> wait(rt::Deadline deadline, const rt::Interrupt& interrupt) const;

 private:
  std::atomic<bool> admitted_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
};

class StartupEventAdmissionCompletionGuard {
 public:
  // A guard for a start without a spawn signal: it signals nothing.
  StartupEventAdmissionCompletionGuard() noexcept = default;
  explicit StartupEventAdmissionCompletionGuard(std::shared_ptr<StartupEventAdmission> admission) noexcept
      : admission_(std::move(admission)) {}
  StartupEventAdmissionCompletionGuard(StartupEventAdmissionCompletionGuard&&) noexcept = default;
  StartupEventAdmissionCompletionGuard& operator=(StartupEventAdmissionCompletionGuard&& other) noexcept;
  StartupEventAdmissionCompletionGuard(const StartupEventAdmissionCompletionGuard&) = delete;
  StartupEventAdmissionCompletionGuard& operator=(const StartupEventAdmissionCompletionGuard&) = delete;
  ~StartupEventAdmissionCompletionGuard() { signal(); }

  // Consumes the guard and signals completion.
  void finish() && { signal(); }

 private:
  void signal() noexcept;
  std::shared_ptr<StartupEventAdmission> admission_;
};

}  // namespace velmora::monitoring
