#pragma once
// The build memory plan of one project: the JVM heaps a build's JVMs get and the host memory the
// build claims. It is derived from the project's `.idea/compiler.xml` and `gradle.properties`
// (read through a bound, re-validated configuration epoch), raised to the heap floor learned for
// the build memory profile, and, when the caller enforces capacity, held against the structural
// heap ceiling of the host's physical memory. Nothing is cached: a plan is resolved afresh at
// every use, and a plan whose inputs changed while it was resolved is refused.
//
// From a plan come the workload claims (native compiler, standalone JPS, supervised Gradle build)
// that the host admission judges and the build commands bind into their command lines. All
// operations are synchronous, block on file-system calls and one host reading, take no lock, and
// fail with a plain message.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "build_memory_tuning/heap_floors.hpp"
#include "build_memory_tuning/profile_key.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_policy {

enum class BuildMemoryWorkloadKind : std::uint8_t {
  NativeCompiler,
  StandaloneJps,
  SupervisedGradleBuild,
  FocusedRAvuz
};

// The variant's name; it begins the drift messages of the re-checks.
std::string_view debug_name(BuildMemoryWorkloadKind kind) noexcept;

// What one build workload claims, in MiB. Equal only when all nine fields are.
struct BuildMemoryWorkloadClaim {
  std::optional<std::uint64_t> compiler_heap_mebibytes;
  std::optional<std::uint64_t> controller_heap_mebibytes;  // 256 when present
  std::optional<std::uint64_t> test_fork_heap_mebibytes;
  std::optional<std::uint64_t> gradle_daemon_heap_mebibytes;
  std::optional<std::uint64_t> gradle_client_heap_mebibytes;  // 1024 when present
  std::uint64_t native_overhead_mebibytes = 0;
  std::uint64_t largest_heap_mebibytes = 0;
  std::uint64_t predicted_peak_mebibytes = 0;  // all heaps plus the native overhead
  BuildMemoryWorkloadKind workload_kind = BuildMemoryWorkloadKind::NativeCompiler;
  bool operator==(const BuildMemoryWorkloadClaim&) const = default;
};

struct BuildMemoryPlan {
  std::uint64_t compiler_settings_heap_mebibytes = 0;
  std::optional<std::uint64_t> zedorizid_build_process_heap_mebibytes;
  std::uint64_t configured_heap_mebibytes = 0;  // the larger of the two above
  std::optional<std::uint64_t> learned_floor_mebibytes;
  std::optional<std::string> profile_digest;
  std::uint64_t effective_heap_mebibytes = 0;  // configured, raised to the floor; 256..131072
  std::string gradle_jvm_args;
  std::uint64_t gradle_heap_mebibytes = 0;
  bool gradle_jvm_args_resolved = false;
  std::uint64_t physical_memory_mebibytes = 0;    // 0 without capacity enforcement
  std::uint64_t safe_host_ceiling_mebibytes = 0;  // 0 without capacity enforcement

  // The native compiler claim of the effective heap.
  Result<BuildMemoryWorkloadClaim> native_compiler_claim() const;
  // The Gradle JVM arguments, for a plan that resolved them.
  Result<std::string> supervised_gradle_jvm_args() const;
  // The supervised Gradle build claim (effective heap and Gradle heap), for a plan that resolved
  // the Gradle JVM arguments.
  Result<BuildMemoryWorkloadClaim> supervised_gradle_build_claim() const;
};

// A profile the plan is resolved for: its digest and its learned floor, if any.
struct BuildMemoryPlanProfile {
  std::string digest;
  std::optional<std::uint64_t> learned_floor_mebibytes;
};

// Seams of a resolution. Left empty, the host's memory and the default tuning store are read.
struct PlanSeams {
  // The host's physical memory in bytes (read_physical_memory_bytes by default).
  std::function<Result<std::uint64_t>()> read_physical_memory;
  // Runs after the plan is computed and before the epoch is re-validated.
  std::function<void()> before_revalidate;
  // The tuning store the profile resolutions read (at_default_path by default).
  std::optional<build_memory_tuning::BuildMemoryTuningRepository> repository;
};

// Resolves a plan; with `resolve_gradle_jvm_args` the project's `org.gradle.jvmargs` is read,
// otherwise the Gradle default is kept. With `enforce_capacity` the effective heap must not
// exceed the host's safe ceiling.
Result<BuildMemoryPlan> resolve_build_memory_plan_with_capacity_policy(
    const std::filesystem::path& project_root, const std::optional<BuildMemoryPlanProfile>& profile,
    bool resolve_gradle_jvm_args, bool enforce_capacity, const PlanSeams& seams = {});

// For a profile: its learned floor from the tuning store and its digest; Gradle arguments not read.
Result<BuildMemoryPlan> resolve_build_memory_plan_for_profile_with_capacity_enforcement(
    const std::filesystem::path& project_root, const build_memory_tuning::BuildMemoryProfileKey& key,
    bool enforce_capacity, const PlanSeams& seams = {});

// Without a profile, Gradle arguments read.
Result<BuildMemoryPlan> resolve_supervised_gradle_build_memory_plan_with_capacity_enforcement(
    const std::filesystem::path& project_root, bool enforce_capacity, const PlanSeams& seams = {});

// For a profile, Gradle arguments read.
Result<BuildMemoryPlan> resolve_supervised_gradle_build_memory_plan_for_profile_with_capacity_enforcement(
    const std::filesystem::path& project_root, const build_memory_tuning::BuildMemoryProfileKey& key,
    bool enforce_capacity, const PlanSeams& seams = {});

// The claims of a heap the caller already holds.
Result<BuildMemoryWorkloadClaim> calculate_native_compiler_claim(std::uint64_t heap_mebibytes);
Result<BuildMemoryWorkloadClaim> calculate_standalone_jps_claim(std::uint64_t build_main_heap_mebibytes);

// The host's physical memory in bytes (the platform's one host-total reading), or
// "cannot determine physical memory with hw.memsize: {error}".
Result<std::uint64_t> read_physical_memory_bytes();

// The native memory one JVM needs beyond its heap: max(ceil(heap / 8), 512) MiB.
constexpr std::uint64_t jvm_native_overhead_mebibytes(std::uint64_t heap_mebibytes) noexcept {
  const std::uint64_t eighth = heap_mebibytes / 8 + (heap_mebibytes % 8 != 0 ? 1 : 0);
  return eighth > 512 ? eighth : 512;
}

// The physical memory (MiB) and safe host ceiling (MiB) of a resolution that enforces capacity:
// "physical memory detection returned less than one MiB" below 1 MiB.
struct HostCapacity {
  std::uint64_t physical_memory_mebibytes = 0;
  std::uint64_t safe_host_ceiling_mebibytes = 0;
  std::uint64_t burst_reserve_mebibytes = 0;
};
Result<HostCapacity> read_host_capacity(const PlanSeams& seams);

// Sums MiB figures, failing with "{label} overflows MiB accounting".
Result<std::uint64_t> checked_mebibyte_sum(std::initializer_list<std::uint64_t> terms, std::string_view label);

}  // namespace velmora::build_memory_policy
