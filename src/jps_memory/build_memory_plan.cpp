/*
 * Ties a broker's memory numbers to the heap its BuildMain launch was validated with. Both plan
 * checks resolve the project's plan afresh and refuse a heap that differs from the bound one; the
 * admission check also compares profile digests and then derives the claim from the bound heap.
 * The other functions feed that heap to a fingerprint, give the controller and its javac fixed
 * heap flags, and decide whether a changed low-memory setting calls for a new broker. No state is
 * kept between calls; the hasher and the command are the caller's and are changed in place.
 */
#include "jps_memory/build_memory_plan.hpp"

#include <fmt/format.h>
#include <array>
#include <string_view>

#include "build_memory_policy/jvm_arguments.hpp"
#include "digest/sha256_hasher.hpp"
#include "jps_state/broker_fence.hpp"
#include "process/command_spec.hpp"

namespace velmora::headless_jps {
namespace {

namespace policy = build_memory_policy;

// The BuildMain launch's one -Xmx in MiB. The launch was validated with exactly one, so a
// missing one means the arguments changed since.
Result<std::uint64_t> build_main_max_heap_mebibytes(const std::vector<std::string>& arguments) {
  const auto size = TRY(policy::parse_jvm_max_heap_size_from_arguments(arguments, "BuildMain JVM arguments"));
  // A parser error has already left through TRY, so this message stands for one case: the
  // arguments parsed, but held no -Xmx.
  if (!size) return VelmoraError::message("BuildMain maximum heap is empty");
  return TRY(policy::validate_heap_range(size->mebibytes, "BuildMain maximum heap"));
}

// A text as the generation fingerprint takes it: its byte length as a big-endian 64-bit number,
// then the bytes.
void feed_length_prefixed(digest::Sha256Hasher& hasher, std::string_view text) {
  std::array<char, 8> length{};
  std::uint64_t n = text.size();
  // Fills from the last byte back, so the low byte lands in length[7]: a 28-byte text gives seven
  // zero bytes and then 0x1c. Shifting instead of copying the integer's memory keeps the hash the
  // same on hosts of either byte order.
  for (int i = 7; i >= 0; --i) {
    length[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xffU);
    n >>= 8;
  }
  // The prefix fixes where each text ends. Without it "ab" then "c" would feed the same bytes as
  // "a" then "bc".
  hasher.update(std::string_view(length.data(), length.size()));
  hasher.update(text);
}

}  // namespace

Result<ResolvedHeadlessBuildMemoryPlan> resolve_headless_build_memory_plan(const BuildMainHeapLaunch& launch,
                                                                           bool block_build_on_low_memory,
                                                                           const policy::PlanSeams& seams) {
  // Must come first: the profile is dereferenced from here on.
  if (!launch.profile) return VelmoraError::message("standalone JPS broker has no exact build-memory profile");
  const auto plan = TRY(policy::resolve_build_memory_plan_for_profile_with_capacity_enforcement(
      launch.project_root, *launch.profile, block_build_on_low_memory, seams));
  const std::string digest = launch.profile->digest();
  // The digest is compared as well as the heap because two different profiles can lead to the same
  // heap. Past this check the plan's heap and the bound heap are interchangeable.
  if (plan.effective_heap_mebibytes != launch.bound_heap_mebibytes || plan.profile_digest != digest) {
    return VelmoraError::message("standalone JPS build-memory plan changed before broker admission");
  }
  auto claim = TRY(policy::calculate_standalone_jps_claim(launch.bound_heap_mebibytes));
  return ResolvedHeadlessBuildMemoryPlan{
      .claim = std::move(claim),
      .profile = *launch.profile,
      .profile_digest = digest,
      .build_process_heap_mebibytes = launch.bound_heap_mebibytes,
      .host_physical_mebibytes = plan.physical_memory_mebibytes,
      .structural_heap_limit_mebibytes = plan.safe_host_ceiling_mebibytes,
  };
}

Status validate_bound_build_process_heap(const BuildMainHeapLaunch& launch, const policy::PlanSeams& seams) {
  // The launch's own arguments are checked before the plan is resolved, so a drifted -Xmx is
  // reported as that and not as a project change.
  const std::uint64_t parsed = TRY(build_main_max_heap_mebibytes(launch.build_main_jvm_arguments));
  if (parsed != launch.bound_heap_mebibytes) {
    return VelmoraError::message(fmt::format("validated BuildMain maximum heap changed from {} MiB to {} MiB",
                                             launch.bound_heap_mebibytes, parsed));
  }
  // Host capacity is the admission's concern, never the launch's: resolve without enforcing it.
  const auto plan = TRY(launch.profile ? policy::resolve_build_memory_plan_for_profile_with_capacity_enforcement(
                                             launch.project_root, *launch.profile, false, seams)
                                       : policy::resolve_build_memory_plan_with_capacity_policy(
                                             launch.project_root, std::nullopt, false, false, seams));
  // Catches a project that moved while the launch stood still: bound and parsed at 2048 but
  // planned at 3072 fails here.
  if (plan.effective_heap_mebibytes != launch.bound_heap_mebibytes) {
    return VelmoraError::message(fmt::format(
        "build-memory plan changed after BuildMain launch validation: the launch is bound to {} MiB but the current "
        "project plan requires {} MiB",
        launch.bound_heap_mebibytes, plan.effective_heap_mebibytes));
  }
  return {};
}

void fingerprint_build_process_heap_binding(digest::Sha256Hasher& hasher, const BuildMainHeapLaunch& launch) {
  // The label and the order are part of the hashed bytes, so altering either changes the resulting
  // fingerprint even for an equal heap. A heap of 2048 is fed as length 4 and the text "2048".
  feed_length_prefixed(hasher, "build-process-heap-mebibytes");
  feed_length_prefixed(hasher, std::to_string(launch.bound_heap_mebibytes));
}

void apply_jps_controller_memory_bounds(process::CommandSpec& command) {
  command.arg("-Xms32m").arg(fmt::format("-Xmx{}m", 256));
}

void apply_controller_javac_memory_bounds(process::CommandSpec& command) {
  // The -J prefix makes javac hand the option to the JVM it runs in; without it javac would take
  // the option as its own.
  command.arg("-J-Xms32m").arg(fmt::format("-J-Xmx{}m", 256));
}

Result<bool> broker_memory_policy_requires_rotation(const DurableBrokerFence& fence, bool block_build_on_low_memory,
                                                    bool holds_foreground_build_operation_lease) {
  // An unchanged setting is answered before the lease and the phase are looked at, so a busy
  // broker can go on serving requests with the same setting. From here on the result is true or an
  // error.
  if (fence.block_build_on_low_memory == block_build_on_low_memory) return false;
  if (!holds_foreground_build_operation_lease) {
    return VelmoraError::message("changing the JPS broker memory policy requires the foreground Build operation lease");
  }
  // Phases not named here count as busy and end in the error below, which is also what a newly
  // added phase would get.
  const bool idle = fence.phase == DurableBrokerPhase::Preloading || fence.phase == DurableBrokerPhase::Ready ||
                    fence.phase == DurableBrokerPhase::ReplacementPreloading;
  // An idle phase alone is not enough: a Ready broker is still refused once its request write
  // state is anything but NotAttempted.
  if (idle && fence.request_write_state == JpsRequestWriteState::NotAttempted) return true;
  return VelmoraError::message("JPS broker memory policy cannot change while a Build is active or settling");
}

}  // namespace velmora::headless_jps
