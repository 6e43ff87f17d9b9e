#pragma once
// The build memory of one app-owned supervised Gradle run (a fixed Gradle Build or a focused RAvuz
// suite): the plan and claim resolved for the run, its host-wide reservation (a plain wait, or
// short epochs before a foreground deadline), the admitted heaps bound into an exact copy of the
// command and proved by reading it back, the hand-off of the reservation to the spawned process
// and its settlement after the process group ended. Blocking: plan files, the registry's locks,
// the admission waits.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "build_accelerator/locks.hpp"
#include "build_memory_admission/reservation.hpp"
#include "build_memory_policy/plan.hpp"
#include "build_memory_tuning/profile_key.hpp"
#include "error/result.hpp"
#include "process/command_spec.hpp"
#include "process/supervised_identity.hpp"
#include "rt/deadline.hpp"

namespace velmora::commands {

class PreparedSupervisedBuildMemoryAdmission {
 public:
  // Validates the command's override surface, resolves the plan (learned profile, fixed profile or
  // focused RAvuz), opens the registry and waits for the reservation: plainly without a lease and
  // deadline, in foreground epochs with both.
  static Result<PreparedSupervisedBuildMemoryAdmission> acquire(
      const std::filesystem::path& project_root, const process::CommandSpec& command,
      const build_memory_tuning::BuildMemoryProfileKey* profile_key,
      const std::optional<std::filesystem::path>& cancel_file,
      const build_accelerator::BuildAcceleratorOperationLease* operation_lease,
      std::optional<rt::Clock::time_point> deadline, bool focused_ravuz, bool capacity_enforcement);

  // The bound copy of `command`: the admitted compiler (or RAvuz test) heap, `org.gradle.jvmargs`
  // and the wrapper heap in GRADLE_OPTS, each proved present exactly once with its admitted value.
  Result<process::CommandSpec> bind_command_to_plan(const process::CommandSpec& command) const;
  // Re-proves the plan, then makes the spawned process the reservation's durable owner.
  Status handoff_to_supervisor(const process::SupervisedProcessIdentity& child);
  Status settle_after_supervisor_terminal();

  const build_memory_policy::BuildMemoryWorkloadClaim& workload_claim() const noexcept { return workload_claim_; }
  std::uint64_t admitted_heap_mebibytes() const noexcept { return admitted_heap_mebibytes_; }
  std::uint64_t host_ceiling_mebibytes() const noexcept { return host_ceiling_mebibytes_; }
  const std::string& daemon_jvm_arguments() const noexcept { return daemon_jvm_arguments_; }

  PreparedSupervisedBuildMemoryAdmission(build_memory_admission::BuildMemoryReservation reservation,
                                         build_memory_policy::BuildMemoryWorkloadClaim claim,
                                         std::filesystem::path project_root, std::string daemon_jvm_arguments,
                                         std::optional<build_memory_tuning::BuildMemoryProfileKey> profile_key,
                                         std::uint64_t admitted_heap, std::uint64_t host_ceiling, bool focused_ravuz,
                                         bool capacity_enforcement);

 private:
  build_memory_admission::BuildMemoryReservation reservation_;
  build_memory_policy::BuildMemoryWorkloadClaim workload_claim_;
  std::filesystem::path project_root_;
  std::string daemon_jvm_arguments_;
  std::optional<build_memory_tuning::BuildMemoryProfileKey> profile_key_;
  std::uint64_t admitted_heap_mebibytes_ = 0;
  std::uint64_t host_ceiling_mebibytes_ = 0;
  bool focused_ravuz_ = false;
  bool capacity_enforcement_ = false;
};

// The heap-binding proof of a focused RAvuz command: "-Dmemory={heap}" exactly once, no compiler heap.
Result<process::CommandSpec> bind_supervised_ravuz_heap_to_plan_with_capacity_enforcement(
    const process::CommandSpec& command, std::uint64_t heap_mebibytes, std::uint64_t host_ceiling_mebibytes,
    bool capacity_enforcement);

// SHA-256 over "velmora/fixed-supervised-gradle-memory/v2", the workload word ("build" or
// "focused-gunit") and the canonical root, each part followed by a zero byte but the last.
Result<std::string> fixed_supervised_gradle_memory_profile_digest(const std::filesystem::path& project_root,
                                                                  bool focused_ravuz);
// The learned-profile key of an exact IDE (its "Contents" when it is a bundle) and Java runtime.
Result<build_memory_tuning::BuildMemoryProfileKey> build_memory_profile_for_exact_runtime(
    const std::filesystem::path& project_root, const std::string& application, const std::filesystem::path& ide_home,
    const std::filesystem::path& java_home);

}  // namespace velmora::commands
