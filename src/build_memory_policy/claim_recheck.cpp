/*
 * Resolves a memory plan again from the project and refuses to go on when the result differs from
 * the prepared figures. The entry points that take a project root choose a resolver by workload
 * kind and by whether a profile key is present, and pass the fresh plan to a comparison that
 * recomputes the claim from it. Focused RAvuz has its own plan type and is compared separately.
 * Where prepared Gradle JVM arguments are supplied, they are compared last, after the claim has
 * matched. No state is kept between calls, so the caller has to carry the prepared values.
 */
#include "build_memory_policy/claim_recheck.hpp"

#include <fmt/format.h>

#include "build_memory_policy/focused_ravuz.hpp"

namespace velmora::build_memory_policy {

namespace {

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

constexpr std::string_view kRavuzWithProfile =
    "focused RAvuz memory revalidation must not use a compiler-memory tuning profile";

// Prints three figures per side, though the comparisons cover the whole claim. When the drift lies
// in another claim field or in the profile digest, both halves of the message can show the same
// numbers.
std::string drift_figures(const BuildMemoryWorkloadClaim& prepared, std::uint64_t prepared_ceiling,
                          const BuildMemoryWorkloadClaim& current, std::uint64_t current_ceiling) {
  return fmt::format(
      "prepared largest JVM heap {} MiB and predicted peak {} MiB with safe host ceiling {} MiB, but the current plan "
      "requires largest JVM heap {} MiB and predicted peak {} MiB with safe host ceiling {} MiB",
      prepared.largest_heap_mebibytes, prepared.predicted_peak_mebibytes, prepared_ceiling,
      current.largest_heap_mebibytes, current.predicted_peak_mebibytes, current_ceiling);
}

// Passes a success through untouched, so it can wrap a resolver call inside TRY. On failure the
// resolver's text is kept at the end of the message, and `what` must read as a noun phrase after
// "the".
template <class T>
Result<T> rewrap(Result<T> resolved, std::string_view what) {
  if (!resolved) {
    return fail(
        fmt::format("cannot re-resolve the {} immediately before forwarding: {}", what, resolved.error().text()));
  }
  return resolved;
}

Status require_focused_ravuz_unchanged(const std::filesystem::path& project_root,
                                       const BuildMemoryWorkloadClaim& prepared, std::uint64_t prepared_ceiling,
                                       std::string_view prepared_gradle_jvm_args, bool enforce_capacity,
                                       const PlanSeams& seams) {
  const FocusedRavuzMemoryPlan plan =
      TRY(rewrap(resolve_focused_ravuz_memory_plan_with_physical_memory_and_hook(project_root, enforce_capacity, seams),
                 "focused RAvuz memory claim"));
  // The resolver assigns the ceiling only when capacity is enforced, so the prepared ceiling must
  // come from a plan resolved with the same `enforce_capacity` value.
  if (plan.workload_claim != prepared || plan.safe_host_ceiling_mebibytes != prepared_ceiling) {
    return fail(
        fmt::format("focused RAvuz memory claim drifted immediately before forwarding: {}",
                    drift_figures(prepared, prepared_ceiling, plan.workload_claim, plan.safe_host_ceiling_mebibytes)));
  }
  // Catches edits that leave the heap figures alone, such as an added system property. A changed
  // Gradle heap is reported by the check above, with its numbers.
  if (plan.gradle_jvm_args != prepared_gradle_jvm_args) {
    return fail("focused RAvuz Gradle JVM arguments drifted immediately before forwarding");
  }
  return ok();
}

}  // namespace

Status require_observed_workload_claim_unchanged(const BuildMemoryPlan& plan, const BuildMemoryWorkloadClaim& prepared,
                                                 std::uint64_t prepared_safe_host_ceiling_mebibytes,
                                                 const std::optional<std::string>& profile_digest) {
  // Each case that breaks out of the switch assigns this first. A new workload kind needs its own
  // case, or a default-constructed claim would be compared.
  BuildMemoryWorkloadClaim current;
  switch (prepared.workload_kind) {
    case BuildMemoryWorkloadKind::FocusedRAvuz:
      return fail("focused RAvuz claim reached the compiler-memory revalidation path");
    case BuildMemoryWorkloadKind::NativeCompiler:
      current = TRY(calculate_native_compiler_claim(plan.effective_heap_mebibytes));
      break;
    case BuildMemoryWorkloadKind::StandaloneJps:
      current = TRY(calculate_standalone_jps_claim(plan.effective_heap_mebibytes));
      break;
    case BuildMemoryWorkloadKind::SupervisedGradleBuild:
      current = TRY(plan.supervised_gradle_build_claim());
      break;
  }
  // The digest comparison is between optionals: two empty ones match, but an empty one never
  // equals a present one. A plan resolved with a profile therefore cannot stand in for one
  // prepared without.
  if (current == prepared && plan.safe_host_ceiling_mebibytes == prepared_safe_host_ceiling_mebibytes &&
      plan.profile_digest == profile_digest) {
    return ok();
  }
  return fail(fmt::format(
      "{} memory claim drifted immediately before forwarding: {}", debug_name(prepared.workload_kind),
      drift_figures(prepared, prepared_safe_host_ceiling_mebibytes, current, plan.safe_host_ceiling_mebibytes)));
}

Status require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
    const std::filesystem::path& project_root, const std::optional<build_memory_tuning::BuildMemoryProfileKey>& key,
    const BuildMemoryWorkloadClaim& prepared, std::uint64_t prepared_safe_host_ceiling_mebibytes,
    std::string_view prepared_gradle_jvm_args, bool enforce_capacity, const PlanSeams& seams) {
  switch (prepared.workload_kind) {
    // Refused before any resolver runs, so a misrouted claim costs no file or host reads.
    case BuildMemoryWorkloadKind::NativeCompiler:
    case BuildMemoryWorkloadKind::StandaloneJps:
      return fail(
          fmt::format("{} reached the supervised Gradle memory revalidation path", debug_name(prepared.workload_kind)));
    case BuildMemoryWorkloadKind::FocusedRAvuz:
      // The focused resolver takes no key, so going on would silently ignore the profile.
      if (key) return fail(std::string(kRavuzWithProfile));
      return require_focused_ravuz_unchanged(project_root, prepared, prepared_safe_host_ceiling_mebibytes,
                                             prepared_gradle_jvm_args, enforce_capacity, seams);
    case BuildMemoryWorkloadKind::SupervisedGradleBuild:
      break;
  }
  const BuildMemoryPlan plan = TRY(rewrap(
      key ? resolve_supervised_gradle_build_memory_plan_for_profile_with_capacity_enforcement(project_root, *key,
                                                                                              enforce_capacity, seams)
          : resolve_build_memory_plan_with_capacity_policy(project_root, std::nullopt, true, enforce_capacity, seams),
      "supervised Build memory claim"));
  // The expected digest comes from the same key the resolver was given, or is empty when there was
  // none.
  TRY(require_observed_workload_claim_unchanged(plan, prepared, prepared_safe_host_ceiling_mebibytes,
                                                key ? std::optional{key->digest()} : std::nullopt));
  if (plan.gradle_jvm_args != prepared_gradle_jvm_args) {
    return fail("supervised Build Gradle JVM arguments drifted immediately before forwarding");
  }
  return ok();
}

// Supervised Gradle claims need the supervised resolver, while native compiler and standalone JPS
// claims share the general profile one. This path receives no prepared Gradle JVM arguments, so it
// compares the claim, the ceiling and the digest only.
Status require_build_memory_workload_claim_for_profile_unchanged_with_capacity_enforcement(
    const std::filesystem::path& project_root, const build_memory_tuning::BuildMemoryProfileKey& key,
    const BuildMemoryWorkloadClaim& prepared, std::uint64_t prepared_safe_host_ceiling_mebibytes, bool enforce_capacity,
    const PlanSeams& seams) {
  if (prepared.workload_kind == BuildMemoryWorkloadKind::FocusedRAvuz) return fail(std::string(kRavuzWithProfile));
  const BuildMemoryPlan plan = TRY(rewrap(
      prepared.workload_kind == BuildMemoryWorkloadKind::SupervisedGradleBuild
          ? resolve_supervised_gradle_build_memory_plan_for_profile_with_capacity_enforcement(project_root, key,
                                                                                              enforce_capacity, seams)
          : resolve_build_memory_plan_for_profile_with_capacity_enforcement(project_root, key, enforce_capacity, seams),
      "workload memory claim"));
  return require_observed_workload_claim_unchanged(plan, prepared, prepared_safe_host_ceiling_mebibytes, key.digest());
}

}  // namespace velmora::build_memory_policy
