#pragma once
// The `dispatch` branch: option checks, the command context, the signed native app's lifecycle
// binding for a real Start or Restart, then the named plan run (inside the native parent watch
// when bound). SIGINT and SIGTERM cancel a running plan at its next wait. A dry run prints each
// executed step's output; a real run prints nothing.

#include <optional>

#include "cli/records.hpp"
#include "config/app_config.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_dispatch(const Commands& command, const std::optional<config::AppConfig>& config);

}  // namespace velmora::cli
