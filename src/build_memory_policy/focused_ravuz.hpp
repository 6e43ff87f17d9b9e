#pragma once
// The focused RAvuz memory plan: a RAvuz suite run through the project's Gradle build with three
// JVMs (the Gradle client at a fixed 1024 MiB, the Gradle daemon, and the forked test JVM). The
// fork heap comes from the project's own heap property (`custDistRunSuiteMaxHeapSize`, or
// `custDistJavaExecMaxHeapSize` only when the preferred one is absent); the project must not set
// the `memory` system property the run binds it through. No learned floor takes part. With
// capacity enforcement the whole claim must be able to exist on this host. Synchronous, no
// lock; fails with a plain message.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "build_memory_policy/plan.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_policy {

struct FocusedRavuzMemoryPlan {
  BuildMemoryWorkloadClaim workload_claim;  // kind FocusedRAvuz
  std::string gradle_jvm_args;
  std::uint64_t physical_memory_mebibytes = 0;    // 0 without capacity enforcement
  std::uint64_t safe_host_ceiling_mebibytes = 0;  // 0 without capacity enforcement
};

Result<FocusedRavuzMemoryPlan> resolve_focused_ravuz_memory_plan_with_capacity_enforcement(
    const std::filesystem::path& project_root, bool enforce_capacity, const PlanSeams& seams = {});

// The same resolution; `seams` supplies the host reading and the step before the epoch re-check.
Result<FocusedRavuzMemoryPlan> resolve_focused_ravuz_memory_plan_with_physical_memory_and_hook(
    const std::filesystem::path& project_root, bool enforce_capacity, const PlanSeams& seams = {});

// A heap property's raw value (escaped, from logical line `line`) as MiB: a positive whole
// number of bytes, or with one k/m/g/t suffix in either case, rounded up to MiB and within
// 256..131072.
Result<std::uint64_t> decode_focused_ravuz_heap_property(std::string_view raw_value, std::uint64_t line,
                                                         std::string_view property,
                                                         const std::filesystem::path& gradle_properties_path);

// The largest heap within the ceiling, and the complete claim plus the emergency reserve within
// the physical memory.
Status require_focused_ravuz_claim_structurally_admissible(const BuildMemoryWorkloadClaim& claim,
                                                           std::uint64_t physical_memory_mebibytes,
                                                           std::uint64_t safe_host_ceiling_mebibytes,
                                                           std::uint64_t emergency_reserve_mebibytes);

}  // namespace velmora::build_memory_policy
