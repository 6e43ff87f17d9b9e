/*
 * Works out the heap a project's build JVMs get and turns it into memory claims. A resolution
 * binds the configuration files, takes the larger configured heap, raises it to the learned floor,
 * checks the policy range and, on request, the host ceiling, and revalidates the files before
 * handing out the plan. The profile entry points look up the floor first and then join that same
 * path. Claims come from a finished plan or from a bare heap figure, and add a native overhead for
 * each JVM to the sum of the heaps.
 */
#include "build_memory_policy/plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "build_memory_calculator/calculator.hpp"
#include "build_memory_policy/bound_configuration.hpp"
#include "build_memory_policy/heap_settings.hpp"
#include "build_memory_policy/jvm_memory_size.hpp"
#include "platform/host_memory_linux.hpp"

namespace velmora::build_memory_policy {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMib = 1024 * 1024;
constexpr std::uint64_t kControllerHeap = 256;
constexpr std::uint64_t kGradleClientHeap = 1024;

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

constexpr std::string_view kGradleArgumentsRequired =
    "supervised Gradle Build requires a plan that resolved the project Gradle JVM arguments";

Result<build_memory_tuning::BuildMemoryTuningRepository> repository_of(const PlanSeams& seams) {
  if (seams.repository) return *seams.repository;
  return build_memory_tuning::BuildMemoryTuningRepository::at_default_path();
}

Result<BuildMemoryPlan> resolve_for_profile(const fs::path& project_root,
                                            const build_memory_tuning::BuildMemoryProfileKey& key,
                                            bool resolve_gradle_jvm_args, bool enforce_capacity,
                                            const PlanSeams& seams) {
  // The floor is read once, before the configuration is bound, so a floor recorded later counts
  // only from the next resolution. learned_floor validates the key, which means an invalid key
  // fails before digest() is called on it.
  const build_memory_tuning::BuildMemoryTuningRepository repository = TRY(repository_of(seams));
  const std::optional<std::uint64_t> floor = TRY(repository.learned_floor(key));
  return resolve_build_memory_plan_with_capacity_policy(project_root, BuildMemoryPlanProfile{key.digest(), floor},
                                                        resolve_gradle_jvm_args, enforce_capacity, seams);
}

}  // namespace

std::string_view debug_name(BuildMemoryWorkloadKind kind) noexcept {
  switch (kind) {
    case BuildMemoryWorkloadKind::NativeCompiler:
      return "NativeCompiler";
    case BuildMemoryWorkloadKind::StandaloneJps:
      return "StandaloneJps";
    case BuildMemoryWorkloadKind::SupervisedGradleBuild:
      return "SupervisedGradleBuild";
    case BuildMemoryWorkloadKind::FocusedRAvuz:
      return "FocusedRAvuz";
  }
  // The switch has no default, so a compiler's switch warning can point at an enumerator that
  // lacks a case. This return answers only for values outside the enumeration.
  return "FocusedRAvuz";
}

Result<std::uint64_t> checked_mebibyte_sum(std::initializer_list<std::uint64_t> terms, std::string_view label) {
  std::uint64_t sum = 0;
  for (const std::uint64_t term : terms) {
    // The builtin stores the wrapped sum and reports the overflow, so the wrapped value is dropped
    // with the failure. An empty list sums to 0.
    if (__builtin_add_overflow(sum, term, &sum)) return fail(fmt::format("{} overflows MiB accounting", label));
  }
  return sum;
}

// Covers one JVM. A heap of 6144 MiB has an overhead of 768 and a peak of 6912; at 2048 the eighth
// is only 256, so the 512 minimum applies and the peak is 2560.
Result<BuildMemoryWorkloadClaim> calculate_native_compiler_claim(std::uint64_t heap_mebibytes) {
  TRY(validate_heap_range(heap_mebibytes, "native compiler JVM maximum heap"));
  constexpr std::string_view kLabel = "native compiler workload claim";
  const std::uint64_t overhead = jvm_native_overhead_mebibytes(heap_mebibytes);
  BuildMemoryWorkloadClaim claim;
  claim.compiler_heap_mebibytes = heap_mebibytes;
  claim.native_overhead_mebibytes = overhead;
  claim.largest_heap_mebibytes = heap_mebibytes;
  claim.predicted_peak_mebibytes = TRY(checked_mebibyte_sum({heap_mebibytes, overhead}, kLabel));
  claim.workload_kind = BuildMemoryWorkloadKind::NativeCompiler;
  return claim;
}

// Covers two JVMs, BuildMain and a controller with a fixed 256 MiB heap, each with its own
// overhead. For a BuildMain heap of 4096 MiB the overhead is 512 + 512 = 1024 and the peak is 4096
// + 256 + 1024 = 5376.
Result<BuildMemoryWorkloadClaim> calculate_standalone_jps_claim(std::uint64_t build_main_heap_mebibytes) {
  TRY(validate_heap_range(build_main_heap_mebibytes, "standalone JPS BuildMain JVM maximum heap"));
  constexpr std::string_view kLabel = "standalone JPS active workload claim";
  const std::uint64_t overhead = TRY(checked_mebibyte_sum(
      {jvm_native_overhead_mebibytes(build_main_heap_mebibytes), jvm_native_overhead_mebibytes(kControllerHeap)},
      kLabel));
  BuildMemoryWorkloadClaim claim;
  claim.compiler_heap_mebibytes = build_main_heap_mebibytes;
  claim.controller_heap_mebibytes = kControllerHeap;
  claim.native_overhead_mebibytes = overhead;
  // The range check above admits no heap below 256, so the BuildMain heap decides this maximum as
  // long as the controller heap stays at 256.
  claim.largest_heap_mebibytes = std::max(build_main_heap_mebibytes, kControllerHeap);
  claim.predicted_peak_mebibytes =
      TRY(checked_mebibyte_sum({build_main_heap_mebibytes, kControllerHeap, overhead}, kLabel));
  claim.workload_kind = BuildMemoryWorkloadKind::StandaloneJps;
  return claim;
}

Result<BuildMemoryWorkloadClaim> BuildMemoryPlan::native_compiler_claim() const {
  // The heap is range-checked again on this path, so a default-constructed plan, whose effective
  // heap is 0, yields an error and not an empty claim.
  return calculate_native_compiler_claim(effective_heap_mebibytes);
}

Result<std::string> BuildMemoryPlan::supervised_gradle_jvm_args() const {
  // A plan resolved without these arguments still carries the Gradle defaults, so the flag is the
  // only sign that they do not come from the project. It is also set when the project has no
  // gradle.properties, and the defaults are then the answer.
  if (!gradle_jvm_args_resolved) return fail(std::string(kGradleArgumentsRequired));
  return gradle_jvm_args;
}

// Covers three JVMs: compiler, Gradle daemon and a client with a fixed 1024 MiB heap. With a
// compiler heap of 4096 and a Gradle heap of 2048, each overhead is 512, and the peak is 4096 +
// 2048 + 1024 + 1536 = 8704 MiB.
Result<BuildMemoryWorkloadClaim> BuildMemoryPlan::supervised_gradle_build_claim() const {
  if (!gradle_jvm_args_resolved) return fail(std::string(kGradleArgumentsRequired));
  const std::uint64_t compiler = effective_heap_mebibytes;
  const std::uint64_t gradle = gradle_heap_mebibytes;
  TRY(validate_heap_range(compiler, "supervised Build compiler JVM maximum heap"));
  TRY(validate_heap_range(gradle, "supervised Build Gradle JVM maximum heap"));
  constexpr std::string_view kLabel = "supervised Build workload claim";
  const std::uint64_t overhead =
      TRY(checked_mebibyte_sum({jvm_native_overhead_mebibytes(compiler), jvm_native_overhead_mebibytes(gradle),
                                jvm_native_overhead_mebibytes(kGradleClientHeap)},
                               kLabel));
  BuildMemoryWorkloadClaim claim;
  claim.compiler_heap_mebibytes = compiler;
  claim.gradle_daemon_heap_mebibytes = gradle;
  claim.gradle_client_heap_mebibytes = kGradleClientHeap;
  claim.native_overhead_mebibytes = overhead;
  // The client takes part because it can be the largest: with compiler and Gradle heaps of 512 MiB
  // each, the result is 1024.
  claim.largest_heap_mebibytes = std::max({compiler, gradle, kGradleClientHeap});
  claim.predicted_peak_mebibytes = TRY(checked_mebibyte_sum({compiler, gradle, kGradleClientHeap, overhead}, kLabel));
  claim.workload_kind = BuildMemoryWorkloadKind::SupervisedGradleBuild;
  return claim;
}

Result<std::uint64_t> read_physical_memory_bytes() {
  auto bytes = platform::read_physical_memory_bytes();
  if (!bytes) {
    // An I/O error contributes only the operating system's text; any other error contributes its
    // full display text.
    const auto* io = bytes.error().as<VelmoraError::Io>();
    return fail(fmt::format("cannot determine physical memory with hw.memsize: {}",
                            io != nullptr ? io->error.text() : bytes.error().text()));
  }
  return *bytes;
}

Result<HostCapacity> read_host_capacity(const PlanSeams& seams) {
  const std::uint64_t bytes =
      TRY(seams.read_physical_memory ? seams.read_physical_memory() : read_physical_memory_bytes());
  // Below this limit the division would round down to 0 MiB of physical memory, the value a plan
  // uses when capacity was not enforced.
  if (bytes < kMib) return fail("physical memory detection returned less than one MiB");
  const std::uint64_t physical = bytes / kMib;
  const build_memory_calculator::StructuralMemoryLimits limits =
      build_memory_calculator::structural_memory_limits(physical);
  // The structural ceiling is capped at the policy maximum, so a large host cannot raise it above
  // 131072 MiB.
  return HostCapacity{
      .physical_memory_mebibytes = physical,
      .safe_host_ceiling_mebibytes = std::min(limits.hard_heap_ceiling_mebibytes, kMaxHeapMebibytes),
      .burst_reserve_mebibytes = limits.burst_reserve_mebibytes,
  };
}

Result<BuildMemoryPlan> resolve_build_memory_plan_with_capacity_policy(
    const fs::path& project_root, const std::optional<BuildMemoryPlanProfile>& profile, bool resolve_gradle_jvm_args,
    bool enforce_capacity, const PlanSeams& seams) {
  // All parsing below works on the texts held by this epoch, and the same epoch is revalidated at
  // the end. Reading a file again in between would escape that pairing.
  const BuildMemoryConfigurationEpoch epoch = TRY(BuildMemoryConfigurationEpoch::bind(project_root));
  BuildMemoryPlan plan;
  plan.compiler_settings_heap_mebibytes =
      TRY(parse_compiler_heap_mebibytes(epoch.compiler_settings.text, epoch.compiler_settings_path));
  // The defaults go in first, so they stand both when gradle.properties is absent and when the
  // caller did not ask for the Gradle arguments.
  plan.gradle_jvm_args = std::string(kGradleDefaultJvmArguments);
  plan.gradle_heap_mebibytes = kGradleDefaultHeapMebibytes;
  if (epoch.gradle_properties) {
    const std::string& text = epoch.gradle_properties->text;
    // Read even when the Gradle arguments are not wanted, because this heap feeds the configured
    // heap below.
    plan.zedorizid_build_process_heap_mebibytes =
        TRY(parse_zedorizid_build_process_heap_mebibytes(text, epoch.gradle_properties_path));
    if (resolve_gradle_jvm_args) {
      GradleJvmMemoryConfiguration gradle =
          TRY(parse_gradle_jvm_memory_configuration(text, epoch.gradle_properties_path));
      plan.gradle_jvm_args = std::move(gradle.jvm_arguments);
      plan.gradle_heap_mebibytes = gradle.max_heap_mebibytes;
    }
  }
  plan.gradle_jvm_args_resolved = resolve_gradle_jvm_args;

  plan.configured_heap_mebibytes =
      std::max(plan.compiler_settings_heap_mebibytes, plan.zedorizid_build_process_heap_mebibytes.value_or(0));
  if (profile) {
    plan.profile_digest = profile->digest;
    plan.learned_floor_mebibytes = profile->learned_floor_mebibytes;
  }
  // A floor can only raise the heap: 3072 configured with a floor of 4352 gives 4352, while a
  // floor of 2048 leaves 3072. A missing floor counts as 0.
  plan.effective_heap_mebibytes = std::max(plan.configured_heap_mebibytes, plan.learned_floor_mebibytes.value_or(0));
  // Checked after the merge, so it also bounds a floor that a caller passed in directly through
  // the profile.
  TRY(validate_heap_range(plan.effective_heap_mebibytes, "effective IntelliJ build-process heap"));

  if (enforce_capacity) {
    const HostCapacity host = TRY(read_host_capacity(seams));
    plan.physical_memory_mebibytes = host.physical_memory_mebibytes;
    plan.safe_host_ceiling_mebibytes = host.safe_host_ceiling_mebibytes;
    // A heap equal to the ceiling is accepted. Without enforcement the host is not read and both
    // host figures stay 0, so they must not be taken for real limits.
    if (plan.effective_heap_mebibytes > plan.safe_host_ceiling_mebibytes) {
      return fail(fmt::format(
          "the effective IntelliJ build-process heap of {} MiB exceeds the safe host ceiling of {} MiB derived from "
          "{} MiB of physical memory",
          plan.effective_heap_mebibytes, plan.safe_host_ceiling_mebibytes, plan.physical_memory_mebibytes));
    }
  }

  // The hook runs after the last use of the bound texts and before the check, so a file change
  // made in it falls inside the window that revalidation covers.
  if (seams.before_revalidate) seams.before_revalidate();
  TRY(epoch.revalidate());
  return plan;
}

Result<BuildMemoryPlan> resolve_build_memory_plan_for_profile_with_capacity_enforcement(
    const fs::path& project_root, const build_memory_tuning::BuildMemoryProfileKey& key, bool enforce_capacity,
    const PlanSeams& seams) {
  // With false the plan keeps the Gradle defaults, and both of its supervised Gradle methods will
  // refuse it.
  return resolve_for_profile(project_root, key, false, enforce_capacity, seams);
}

Result<BuildMemoryPlan> resolve_supervised_gradle_build_memory_plan_with_capacity_enforcement(
    const fs::path& project_root, bool enforce_capacity, const PlanSeams& seams) {
  // Without a profile there is no digest and no floor, so the effective heap equals the configured
  // one.
  return resolve_build_memory_plan_with_capacity_policy(project_root, std::nullopt, true, enforce_capacity, seams);
}

Result<BuildMemoryPlan> resolve_supervised_gradle_build_memory_plan_for_profile_with_capacity_enforcement(
    const fs::path& project_root, const build_memory_tuning::BuildMemoryProfileKey& key, bool enforce_capacity,
    const PlanSeams& seams) {
  return resolve_for_profile(project_root, key, true, enforce_capacity, seams);
}

}  // namespace velmora::build_memory_policy
