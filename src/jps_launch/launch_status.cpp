/*
 * Builds status records from a launch and checks records against a launch. The cold and the live
 * builder both end in status_for_launch_with_ordinal, and differ in the flags and ordinals they
 * hand it. The two validators work the other way: one compares a live status, the other a durable
 * fence, with the launch at hand. Paths are compared by component and other identity fields
 * exactly, and a mismatch is returned as an error text.
 */
#include "jps_launch/launch_status.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace velmora::headless_jps {

// Copies the flags as given and does not check them against each other, so a caller must pass a
// consistent set.
HeadlessJpsStatus status_for_launch_with_ordinal(const LaunchStatusInputs& launch, const LiveStatusFlags& flags,
                                                 std::optional<HeadlessJpsIdentity> identity,
                                                 std::vector<std::string> warnings,
                                                 std::optional<std::pair<std::uint64_t, std::uint64_t>> ordinals) {
  HeadlessJpsStatus status;
  status.project_root = launch.project_root;
  status.phase = flags.phase;
  status.ready = flags.ready;
  status.healthy = flags.healthy;
  // Must stay false: validate_status_launch_identity rejects a status that has it set.
  status.fallback = false;
  status.idle_memory_yield_supported = true;
  status.compile_excluded_ravuz_supported = true;
  // A supplied identity is taken over unchecked; only when there is none is one derived from the
  // launch, so the field is always filled.
  status.identity = identity ? std::move(identity) : std::optional(launch_identity(launch));
  status.fs_state_path = launch.fs_state_path;
  status.fs_needs_rescan = flags.fs_needs_rescan;
  // The two ordinals are written or left out together. When a rescan is needed they are dropped
  // even if the caller supplied them.
  if (!flags.fs_needs_rescan && ordinals) {
    status.fs_event_ordinal = ordinals->first;
    status.next_fs_event_ordinal = ordinals->second;
  }
  status.request_delivered = flags.request_delivered;
  status.warnings = std::move(warnings);
  return status;
}

// The ordinals are read whatever the flags say; the shared builder decides whether they are used.
HeadlessJpsStatus broker_status_for_launch(const LaunchStatusInputs& launch, DurableBrokerFenceHandle& fence,
                                           const LiveStatusFlags& flags, std::optional<HeadlessJpsIdentity> identity,
                                           std::vector<std::string> warnings) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> ordinals;
  // At the largest 64-bit value, adding 1 would wrap to 0, so the pair is left out. An ordinal of
  // 41 gives 41 and 42.
  if (const auto snapshot = fence.snapshot();
      snapshot && snapshot->fs_event_ordinal < std::numeric_limits<std::uint64_t>::max()) {
    ordinals.emplace(snapshot->fs_event_ordinal, snapshot->fs_event_ordinal + 1);
  }
  return status_for_launch_with_ordinal(launch, flags, std::move(identity), std::move(warnings), ordinals);
}

// Relies on the defaults of LiveStatusFlags for the cold state, so changing a default there
// changes this status too.
HeadlessJpsStatus status_for_launch(const LaunchStatusInputs& launch, std::optional<HeadlessJpsIdentity> identity,
                                    std::vector<std::string> warnings) {
  return status_for_launch_with_ordinal(launch, LiveStatusFlags{}, std::move(identity), std::move(warnings),
                                        std::nullopt);
}

// Checks the envelope first, then that an identity exists, then its fields. The order matters
// because the identity is dereferenced after the second step.
Status validate_status_launch_identity(const HeadlessJpsStatus& status, const LaunchStatusInputs& launch) {
  if (status.schema_version != kStatusSchema || !same_path_components(status.project_root, launch.project_root) ||
      status.fallback) {
    return VelmoraError::message("live JPS broker returned a mismatched status envelope");
  }
  if (!status.identity) return VelmoraError::message("live JPS broker status has no launch identity");
  const HeadlessJpsIdentity& identity = *status.identity;
  // The capability is compared with the same constant that launch_identity writes, so both must
  // change together.
  if (identity.product_build != launch.product_build || identity.jdk_version != launch.jdk_version ||
      identity.generation_fingerprint != launch.generation_fingerprint ||
      identity.capability_id != kTerminalCapability || !same_path_components(identity.ide_home, launch.ide_home) ||
      !same_path_components(identity.java_executable, launch.java_executable) ||
      !same_path_components(identity.compile_server_root, launch.compile_server_root)) {
    return VelmoraError::message("live JPS broker identity does not match the selected IDE generation");
  }
  return ok();
}

// Ownership is settled before scope, so a fence of another project or generation is reported as
// such even when its request differs too.
Result<std::optional<std::uint32_t>> validate_durable_selection_identity(const DurableBrokerFence& fence,
                                                                         const LaunchStatusInputs& launch,
                                                                         std::string_view application,
                                                                         const SelectedScopeIdentity& scope) {
  if (!same_path_components(fence.project_root, launch.project_root) || fence.application_name != application ||
      fence.product_build != launch.product_build || fence.jdk_version != launch.jdk_version ||
      fence.generation_fingerprint != launch.generation_fingerprint || fence.capability_id != kTerminalCapability ||
      !same_path_components(fence.ide_home, launch.ide_home) ||
      !same_path_components(fence.java_executable, launch.java_executable) ||
      !same_path_components(fence.compile_server.path, launch.compile_server_root)) {
    return VelmoraError::message("durable JPS broker ownership does not match the selected Application/IDE generation");
  }
  // Accepts exactly 64 hex digits in either case. The cast is needed because std::isxdigit is
  // undefined for negative char values.
  const auto hex64 = [](const std::optional<std::string>& text) {
    return text && text->size() == 64 &&
           std::ranges::all_of(*text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  };
  // The request kind decides which form is allowed. With a kind, both fingerprints must be
  // present, the kind and parameter fingerprint must match, and the request fingerprint is checked
  // for shape alone, as the scope holds no value to compare. Without a kind, a leftover
  // fingerprint fails the check. The presence tests stand before the dereferences they guard.
  const bool scope_ok = fence.request_kind ? fence.scope_parameter_fingerprint && fence.request_fingerprint &&
                                                 *fence.request_kind == scope.kind &&
                                                 *fence.scope_parameter_fingerprint == scope.parameter_fingerprint &&
                                                 hex64(fence.request_fingerprint)
                                           : !fence.scope_parameter_fingerprint && !fence.request_fingerprint;
  if (!scope_ok)
    return VelmoraError::message("durable JPS broker scope does not match the selected Application Make request");
  // A matching fence without a builder is a success with an empty optional, distinct from the
  // errors above.
  if (fence.builder) return std::optional<std::uint32_t>(fence.builder->pid);
  return std::optional<std::uint32_t>{};
}

}  // namespace velmora::headless_jps
