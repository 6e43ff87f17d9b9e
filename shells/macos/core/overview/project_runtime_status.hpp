#pragma once
// The one summary of a project's local server state the whole app shares: the overview's status
// dot and label, the per-server status map and the device snapshots published to the user's
// other Macs. Its colour belongs to the views.

#include <optional>
#include <string_view>

#include "support/decoding.hpp"

namespace velmora::mac {

// The colour family of a status the overview shows.
enum class OverviewServerDisplayTone { neutral, warning, success, failure };

enum class ProjectRuntimeStatus { stopped, starting, running, ready, failed };

// The lower-case word used in JSON and in device snapshots alike.
std::string_view rawValue(ProjectRuntimeStatus status);
inline std::string_view accountDeviceValue(ProjectRuntimeStatus status) { return rawValue(status); }
std::string_view displayName(ProjectRuntimeStatus status);
// What the status says of the server, as the card's status line and the sidebar's badge read it.
std::string_view serverStatusText(ProjectRuntimeStatus status);
bool isServerActive(ProjectRuntimeStatus status);
OverviewServerDisplayTone tone(ProjectRuntimeStatus status);

// Exactly one of the five raw values.
std::optional<ProjectRuntimeStatus> projectRuntimeStatusFromRawValue(std::string_view text);
// A value read back from a device snapshot: trimmed and lower-cased; "available" is `stopped`.
std::optional<ProjectRuntimeStatus> projectRuntimeStatusFromAccountDeviceValue(std::string_view text);
Decoded<ProjectRuntimeStatus> decodeProjectRuntimeStatus(const json::Value& value);

}  // namespace velmora::mac
