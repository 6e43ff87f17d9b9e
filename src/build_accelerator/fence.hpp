#pragma once
// The build lease: the project lock "<project id>.lock" held together with the project's durable
// execution fence "<project id>.pending.json" (private, at most 32768 bytes, schema
// "build_accelerator_fence.v1"), which names the engine process that is about to spawn a
// supervised wrapper and, once it exists, the wrapper's exact identity. Acquiring the lease first
// recovers a fence left by an earlier run: a wrapper whose group provably ended is cleared, and so
// is a prepared fence whose owner is proved gone (absent, another instance, ended) once no
// wrapper may still wait at a gate; every other fence fails closed and stays on disk. Writes are
// compare-and-replace against the bytes the lease last read or wrote. Blocking file-system calls;
// the waits poll every 50 ms (20 ms for waiting wrappers, at most 2 s).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "build_accelerator/compiler_preload_handover.hpp"
#include "build_accelerator/context.hpp"
#include "build_accelerator/locks.hpp"
#include "error/result.hpp"
#include "process/supervised_identity.hpp"
#include "rt/deadline.hpp"

namespace velmora::build_accelerator {

enum class BuildExecutionFencePhase : std::uint8_t { ExternalPrepared, ExternalRunning, NativeForwarded };

struct BuildExecutionFence {
  std::string schema_version{"build_accelerator_fence.v1"};
  std::string project_root_id;
  std::uint32_t owner_pid = 0;
  std::string owner_process_instance_id;
  BuildExecutionFencePhase phase = BuildExecutionFencePhase::ExternalPrepared;
  std::optional<std::uint32_t> wrapper_pid;
  std::optional<std::string> wrapper_process_instance_id;
  std::optional<std::int32_t> wrapper_session_id;
  std::optional<std::int32_t> wrapper_process_group_id;
  bool operator==(const BuildExecutionFence&) const = default;
};

struct LoadedBuildExecutionFence {
  BuildExecutionFence fence;
  std::string bytes;
};

// The pretty JSON form written to disk (two-space indentation, one final newline).
std::string encode_build_execution_fence(const BuildExecutionFence& fence);
// The strict reading with the shape rules; the texts of a malformed or invalid fence.
Result<BuildExecutionFence> decode_build_execution_fence(std::string_view bytes, std::string_view project_id);
// The project's fence, or nothing (no lock directory or no file); nothing is created.
Result<std::optional<LoadedBuildExecutionFence>> read_build_execution_fence(const BuildAcceleratorContext& context);

class BuildAcceleratorBuildLease {
 public:
  BuildAcceleratorBuildLease(BuildAcceleratorLock lock, BuildAcceleratorContext context)
      : lock_(std::move(lock)), context_(std::move(context)) {}

  const BuildAcceleratorContext& context() const noexcept { return context_; }
  const std::optional<LoadedBuildExecutionFence>& fence() const noexcept { return fence_; }

  Status replace_fence(const std::optional<BuildExecutionFence>& next);
  // Writes "external_prepared" naming this process.
  Status prepare_external_execution();
  // Binds the prepared fence to the exact wrapper (leader of its own session and group).
  Status bind_external_execution(const process::SupervisedProcessIdentity& wrapper);
  // After the wrapper's terminal state; a native-forwarded fence is refused.
  Status clear_after_supervisor_terminal();
  // After a proved settlement; a prepared-only fence is refused.
  Status clear_terminal_fence();
  // Loads the fence and clears it when the recorded group provably ended, or when a prepared
  // fence's owner is gone and no unbound wrapper survives; otherwise fails closed.
  Status recover_pending_fence();

 private:
  BuildAcceleratorLock lock_;
  BuildAcceleratorContext context_;
  std::optional<LoadedBuildExecutionFence> fence_;
};

// Waits for the project lock (50 ms polls, bounded by `deadline` when given), recovers a pending
// fence and returns the lease; nothing when cancellation was requested (marker or the engine's
// interruption).
Result<std::optional<BuildAcceleratorBuildLease>> acquire_build_accelerator_lease_with_cancellation_before(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& cancel_marker,
    std::optional<rt::Clock::time_point> deadline,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);
// The same without a deadline.
Result<std::optional<BuildAcceleratorBuildLease>> acquire_build_accelerator_lease_with_cancellation(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& cancel_marker,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);

// A planned operation may go ahead only while no execution fence is pending: "Build Accelerator
// is blocked by an unfinished {phase} broker fence owned by process {pid}".
Status validate_build_accelerator_lease_plan(const std::filesystem::path& project_root,
                                             const std::optional<std::filesystem::path>& account_home = std::nullopt);

}  // namespace velmora::build_accelerator
