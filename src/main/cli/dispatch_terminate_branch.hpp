#pragma once
// The `terminate-process` branch: the command context of the project, then the exact helper
// termination, its report printed as JSON.

#include <optional>

#include "cli/records.hpp"
#include "config/app_config.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_terminate_process(const Commands& command, const std::optional<config::AppConfig>& config);

}  // namespace velmora::cli
