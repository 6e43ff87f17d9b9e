#pragma once
// What a Build teaches the broker about its memory: the operating-peak key of a warm Build and
// its learned peak (re-taken as the operating claim of the next comparable Build), the peak
// recorded or invalidated afterwards, the request-scoped peak of the broker's process family,
// the memory report line of a delivered Build, and the idle memory-yield signal. The history's
// store belongs to build_memory_tuning; everything here only calls its operations. Never blocks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "build_memory_tuning/operating_peak_history.hpp"
#include "build_memory_tuning/operating_peaks.hpp"
#include "error/result.hpp"
#include "jps_records/build_records.hpp"

namespace velmora::headless_jps {

// The bucket of a Build's changed plus deleted source paths.
build_memory_tuning::BuildOperatingPeakChangeBucket operating_peak_change_bucket(std::uint64_t changed_paths) noexcept;

// What the warm plan reads of the broker's admission, launch, resolved scope and frozen source
// delta.
struct WarmBuildPeakInputs {
  build_memory_tuning::BuildMemoryProfileKey profile;  // the admission's
  std::string generation_fingerprint;                  // the launch's compiler generation
  std::string scope_kind;                              // such as "project_rebuild"
  std::string scope_parameter_fingerprint;
  std::uint64_t full_claim_mebibytes = 0;  // the admission claim's full admission claim
  std::uint64_t changed_paths = 0;
  std::uint64_t deleted_paths = 0;
  bool delta_requires_full_rescan = false;  // either of the delta's two rescan flags
  bool fs_needs_rescan = false;             // the broker's own state
};

struct WarmBuildOperatingPeakPlan {
  build_memory_tuning::BuildOperatingPeakKey key;
  std::optional<std::uint64_t> learned_operating_peak_mebibytes;
};

// The key and its learned peak. None for an invalid key (the history untouched), and none after
// invalidating the key's history when the Build cannot teach an incremental peak (a project
// rebuild, or a full source rescan).
std::optional<WarmBuildOperatingPeakPlan> plan_warm_build_operating_peak(
    build_memory_tuning::BuildOperatingPeakHistory& history, const WarmBuildPeakInputs& inputs);

void settle_clean_build_operating_peak(build_memory_tuning::BuildOperatingPeakHistory& history,
                                       const build_memory_tuning::BuildOperatingPeakKey& key, bool peak_observed,
                                       std::uint64_t observed_peak_mebibytes);
void invalidate_build_operating_peak_history(build_memory_tuning::BuildOperatingPeakHistory& history,
                                             const build_memory_tuning::BuildOperatingPeakKey& key);

// One memory sample of the broker process or of its supervised process group, as host_memory
// reads it (the caller copies it over: host_memory sits above this module). A sample that is
// gone or failed is none.
struct ProcessPeakSample {
  std::optional<std::uint64_t> lifetime_peak_bytes;
  std::uint64_t current_bytes = 0;
  bool ordinary_metric = true;  // the ordinary physical-footprint metric
};

struct RequestScopedPeak {
  bool usable = false;
  std::uint64_t peak_bytes = 0;
};

// The group's lifetime peak, trusted only when the broker process kept one lifetime peak across
// the two exact samples that bracket the group sample, that peak did not fall below the
// request's baseline, the group reached at least it, and no sample's current footprint exceeds
// its lifetime peak. A sample that is gone or failed is none and makes the result unusable.
RequestScopedPeak isolate_request_scoped_macos_peak_bytes(const std::optional<ProcessPeakSample>& baseline,
                                                          const std::optional<ProcessPeakSample>& first,
                                                          const std::optional<ProcessPeakSample>& group,
                                                          const std::optional<ProcessPeakSample>& second);

// A usable, non-zero peak of at most 2^64 - 2^20 bytes in MiB, rounded up; else none.
std::optional<std::uint64_t> observed_peak_mebibytes(const RequestScopedPeak& peak) noexcept;

// A wall-clock instant in seconds and nanoseconds, as the source journal stamps writes.
using WallInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The span in which a successful Build made its own source writes: the worker's two samples
// around the Build's child settlement, and the instant the journal was found quiet after it.
struct SuccessfulBuildWindow {
  WallInstant window_start;
  WallInstant window_end;
  WallInstant quiescent_at;

  // Both ends included; the quiet instant plays no part.
  bool contains_build_write(WallInstant instant) const noexcept {
    return window_start <= instant && instant <= window_end;
  }
};

// Fails with "successful JPS build lost its exact child-settlement source-journal window"
// without both samples, and "successful JPS build window is invalid" unless start <= end <= quiet.
Result<SuccessfulBuildWindow> successful_build_window_from_worker_samples(std::optional<WallInstant> window_start,
                                                                          std::optional<WallInstant> window_end,
                                                                          WallInstant quiescent_at);

// Raises the broker's stop-request flag (release ordering) for an accepted idle memory yield.
void signal_broker_idle_memory_yield(std::atomic<bool>& stop_requested) noexcept;

}  // namespace velmora::headless_jps

namespace velmora::headless_jps::memory_observation {

// A delivered completed, cancelled or failed outcome gets one report line on its stdout:
// "Velmora JPS memory: observed=…; compiler Xmx=N MiB; full admission claim=M MiB; source
// rescan=…. Report only; rescan does not prove a full rebuild." Others come back unchanged.
HeadlessJpsBuildOutcome append(HeadlessJpsBuildOutcome outcome, std::optional<std::uint64_t> observed_peak_mebibytes,
                               std::uint64_t compiler_max_heap_mebibytes, std::uint64_t full_admission_claim_mebibytes,
                               bool source_rescan);

}  // namespace velmora::headless_jps::memory_observation
