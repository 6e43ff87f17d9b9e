#include "commands/server/server_stop.hpp"

#include <fmt/format.h>

#include <variant>

#include "commands/project/kill_process.hpp"
#include "commands/server/server_stop_argfile.hpp"
#include "commands/server/server_stop_port.hpp"
#include "logs/server_action_safety.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/scan_lookups.hpp"
#include "process_scan/server_shutdown.hpp"

namespace velmora::commands {

namespace {

constexpr std::string_view kDescription = "stop configured server";

ConfiguredServerStop no_matching_server() {
  return ConfiguredServerStop{
      ExecutedStep{std::string(kDescription), "no matching configured server process", "", 0}, std::nullopt, {}};
}

// Polls until the instance has exited (true) or the grace time is over (false); a cancelled run
// ends the stop there.
Result<bool> wait_for_exit(const ConfiguredServerProcess& process, std::chrono::milliseconds poll,
                           const rt::Interrupt& interrupt) {
  const rt::Deadline deadline = rt::Deadline::after(kServerExitGrace);
  for (;;) {
    if (exact_server_instance_exited(process)) return true;
    if (deadline.passed()) return false;
    const rt::Wake wake = rt::sleep_until(rt::Deadline::after(poll).earliest(deadline), interrupt);
    if (wake != rt::Wake::deadline && !exact_server_instance_exited(process)) {
      return VelmoraError::BuildCancelled{
          fmt::format("dispatch cancelled while configured server pid {} was stopping", process.pid)};
    }
  }
}

Result<std::optional<ConfiguredServerProcess>> find_target(const CommandContext& context, std::string_view label) {
  if (const auto& expected = context.expected_server()) {
    return std::optional(ConfiguredServerProcess{expected->pid, expected->process_instance_id});
  }
  const auto entry = TRY(process_scan::find_configured_server_process(context.project_root, context.application_name));
  if (!entry) return std::optional<ConfiguredServerProcess>();
  return std::optional(ConfiguredServerProcess{entry->pid, TRY(required_process_instance_id(*entry, label))});
}

}  // namespace

bool exact_server_instance_exited(const ConfiguredServerProcess& process) {
  const auto pid = static_cast<std::int32_t>(process.pid);
  switch (process_scan::exact_process_instance_liveness(pid, process.process_instance_id)) {
    case process_scan::ProcessInstanceLiveness::gone:
    case process_scan::ProcessInstanceLiveness::reused:
      return true;
    case process_scan::ProcessInstanceLiveness::same_instance_live:
      return false;
    case process_scan::ProcessInstanceLiveness::unknown:
      return process_scan::exact_process_instance_exited_unreaped(pid, process.process_instance_id);
  }
  return false;
}

Result<std::string> required_process_instance_id(const process_scan::ProcessScanEntry& entry, std::string_view label) {
  if (entry.pid != 0 && entry.pid <= 0x7fffffffU) {
    if (auto id = process_scan::current_process_instance_id(static_cast<std::int32_t>(entry.pid))) return *id;
  }
  return VelmoraError::message(fmt::format(
      "refusing to terminate {} pid {} because its process instance identity is unavailable, invalid, or ambiguous",
      label, entry.pid));
}

Result<int> exact_restart_target_state(const std::optional<process_scan::ProcessScanEntry>& entry,
                                       const ConfiguredServerProcess& source) {
  if (!entry) return 0;
  const std::string instance = TRY(required_process_instance_id(*entry, "configured server"));
  return entry->pid == source.pid && instance == source.process_instance_id ? 1 : 2;
}

Status enforce_server_action_safety(const CommandContext& context, std::string_view label,
                                    const ConfiguredServerProcess& target) {
  if (context.dry_run) return ok();
  const auto action = logs::parse_server_action_safety_action(label);
  if (!action) return ok();
  logs::ServerActionSafetyRequest request;
  request.project_root = context.project_root;
  request.application_name = context.application_name;
  request.expected_pid = target.pid;
  request.expected_process_instance_id = target.process_instance_id;
  request.action = *action;
  const logs::ServerActionSafetyReport report = logs::evaluate_server_action_safety(std::move(request));
  if (!report.allowed) return VelmoraError::message(report.message);
  return ok();
}

Result<ConfiguredServerStop> stop_configured_server_if_running(const CommandContext& context, std::string_view label,
                                                               bool allow_soft_termination, bool force,
                                                               const rt::Interrupt& interrupt) {
  const auto target = TRY(find_target(context, label));
  if (!target) return no_matching_server();
  return stop_configured_server_if_running_with_expected_process(context, label, ConfiguredServerRerunTarget{*target},
                                                                 allow_soft_termination, force, interrupt);
}

Result<ConfiguredServerStop> stop_configured_server_if_running_with_expected_process(
    const CommandContext& context, std::string_view label, const ConfiguredServerRerunTarget& expected,
    bool allow_soft_termination, bool force, const rt::Interrupt& interrupt) {
  const ConfiguredServerProcess& target = expected.process;
  TRY(enforce_server_action_safety(context, label, target));
  const auto capability = TRY(process_scan::find_exact_configured_server_shutdown_capability(
      context.project_root, context.application_name, target.pid, target.process_instance_id));
  if (!capability) return no_matching_server();
  const std::uint32_t pid = target.pid;
  ConfiguredServerStop result{ExecutedStep{std::string(kDescription), "", "", 0}, std::nullopt, {}};
  if (context.dry_run) {
    result.step.stdout_text =
        fmt::format("would stop configured server pid {}{}", pid, force ? " with SIGKILL" : " through its stop port");
    return result;
  }
  result.argfiles = server_launch_argfiles_of_process(pid);
  const auto poll = std::max(context.poll_interval, std::chrono::milliseconds(50));
  const auto finished = [&](std::string text) {
    result.step.stdout_text = std::move(text);
    result.stopped = target;
    return result;
  };
  if (force) {
    TRY(kill_process(pid, target.process_instance_id, true));
    if (TRY(wait_for_exit(target, poll, interrupt)))
      return finished(fmt::format("killed configured server pid {}", pid));
    return VelmoraError::message(fmt::format("configured server pid {} did not exit after SIGKILL", pid));
  }
  const auto* key = capability->stop_credential
                        ? std::get_if<process_scan::StopKeyCredential>(&*capability->stop_credential)
                        : nullptr;
  if (key != nullptr && request_stop_through_stop_port(capability->stop_port, key->stop_key, interrupt) &&
      TRY(wait_for_exit(target, poll, interrupt))) {
    return finished(fmt::format("stopped configured server pid {} through its stop port", pid));
  }
  if (!allow_soft_termination) {
    return VelmoraError::message("soft termination of the exact configured server pid is not allowed for this action");
  }
  TRY(kill_process(pid, target.process_instance_id, false));
  if (TRY(wait_for_exit(target, poll, interrupt))) {
    return finished(fmt::format("terminated configured server pid {} with SIGTERM", pid));
  }
  TRY(kill_process(pid, target.process_instance_id, true));
  if (TRY(wait_for_exit(target, poll, interrupt))) {
    return finished(fmt::format("killed configured server pid {} after SIGTERM left it running", pid));
  }
  return VelmoraError::message(fmt::format("configured server pid {} did not exit after SIGKILL", pid));
}

}  // namespace velmora::commands
