/*
 * Answers every question about a status from one constant table and parses words back through the
 * same table. The rows are found by the numeric value of the enum, so their order is tied to its
 * declaration. Device values are normalised before the strict lookup, while JSON values go to it
 * unchanged and turn a miss into a decoding error.
 */
#include "overview/project_runtime_status.hpp"

#include <array>

#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

struct Row {
  std::string_view raw, display, server;
  bool active;
  OverviewServerDisplayTone tone;
};
// Row i belongs to enumerator i, so `ready`, with the value 3, reads the fourth row. A new status
// needs its row at the same position.
constexpr std::array<Row, 5> kRows{{
    {"stopped", "Stopped", "No server process detected", false, OverviewServerDisplayTone::neutral},
    {"starting", "Starting", "Server is starting", true, OverviewServerDisplayTone::warning},
    {"running", "Running", "Server process running", true, OverviewServerDisplayTone::warning},
    {"ready", "Ready", "Server UI ready", true, OverviewServerDisplayTone::success},
    {"failed", "Failed", "Build or server start failed", false, OverviewServerDisplayTone::failure},
}};

// The index is not checked; the status must be one of the declared enumerators.
const Row& row(ProjectRuntimeStatus status) { return kRows[static_cast<std::size_t>(status)]; }

}  // namespace

std::string_view rawValue(ProjectRuntimeStatus status) { return row(status).raw; }
std::string_view displayName(ProjectRuntimeStatus status) { return row(status).display; }
std::string_view serverStatusText(ProjectRuntimeStatus status) { return row(status).server; }
bool isServerActive(ProjectRuntimeStatus status) { return row(status).active; }
OverviewServerDisplayTone tone(ProjectRuntimeStatus status) { return row(status).tone; }

// The inverse of row(): the index of the matching row is cast back to the enum. The comparison is
// exact, so "Ready" is not found.
std::optional<ProjectRuntimeStatus> projectRuntimeStatusFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].raw == text) return static_cast<ProjectRuntimeStatus>(i);
  }
  return std::nullopt;
}

std::optional<ProjectRuntimeStatus> projectRuntimeStatusFromAccountDeviceValue(std::string_view text) {
  const std::string lowered = unicode::lowercased(text::trim(text));
  // This alias is kept out of the table, so rawValue does not produce it and the JSON decoder
  // rejects it.
  if (lowered == "available") return ProjectRuntimeStatus::stopped;
  return projectRuntimeStatusFromRawValue(lowered);
}

Decoded<ProjectRuntimeStatus> decodeProjectRuntimeStatus(const json::Value& value) {
  auto text = decoding::string(value);
  if (!text) return std::unexpected(text.error());
  if (auto status = projectRuntimeStatusFromRawValue(*text)) return *status;
  return std::unexpected(DecodingError{"cannot initialize ProjectRuntimeStatus from invalid value `" + *text + "`"});
}

}  // namespace velmora::mac
