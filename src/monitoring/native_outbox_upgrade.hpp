#pragma once
// The one-time compatibility upgrade of the native_macos outbox: among the committed native
// records created up to the cutoff (2026-09-01 00:30:00 UTC) it finds the first startup-monitor
// server warning (the poison event) and settles it and every later record of that backlog as
// suppressed with "legacy_server_warning_decoder_backlog", so the app never lists them. The plan
// is recorded in ".native-macos-outbox-compatibility-upgrade-v1.json" before any record is
// touched and marked completed afterwards; a completed marker makes every later run a no-op, a
// planned one is settled again (skipping what is done).
//
// The four operations expect the caller to hold the admission, native_macos channel and capacity
// locks (the native list does).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace velmora::monitoring {

inline constexpr std::uint64_t kNativeOutboxCompatibilityCutoff = 1'788'222'600'000;

enum class NativeMacosOutboxCompatibilityUpgradeState : std::uint8_t { Planned, Completed };

struct NativeMacosOutboxCompatibilityUpgradeMarker {
  std::string schema_version = "velmora_native_macos_outbox_compatibility_upgrade.v1";
  std::uint64_t compatibility_cutoff_unix_ms = kNativeOutboxCompatibilityCutoff;
  NativeMacosOutboxCompatibilityUpgradeState state = NativeMacosOutboxCompatibilityUpgradeState::Planned;
  std::uint64_t planned_at_unix_ms = 0;
  std::optional<std::uint64_t> completed_at_unix_ms;
  std::optional<std::string> poison_event_id;
  std::vector<std::string> target_event_ids;
  std::vector<std::string> target_outbox_sha256;

  bool operator==(const NativeMacosOutboxCompatibilityUpgradeMarker&) const = default;

  // "native macOS outbox compatibility upgrade marker is invalid" when a rule breaks.
  Status validate() const;
  // The marker completed now, validated.
  Result<NativeMacosOutboxCompatibilityUpgradeMarker> complete() const;
};

Result<std::optional<NativeMacosOutboxCompatibilityUpgradeMarker>>
read_native_macos_outbox_compatibility_upgrade_marker(const std::filesystem::path& adapter_dir);
Result<NativeMacosOutboxCompatibilityUpgradeMarker> planned_native_macos_outbox_compatibility_upgrade(
    const std::filesystem::path& state_root, const std::filesystem::path& adapter_dir);
Status write_native_macos_outbox_compatibility_upgrade_marker(
    const std::filesystem::path& adapter_dir, const NativeMacosOutboxCompatibilityUpgradeMarker& marker);
Status settle_planned_native_macos_outbox_compatibility_upgrade(
    const std::filesystem::path& state_root, const std::filesystem::path& adapter_dir,
    const NativeMacosOutboxCompatibilityUpgradeMarker& marker);

}  // namespace velmora::monitoring
