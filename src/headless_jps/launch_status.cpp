/*
 * Assembles status records from a resolved launch without keeping state. Both public entry points
 * end in status_for_launch_with_ordinal, which copies the launch and flag values and picks an
 * identity. broker_status_for_launch first reads the fence for file-system event ordinals;
 * status_for_launch passes default flags and no ordinals, so it describes a launch without
 * consulting any broker.
 */
#include "headless_jps/launch_status.hpp"

#include <limits>

namespace velmora::headless_jps {

HeadlessJpsIdentity launch_identity(const LaunchStatusInputs& launch) {
  HeadlessJpsIdentity identity;
  identity.product_build = launch.product_build;
  identity.capability_id = std::string(kTerminalCapability);
  identity.jdk_version = launch.jdk_version;
  identity.generation_fingerprint = launch.generation_fingerprint;
  identity.ide_home = launch.ide_home;
  identity.java_executable = launch.java_executable;
  identity.compile_server_root = launch.compile_server_root;
  return identity;
}

HeadlessJpsStatus status_for_launch_with_ordinal(const LaunchStatusInputs& launch, const LiveStatusFlags& flags,
                                                 std::optional<HeadlessJpsIdentity> identity,
                                                 std::vector<std::string> warnings,
                                                 std::optional<std::pair<std::uint64_t, std::uint64_t>> ordinals) {
  HeadlessJpsStatus status;
  status.project_root = launch.project_root;
  status.phase = flags.phase;
  status.ready = flags.ready;
  status.healthy = flags.healthy;
  status.fallback = false;
  status.idle_memory_yield_supported = true;
  status.compile_excluded_ravuz_supported = true;
  // A caller's identity replaces the launch's as a whole; the two are not merged field by field.
  // The fallback from launch_identity assigns no process ids or session, so a status built from it
  // names no running controller or builder.
  status.identity = identity ? std::move(identity) : std::optional(launch_identity(launch));
  status.fs_state_path = launch.fs_state_path;
  status.fs_needs_rescan = flags.fs_needs_rescan;
  // Ordinals are reported only while the file-system state can be continued from them. When a
  // rescan is needed they stay unassigned even if the fence supplied them.
  if (!flags.fs_needs_rescan && ordinals) {
    status.fs_event_ordinal = ordinals->first;
    status.next_fs_event_ordinal = ordinals->second;
  }
  status.request_delivered = flags.request_delivered;
  status.warnings = std::move(warnings);
  return status;
}

HeadlessJpsStatus broker_status_for_launch(const LaunchStatusInputs& launch, DurableBrokerFenceHandle& fence,
                                           const LiveStatusFlags& flags, std::optional<HeadlessJpsIdentity> identity,
                                           std::vector<std::string> warnings) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> ordinals;
  // The largest ordinal has no successor: adding 1 would wrap to 0, so that snapshot yields no
  // ordinals, just as a failed one does. A snapshot at 41 yields the pair 41 and 42.
  if (const auto snapshot = fence.snapshot();
      snapshot && snapshot->fs_event_ordinal < std::numeric_limits<std::uint64_t>::max()) {
    ordinals.emplace(snapshot->fs_event_ordinal, snapshot->fs_event_ordinal + 1);
  }
  return status_for_launch_with_ordinal(launch, flags, std::move(identity), std::move(warnings), ordinals);
}

HeadlessJpsStatus status_for_launch(const LaunchStatusInputs& launch, std::optional<HeadlessJpsIdentity> identity,
                                    std::vector<std::string> warnings) {
  return status_for_launch_with_ordinal(launch, LiveStatusFlags{}, std::move(identity), std::move(warnings),
                                        std::nullopt);
}

}  // namespace velmora::headless_jps
