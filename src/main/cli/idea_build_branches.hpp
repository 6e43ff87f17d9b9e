#pragma once
// The dispatch branches of `monitor-idea-builds` and `monitor-idea-builds-batch`: both need the
// configuration file (checked before the branch runs), copy its `[monitoring]` section into the
// monitor and await it until it ends; they print nothing of their own.

#include <optional>

#include "cli/records.hpp"
#include "config/app_config.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_monitor_idea_builds(const Commands& command, const config::AppConfig& config);
Status run_monitor_idea_builds_batch(const Commands& command, const config::AppConfig& config);

}  // namespace velmora::cli
