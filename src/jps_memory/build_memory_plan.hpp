#pragma once
// The broker's build-memory plan and the heaps it pins. The BuildMain maximum heap is the one
// number the broker's claim, its compiler generation and its launch rest on: the plan is
// resolved from the validated launch once per broker, the launch's -Xmx is re-proved against
// the current project plan before each preparation, and the heap is fed to the generation
// fingerprint so that another heap is another compiler. The controller's own JVM and its javac
// get small fixed heaps. Synchronous; only plan resolution reads files (project configuration,
// the tuning store, the host's memory).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "build_memory_policy/plan.hpp"
#include "build_memory_tuning/profile_key.hpp"
#include "error/result.hpp"

namespace velmora::digest {
class Sha256Hasher;
}  // namespace velmora::digest

namespace velmora::process {
struct CommandSpec;
}  // namespace velmora::process

namespace velmora::headless_jps {

struct DurableBrokerFence;

// What the heap checks read of a validated BuildMain launch.
struct BuildMainHeapLaunch {
  std::filesystem::path project_root;
  std::vector<std::string> build_main_jvm_arguments;
  std::optional<build_memory_tuning::BuildMemoryProfileKey> profile;  // the exact build-memory profile
  std::uint64_t bound_heap_mebibytes = 0;                             // the heap the launch was validated with
};

struct ResolvedHeadlessBuildMemoryPlan {
  build_memory_policy::BuildMemoryWorkloadClaim claim;  // the standalone broker claim of the heap
  build_memory_tuning::BuildMemoryProfileKey profile;
  std::string profile_digest;
  std::uint64_t build_process_heap_mebibytes = 0;
  std::uint64_t host_physical_mebibytes = 0;          // 0 without capacity enforcement
  std::uint64_t structural_heap_limit_mebibytes = 0;  // 0 without capacity enforcement
};

// The plan for the launch's profile with capacity enforcement equal to
// `block_build_on_low_memory`. Fails with "standalone JPS broker has no exact build-memory
// profile" without a profile, "standalone JPS build-memory plan changed before broker
// admission" when the plan's heap or digest no longer describes the launch, and with the plan
// resolution's and the claim's own texts.
Result<ResolvedHeadlessBuildMemoryPlan> resolve_headless_build_memory_plan(
    const BuildMainHeapLaunch& launch, bool block_build_on_low_memory,
    const build_memory_policy::PlanSeams& seams = {});

// The launch's single -Xmx must equal its bound heap ("validated BuildMain maximum heap changed
// from {bound} MiB to {parsed} MiB"), and the current project plan, resolved without capacity
// enforcement, must still require that heap ("build-memory plan changed after BuildMain launch
// validation: the launch is bound to {bound} MiB but the current project plan requires {plan}
// MiB").
Status validate_bound_build_process_heap(const BuildMainHeapLaunch& launch,
                                         const build_memory_policy::PlanSeams& seams = {});

// Feeds the label "build-process-heap-mebibytes" and the bound heap in decimal, each as a
// length-prefixed text.
void fingerprint_build_process_heap_binding(digest::Sha256Hasher& hasher, const BuildMainHeapLaunch& launch);

// Append "-Xms32m", "-Xmx256m" (the controller's JVM) and "-J-Xms32m", "-J-Xmx256m" (the javac
// that compiles the controller), whatever the project's heap.
void apply_jps_controller_memory_bounds(process::CommandSpec& command);
void apply_controller_javac_memory_bounds(process::CommandSpec& command);

// Whether a live broker must be replaced for a request with another low-memory setting. A
// change needs the foreground Build operation lease ("changing the JPS broker memory policy
// requires the foreground Build operation lease") and an idle broker that has attempted no
// request write ("JPS broker memory policy cannot change while a Build is active or settling").
Result<bool> broker_memory_policy_requires_rotation(const DurableBrokerFence& fence, bool block_build_on_low_memory,
                                                    bool holds_foreground_build_operation_lease);

}  // namespace velmora::headless_jps
