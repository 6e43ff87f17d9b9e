#pragma once
// The small guards an admission relies on: the validated compiler binding, the control one
// attempt shares with the party waiting for its result, and the admit guard an attempt
// runs before it changes a record and again before it writes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "build_memory_admission/bindings.hpp"
#include "error/result.hpp"
#include "rt/deadline.hpp"

namespace velmora::build_memory_admission {

// The caller's description of a compiler process.
struct BuildMemoryCompilerBinding {
  std::optional<std::uint64_t> maximum_heap_mebibytes;  // the heap it was started with
  std::uint32_t pid = 0;
  std::string process_instance_id;
};

struct ValidatedCompilerBinding {
  std::optional<std::uint64_t> maximum_heap_mebibytes;
  ProcessBinding binding;
  friend bool operator==(const ValidatedCompilerBinding&, const ValidatedCompilerBinding&) = default;

  // The identity as a process binding (its messages), then "exact compiler maximum heap must
  // be a non-zero MiB value" for a heap of 0. An absent heap stays absent.
  static Result<ValidatedCompilerBinding> try_from(const BuildMemoryCompilerBinding& compiler);
};

// One byte shared by an attempt's worker and its waiter; it leaves Pending exactly once.
class AdmissionAttemptControl {
 public:
  enum class State : std::uint8_t { Pending = 0, Acknowledged = 1, Retired = 2 };

  // Pending -> Acknowledged; true when this call made the change.
  bool acknowledge() noexcept { return move_from_pending(State::Acknowledged); }
  // Pending -> Retired; true when this call made the change.
  bool retire() noexcept { return move_from_pending(State::Retired); }
  State state() const noexcept { return static_cast<State>(state_.load(std::memory_order_acquire)); }

 private:
  bool move_from_pending(State to) noexcept {
    std::uint8_t expected = static_cast<std::uint8_t>(State::Pending);
    return state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel);
  }
  std::atomic<std::uint8_t> state_{static_cast<std::uint8_t>(State::Pending)};
};

// The last check before a record changes and before the registry is written: the admission
// window, then a retired control fails with BuildCancelled "Build-memory admission attempt
// was permanently retired". Open and acknowledged attempts pass.
Status admit_guard(const std::optional<std::filesystem::path>& marker, std::optional<rt::Clock::time_point> deadline,
                   const AdmissionAttemptControl* control);
VelmoraError attempt_retired_error();

}  // namespace velmora::build_memory_admission
