#pragma once
// Status records derived from a validated launch: the `cold` status of a launch whose broker
// does not run, and the live broker's status with the restart-resume ordinals of its fence.
// A launch is taken by the fields a status copies from it, so the launch model stays free to
// shape its own record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_records/launch_inputs.hpp"
#include "jps_records/status_records.hpp"

namespace velmora::headless_jps {

struct LiveStatusFlags {
  HeadlessJpsPhase phase = HeadlessJpsPhase::Cold;
  bool ready = false;
  bool healthy = true;
  bool request_delivered = false;
  bool fs_needs_rescan = true;
};

// The identity of the launch alone: no request, Application, children or session. Any launch
// record with these fields will do (the status inputs, or a validated launch).
template <class Launch>
HeadlessJpsIdentity launch_identity(const Launch& launch) {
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

// Ordinals are written only when `fs_needs_rescan` is false. Cannot fail.
HeadlessJpsStatus status_for_launch_with_ordinal(const LaunchStatusInputs& launch, const LiveStatusFlags& flags,
                                                 std::optional<HeadlessJpsIdentity> identity,
                                                 std::vector<std::string> warnings,
                                                 std::optional<std::pair<std::uint64_t, std::uint64_t>> ordinals);
// The ordinal pair N, N + 1 from the fence's snapshot; a failed snapshot only leaves it out.
HeadlessJpsStatus broker_status_for_launch(const LaunchStatusInputs& launch, DurableBrokerFenceHandle& fence,
                                           const LiveStatusFlags& flags, std::optional<HeadlessJpsIdentity> identity,
                                           std::vector<std::string> warnings);
// `cold`, not ready, healthy, nothing delivered, a rescan needed.
HeadlessJpsStatus status_for_launch(const LaunchStatusInputs& launch, std::optional<HeadlessJpsIdentity> identity,
                                    std::vector<std::string> warnings);

// The selected Make scope as a fence and a status name it.
struct SelectedScopeIdentity {
  std::string kind;  // "application_make", "project_make", ...
  std::string parameter_fingerprint;
};

// A live status must describe exactly the launch's generation.
Status validate_status_launch_identity(const HeadlessJpsStatus& status, const LaunchStatusInputs& launch);
// The fence must belong to the selection; its recorded builder's pid when it has one.
Result<std::optional<std::uint32_t>> validate_durable_selection_identity(const DurableBrokerFence& fence,
                                                                         const LaunchStatusInputs& launch,
                                                                         std::string_view application,
                                                                         const SelectedScopeIdentity& scope);

}  // namespace velmora::headless_jps
