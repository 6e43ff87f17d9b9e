#pragma once
// What a project build run does, and what the engine reports about the observer of Studio's
// Cancel button.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "json/value.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

enum class IDEProjectBuildTask { clean, fullClean, build };
std::string_view rawValue(IDEProjectBuildTask task);
std::optional<IDEProjectBuildTask> projectBuildTaskFromRawValue(std::string_view text);

enum class IDEBuildCancelObserverStatus { dryRun, ideAppUnavailable, ideNotRunning, skippedAmbiguous, attached };
inline constexpr std::array<std::pair<std::string_view, IDEBuildCancelObserverStatus>, 5>
    kIDEBuildCancelObserverStatuses{{{"dry_run", IDEBuildCancelObserverStatus::dryRun},
                                     {"ide_app_unavailable", IDEBuildCancelObserverStatus::ideAppUnavailable},
                                     {"ide_not_running", IDEBuildCancelObserverStatus::ideNotRunning},
                                     {"skipped_ambiguous", IDEBuildCancelObserverStatus::skippedAmbiguous},
                                     {"attached", IDEBuildCancelObserverStatus::attached}}};
std::string_view rawValue(IDEBuildCancelObserverStatus status);
// Any text outside the five fails.
Decoded<IDEBuildCancelObserverStatus> decodeIDEBuildCancelObserverStatus(const json::Value& value);

}  // namespace velmora::mac
