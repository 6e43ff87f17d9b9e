#pragma once
// A capacity decision must not rest on one lucky reading of the host. Two readings (before
// and after the process observation) fold into one conservative reading, and on that
// reading unused swap may back part of a claim only while swapping stays quiet over
// measured windows, only at Normal pressure, and only up to the room the swap volume can
// still give after the subsystem's reserves.
//
// On Linux swap never grows (there is no swap growth volume), so readings carry no swap
// growth and qualification always answers not qualified; the rules stay whole for hosts
// that report it.

#include <cstdint>
#include <mutex>
#include <optional>

#include "build_memory_admission/telemetry.hpp"
#include "error/result.hpp"
#include "rt/deadline.hpp"

namespace velmora::build_memory_admission {

// The smaller of every amount that can run out, the larger of every amount used, the worse
// pressure (Normal < Unknown < Warning < Critical); no snapshot when a reading is missing or
// the two disagree in kind. Fails on a changed host total ("build-memory host-total epoch
// changed from {} MiB to {} MiB while telemetry was collected; the memory plan must be
// re-resolved") and on "build-memory enclosing swap capacity overflowed".
Result<std::optional<HostMemorySnapshot>> conservative_host_epoch(const std::optional<HostMemorySnapshot>& opening,
                                                                  const std::optional<HostMemorySnapshot>& closing);

}  // namespace velmora::build_memory_admission

namespace velmora::build_memory_admission::swap_policy {

struct SwapQualification {
  bool qualified = false;
  std::uint64_t qualified_unused_swap_mebibytes = 0;  // 0 unless qualified
  friend bool operator==(const SwapQualification&, const SwapQualification&) = default;
};

// The measured-window state of swap qualification. Each engine process shares one (see
// qualify_swap_admission); tests drive their own with chosen instants.
class SwapQualificationTracker {
 public:
  SwapQualification qualify(const HostMemorySnapshot& snapshot, rt::Clock::time_point now);

 private:
  struct Sample {
    std::uint64_t swap_in_bytes = 0;
    std::uint64_t swap_out_bytes = 0;
    rt::Clock::time_point at;
  };
  struct Decision {
    rt::Clock::time_point at;
    bool qualified = false;
  };
  void untrack();
  void restart(const HostMemorySnapshot& snapshot, const Sample& sample);

  bool tracking_ = false;
  std::uint64_t total_physical_bytes_ = 0;
  std::uint64_t swap_volume_id_ = 0;
  Sample baseline_;
  Sample window_start_;
  std::optional<Decision> last_decision_;
  std::uint32_t active_windows_ = 0;
};

// The process-wide tracker, behind a mutex that is only tried: busy or poisoned answers not
// qualified with 0 MiB without touching the tracker. Never fails.
SwapQualification qualify_swap_admission(const HostMemorySnapshot& snapshot);

}  // namespace velmora::build_memory_admission::swap_policy
