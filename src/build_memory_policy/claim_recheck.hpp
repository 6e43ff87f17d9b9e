#pragma once
// The re-checks immediately before a build workload is forwarded or spawned: the plan is
// resolved again, the claim of the same workload kind recomputed from it, and the launch refused
// when anything the admission relied on differs (the claim's nine fields, the safe host ceiling,
// the profile digest, and for Gradle-driven workloads the Gradle JVM arguments). A drift is never
// adjusted to: the caller starts over with a new preparation and admission. Resolution failures
// are wrapped in a message that begins "cannot re-resolve the" and ends "immediately before
// forwarding: {}". Synchronous, no lock; reads the project and the host again, changes nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "build_memory_policy/plan.hpp"
#include "build_memory_tuning/profile_key.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_policy {

// For native compiler, standalone JPS and supervised Gradle claims against an already resolved
// plan: the recomputed claim, the ceiling and the profile digest must equal the prepared ones.
Status require_observed_workload_claim_unchanged(const BuildMemoryPlan& plan, const BuildMemoryWorkloadClaim& prepared,
                                                 std::uint64_t prepared_safe_host_ceiling_mebibytes,
                                                 const std::optional<std::string>& profile_digest);

// For supervised Gradle and focused RAvuz claims: re-resolves (for the profile, when a key is
// given) and also compares the Gradle JVM arguments byte for byte.
Status require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
    const std::filesystem::path& project_root, const std::optional<build_memory_tuning::BuildMemoryProfileKey>& key,
    const BuildMemoryWorkloadClaim& prepared, std::uint64_t prepared_safe_host_ceiling_mebibytes,
    std::string_view prepared_gradle_jvm_args, bool enforce_capacity, const PlanSeams& seams = {});

// For claims prepared for a profile (native compiler, standalone JPS, supervised Gradle).
Status require_build_memory_workload_claim_for_profile_unchanged_with_capacity_enforcement(
    const std::filesystem::path& project_root, const build_memory_tuning::BuildMemoryProfileKey& key,
    const BuildMemoryWorkloadClaim& prepared, std::uint64_t prepared_safe_host_ceiling_mebibytes, bool enforce_capacity,
    const PlanSeams& seams = {});

}  // namespace velmora::build_memory_policy
