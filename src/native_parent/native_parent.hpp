#pragma once
// The binding of lifecycle work to the native app that started the engine: the work may run only
// while that exact process (its pid and process instance) is still the engine's direct parent.
//
// run_lifecycle_operation runs one operation on the runtime's blocking pool while this thread
// watches the parent every 250 ms (the watch is checked first at every wake-up, so a lost parent
// is never masked by an operation that ends at the same moment). When the parent is lost, the
// cancel marker (if given) is written so the operation's supervised children stop; an operation
// that never started never runs; a started one gets 8 s to wind down: its own error is then the
// result, and a success or an operation still running at the deadline (abandoned, its thread
// left to finish) gives the ownership error. Once the parent is lost no call returns success.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "rt/wait.hpp"

namespace velmora::native_parent {

// "native Velmora lifecycle owner exited or changed".
VelmoraError parent_ownership_error();

class NativeParentOwnership {
 public:
  // The pid must be the engine's current parent ("lifecycle notification authority parent does
  // not match" otherwise, also for 0), its instance must be readable ("native lifecycle parent
  // process identity is unavailable"), and the new binding must pass ensure_current.
  static Result<NativeParentOwnership> bind_current_direct_parent(std::uint32_t pid);

  // Succeeds while the engine's parent is still the recorded pid with the recorded instance;
  // otherwise the ownership error. Two kernel queries; any thread.
  Status ensure_current() const;

  // Returns once ensure_current fails (true), or when the interrupt fires first (false). Checks
  // at once, then every 250 ms.
  bool wait_until_lost(const rt::Interrupt& interrupt = rt::Interrupt::none()) const;

  template <class T>
  Result<T> run_lifecycle_operation(const std::optional<std::filesystem::path>& cancel_marker,
                                    std::move_only_function<Result<T>()> operation) const;

  std::int32_t pid() const noexcept { return pid_; }
  const std::string& instance() const noexcept { return instance_; }

  bool operator==(const NativeParentOwnership&) const = default;

 private:
  NativeParentOwnership(std::int32_t pid, std::string instance) : pid_(pid), instance_(std::move(instance)) {}
  std::int32_t pid_ = 0;
  std::string instance_;
};

struct ParentWatch {
  std::function<bool()> parent_current;  // false once the parent is lost
  std::chrono::milliseconds check_interval{250};
  std::chrono::milliseconds grace{8'000};
};

// The worker behind run_lifecycle_operation, for an operation that keeps its own value: its
// Status is the operation's, the ownership error or the cancel marker's error, as described above.
Status run_lifecycle_operation_with_parent_watch(std::move_only_function<Status()> operation, const ParentWatch& watch,
                                                 const std::optional<std::filesystem::path>& cancel_marker);

// Creates the cancel marker "cancel\n" (create-new, mode 0600, flushed). An existing marker is
// left as it is (cancellation was already requested). A relative path fails with "native
// lifecycle parent-loss cancellation marker must be absolute"; other failures are Io.
Status request_cooperative_cancellation(const std::filesystem::path& marker);

template <class T>
Result<T> NativeParentOwnership::run_lifecycle_operation(const std::optional<std::filesystem::path>& cancel_marker,
                                                         std::move_only_function<Result<T>()> operation) const {
  // The value lives beside the operation: an abandoned operation may still set it.
  auto value = std::make_shared<std::optional<T>>();
  const NativeParentOwnership self = *this;
  const ParentWatch watch{[self] { return self.ensure_current().has_value(); }};
  Status status = run_lifecycle_operation_with_parent_watch(
      [value, operation = std::move(operation)]() mutable -> Status {
        auto result = operation();
        if (!result) return result.error();
        value->emplace(std::move(*result));
        return {};
      },
      watch, cancel_marker);
  if (!status) return status.error();
  return std::move(**value);
}

}  // namespace velmora::native_parent
