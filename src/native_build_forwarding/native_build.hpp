#pragma once
// One Build run inside the project's open Studio, end to end: every fact about the IDE proved
// again at each stage, the build-memory reservation taken before delivery and bound to the
// IDE's one BuildMain after it, one `ideScript` handed over, the result record validated.
// A build that was not forwarded leaves nothing behind; one that was is never followed by a
// fallback. Blocking: runs the delivery on a task of its own while this thread observes the
// workspace and the process table every 50 ms.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "build_memory_tuning/failure_kind.hpp"
#include "error/result.hpp"
#include "native_build_forwarding/forwarder.hpp"
#include "native_build_forwarding/prepared_build.hpp"
#include "native_build_forwarding/studio_proofs.hpp"

namespace velmora::native_build_forwarding {

inline constexpr std::uint64_t kNativeDeliveryTimeoutSeconds = 1500;
inline constexpr std::uint64_t kNativeBindingTimeoutSeconds = 30;

struct IntellijIncrementalBuildReport {
  std::optional<std::uint64_t> applied_build_process_heap_mib;
  std::string project_root;
  std::string ide_app_path;
  std::string message;
  std::optional<std::string> before_launch_task_id;
  std::uint64_t requested_build_process_heap_mib = 0;
  std::uint32_t ide_pid = 0;
  bool dry_run = false;
  bool build_memory_configuration_changed = false;
  bool preloaded_build_retirement_required = false;
  bool preloaded_build_retirement_requested = false;
  bool preloaded_build_retirement_completed = false;
  bool forwarded = false;
  bool success = false;
  bool aborted = false;
  bool cancellation_settled = false;
  bool has_errors = false;
  std::optional<build_memory_tuning::BuildMemoryFailureKind> memory_failure_kind;
};

// Called once inside the pre-forward boundary with the prepared Studio pid.
using NativePreForwardCheck = std::function<Status(std::uint32_t ide_pid)>;

Result<IntellijIncrementalBuildReport> execute_intellij_incremental_build(PreparedIntellijIncrementalBuild prepared,
                                                                          const StudioChecks& checks,
                                                                          NativePreForwardCheck pre_forward_check);

// Both ends' results merged: the delivery's error first, then the observation's.
Result<IdeProjectBuildLauncherOutput> complete_native_forwarding_with_compiler_binding(
    Result<IdeProjectBuildLauncherOutput> delivery, Status observation);

// The first 4 KiB of each output text, for an error message.
std::string bounded_ide_launcher_diagnostic(const IdeProjectBuildLauncherOutput& output);

}  // namespace velmora::native_build_forwarding
