#pragma once
// The session snapshot this Mac publishes, built from the store's view of it: one instance per
// overview IDE group (in overview order) with its safe title, product and Application labels, its
// redacted id, disk usage, runtime status and the remote lifecycle actions it accepts now; the
// device-wide actions and summary; and the capture time. Also the local contexts that map a
// redacted id back to its project folder. Pure functions of their arguments.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "account/account_timestamps.hpp"
#include "account_devices/account_device.hpp"
#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "overview/project_runtime_status.hpp"
#include "remote_control/device_snapshot_presentation.hpp"

namespace velmora::mac {

// An instance whose `active` and `status` come from one runtime status (active while starting,
// running or ready).
AccountDeviceIDEInstance makeAccountDeviceIDEInstance(std::string id, std::string title, std::string product,
                                                      std::string applicationName,
                                                      std::optional<std::uint64_t> usedBytes,
                                                      ProjectRuntimeStatus projectRuntimeStatus,
                                                      std::optional<std::vector<std::string>> availableActionIDs = {},
                                                      std::optional<RemoteLifecycleStopIntent> stopIntent = {},
                                                      std::optional<std::string> titleSemantics = {});

// What the lifecycle state lets other devices do with this Mac's servers, by lifecycle key.
struct AccountDeviceLifecycleProjection {
  bool active = false;
  std::map<std::string, std::vector<std::string>> availableActionIDsByLifecycleKey = {};
  // Only where "ide.stop" is offered.
  std::map<std::string, RemoteLifecycleStopIntent> stopIntentsByLifecycleKey = {};
  bool operator==(const AccountDeviceLifecycleProjection&) const = default;
};

// What the builder reads of the store, in the store's order.
struct AccountDeviceSnapshotSource {
  std::string deviceID = {};
  std::string displayName = {};
  std::vector<IdeDiscoveryEntry> discoveredIDEEntries = {};
  std::map<std::string, std::string> selectedApplicationNamesByIDEID = {};
  std::map<std::string, std::string> customDisplayNamesByIDEID = {};
  std::optional<ProcessScanSnapshot> processSnapshot = {};
  // Keyed by lifecycle key.
  std::map<std::string, ProjectRuntimeStatus> projectRuntimeStatuses = {};
  std::map<std::string, std::vector<std::string>> availableActionIDsByLifecycleKey = {};
  std::map<std::string, RemoteLifecycleStopIntent> stopIntentsByLifecycleKey = {};
  bool active = false;
  AccountInstant capturedAt = {};
};

// Local only: how a redacted id maps back to this Mac's project.
struct AccountDeviceLocalIDEContext {
  std::string id;
  std::string title;
  std::string product;
  std::string applicationName;
  std::string projectRoot;
  bool operator==(const AccountDeviceLocalIDEContext&) const = default;
};

namespace AccountDeviceSnapshotBuilder {
inline const std::string deviceLabelFallback = "This Mac";
inline const std::string productFallback = "Zedorizid";
inline const std::string applicationFallback = "Application";

AccountDeviceSessionPublishRequest makeSessionPublishRequest(const AccountDeviceSnapshotSource& source);
// One context per redacted id of the groups with a project root.
std::map<std::string, AccountDeviceLocalIDEContext> makeLocalIDEContexts(
    const std::vector<IdeDiscoveryEntry>& discoveredIDEEntries,
    const std::map<std::string, std::string>& selectedApplicationNamesByIDEID,
    const std::map<std::string, std::string>& customDisplayNamesByIDEID,
    const std::optional<ProcessScanSnapshot>& processSnapshot);
// "2025-03-01T09:30:00.250Z": UTC with milliseconds (the instant's sub-millisecond part dropped).
std::string rfc3339String(AccountInstant at);
}  // namespace AccountDeviceSnapshotBuilder

}  // namespace velmora::mac
