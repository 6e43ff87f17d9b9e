#pragma once
// The dispatch branch of `watch-logs`: builds the log tail request from the options and the
// `[monitoring]` settings (the configuration file's, or the section's defaults), follows the
// server log and prints the result as text lines. Exit status 0 whatever the outcome; an
// error of the watch ends the run unchanged with nothing printed.

#include <optional>

#include "cli/records.hpp"
#include "config/app_config.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_watch_logs(const Commands& command, const std::optional<config::AppConfig>& config);

// The branch of `check-server-action-safety`: judges the expected server identity and prints
// the report as JSON (indented with --pretty). Exit status 0 whether or not it is allowed.
Status run_check_server_action_safety(const Commands& command, const std::optional<config::AppConfig>& config);

// The branch of `stream-server-log`: runs the stream with the five options; the stream writes
// all of its own output and the branch prints nothing.
Status run_stream_server_log(const Commands& command);

}  // namespace velmora::cli
