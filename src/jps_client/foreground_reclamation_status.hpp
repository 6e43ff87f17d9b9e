#pragma once
// The bounded status request a foreground build sends to another project's broker before it asks
// that broker for memory, and that a RAvuz run uses while it waits for a READY compiler. The
// request is cut at 750 ms (or the foreground deadline when that comes first); the cancel marker
// and the deadline are checked every 50 ms while it runs and once more when it ends, so a
// cancellation is never hidden behind a status.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "jps_records/status_records.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

// The boundary of a dispatch step named `stage`: none while clear; else "{stage} was cancelled
// before dispatch", "{stage}: reached the foreground admission deadline before dispatch" (only
// with a deadline), or the error met while reading the cancel marker.
std::optional<std::string> foreground_dispatch_boundary(const std::optional<std::filesystem::path>& cancel_marker,
                                                        std::optional<rt::Clock::time_point> deadline,
                                                        std::string_view stage);

inline constexpr std::string_view kForegroundStatusStage = "foreground broker-memory status observation";

// The broker's live status, or: "timed out probing a foreground broker-reclamation candidate",
// the request's own error, or the boundary's text for the stage ("… was cancelled before
// dispatch", "…: reached the foreground admission deadline before dispatch", or the marker's
// inspection error). The broker's paths are the effective account's unless `account_home` says.
std::expected<HeadlessJpsStatus, std::string> live_broker_status_for_foreground_reclamation(
    std::optional<rt::Clock::time_point> deadline, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& cancel_marker,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);

}  // namespace velmora::headless_jps
