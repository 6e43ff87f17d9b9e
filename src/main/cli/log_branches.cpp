#include "cli/log_branches.hpp"

#include <algorithm>
#include <chrono>

#include "bridge/event_vocabulary.hpp"
#include "cli/output.hpp"
#include "logs/log_tail.hpp"
#include "logs/server_action_safety.hpp"
#include "monitoring/idea_build_log.hpp"
#include "server_log_stream/server_log_stream.hpp"

namespace velmora::cli {

Status run_watch_logs(const Commands& command, const std::optional<config::AppConfig>& config) {
  const config::MonitoringConfig monitoring = config ? config->monitoring : config::MonitoringConfig{};
  auto request = logs::LogTailRequest::create(command.path("project_root"), command.text("application_name"));
  const std::uint64_t seconds = command.optional_number("timeout_seconds").value_or(monitoring.startup_timeout_seconds);
  // Whole seconds, at least one; the cap keeps the millisecond count in range.
  request.timeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(seconds, 1, 1'000'000'000) * 1000);
  request.poll_interval =
      std::chrono::milliseconds(std::clamp<std::uint64_t>(monitoring.poll_interval_ms, 50, 1'000'000'000'000));
  request.with_log_overrides(monitoring.logs.server_log_paths, monitoring.logs.server_log_globs);
  request.wait_for_log = true;
  const logs::LogTailResult result = TRY(logs::watch(std::move(request)));
  LogTailLines lines;
  lines.log_path = result.path;
  lines.context_lines = result.context;
  lines.matched_line = result.matched_line;
  lines.server_ready = result.ready;
  lines.startup_failed = result.failed;
  lines.timed_out = result.timed_out;
  if (result.matched_line) {
    if (auto classified = monitoring::classify_log_line(*result.matched_line)) {
      lines.event_type = std::string(bridge::wire_name(classified->first));
      lines.level = std::string(bridge::wire_name(classified->second));
    }
  }
  print_log_tail_result(lines);
  return ok();
}

Status run_check_server_action_safety(const Commands& command, const std::optional<config::AppConfig>& config) {
  logs::ServerActionSafetyRequest request;
  request.project_root = command.path("project_root");
  request.application_name = command.text("application_name");
  if (const auto pid = command.optional_number("expected_pid")) request.expected_pid = static_cast<std::uint32_t>(*pid);
  if (const auto* id = command.optional_text("expected_process_instance_id"))
    request.expected_process_instance_id = *id;
  // The parser admits only the two action words.
  request.action = logs::parse_server_action_safety_action(command.enumeration("action"))
                       .value_or(logs::ServerActionSafetyAction::StopServer);
  request.tail_lines = command.optional_number("tail_lines");
  if (config) request.log_overrides = config->monitoring.logs;
  const auto report = logs::evaluate_server_action_safety(std::move(request));
  write_stdout(logs::to_json_text(report, command.flag("pretty")) + "\n");
  return ok();
}

Status run_stream_server_log(const Commands& command) {
  server_log_stream::ServerLogStreamRequest request;
  request.project_root = command.path("project_root");
  request.application_name = command.text("application_name");
  request.process_instance_id = command.text("process_instance_id");
  // The parser admits only 32-bit values for both pids.
  request.server_pid = static_cast<std::uint32_t>(command.number("server_pid"));
  request.parent_pid = static_cast<std::uint32_t>(command.number("parent_pid"));
  return server_log_stream::stream_server_log(request);
}

}  // namespace velmora::cli
