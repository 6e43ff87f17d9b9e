#include "commands/dispatch/plan_executor.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "commands/studio/ide_stop.hpp"
#include "commands/dispatch/plan_steps.hpp"
#include "commands/project/project_delete.hpp"
#include "commands/launch/server_launch_application.hpp"
#include "commands/server/server_start.hpp"
#include "commands/server/server_stop.hpp"
#include "commands/server/server_stop_argfile.hpp"
#include "monitoring/startup_log_watch.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/scan_lookups.hpp"
#include "process_scan/server_targets.hpp"
#include "server_ports/allocation_lock.hpp"
#include "text/text.hpp"

namespace velmora::commands {

namespace {

constexpr std::chrono::seconds kAbsenceWindow{2};

// What one run keeps between its steps.
struct RunState {
  // Set by StopIde, taken by the next WaitForIdeExit.
  std::optional<CapturedIdeStop> captured_ide;
  // The instance the last stop ended and its private argfiles, for the exit wait.
  std::optional<ConfiguredServerProcess> stopped;
  std::vector<std::filesystem::path> stopped_argfiles;
  bool restart_handoff = false;
  // The server the hand-off's stop ends and its Start reruns, once the hand-off found one.
  std::optional<ConfiguredServerRerunTarget> rerun_target;
  // A restart hand-off: the gate held from before the stop, the pair before the stop, and what the
  // exit wait hands the Start.
  std::optional<server_ports::ServerPortAllocationLock> gate;
  std::optional<ServerLaunchPortPair> pre_stop_pair;
  std::optional<RetainedRestartServerPortReservation> reservation;
};

// After the exit wait of a hand-off: the pair must be unchanged; its leases are taken under the
// held gate and wait, with the gate, for the Start.
Status retain_restart_pair(const CommandContext& context, RunState& state, ExecutedStep& step) {
  const ServerLaunchPortPair now = TRY(resolve_selected_server_launch_port_pair(context, "Restart"));
  const ServerLaunchPortPair& before = *state.pre_stop_pair;
  if (now != before) {
    return VelmoraError::message(fmt::format(
        "refusing to launch IntelliJ Application `{}` because its Zedorizid port pair changed after Velmora retained "
        "the launch lease (retained [{}, {}], now [{}, {}])",
        before.application_name, before.stop_port, before.gw_port, now.stop_port, now.gw_port));
  }
  // Another launch may have leased the pair while the source stopped: the rerun then moves on.
  LeasedServerPortPair leased =
      TRY(acquire_or_reassign_server_port_pair_under_allocation_lock(context, *state.gate, now.gw_port));
  const ServerLaunchPortPair kept{now.application_name, leased.leases.stop_port, leased.leases.gw_port};
  std::vector<std::string> lines{retained_server_port_lease_message(kept)};
  if (leased.reassignment) {
    lines.push_back(*leased.reassignment);
    publish_server_port_reassignment(context, *leased.reassignment);
  }
  for (const auto& line : lines) {
    if (!step.stdout_text.empty()) step.stdout_text += "\n";
    step.stdout_text += line;
  }
  state.reservation =
      RetainedRestartServerPortReservation{now.application_name, std::move(leased.leases), std::move(state.gate)};
  state.gate.reset();
  return ok();
}

std::string_view step_name(const CommandStep& s) {
  static constexpr std::string_view kNames[] = {
      "RunGwb",     "StopIde",           "WaitForIdeExit",  "HardClean",         "StartServer",
      "StopServer", "WaitForServerExit", "RemoveDirectory", "SetSkipValidation", "OptimizeServer"};
  const std::size_t index = s.index();
  return index < std::size(kNames) ? kNames[index] : std::string_view("?");
}

bool interrupted(const rt::Interrupt& interrupt) {
  return interrupt.stop_requested() || (interrupt.checkpoint && interrupt.checkpoint());
}

ExecutedStep executed(std::string description, std::string stdout_text = {}) {
  return ExecutedStep{std::move(description), std::move(stdout_text), "", 0};
}

// Sleeps one poll interval (bounded by the deadline); false when the run was interrupted.
bool pause(const CommandContext& context, rt::Deadline deadline, const rt::Interrupt& interrupt) {
  const rt::Wake wake = rt::sleep_until(rt::Deadline::after(context.poll_interval).earliest(deadline), interrupt);
  return wake == rt::Wake::deadline;
}

Result<ExecutedStep> wait_for_configured_server_exit(const CommandContext& context, const rt::Interrupt& interrupt) {
  constexpr std::string_view description = "wait for configured server exit";
  if (!process_scan::has_configured_server_runtime_target(context.project_root, context.application_name)) {
    return executed(std::string(description), "no configured server runtime target");
  }
  if (context.dry_run) return executed(std::string(description));
  const rt::Deadline deadline = rt::Deadline::after(context.step_timeout);
  std::optional<rt::Clock::time_point> absent_since;
  for (;;) {
    const auto found =
        TRY(process_scan::find_configured_server_process(context.project_root, context.application_name));
    if (found) {
      absent_since.reset();
    } else {
      const auto now = rt::Clock::now();
      if (!absent_since) absent_since = now;
      if (now - *absent_since >= kAbsenceWindow) {
        return executed(std::string(description), "configured server remained absent for 2 seconds");
      }
    }
    if (deadline.passed()) {
      return VelmoraError::message("timed out while waiting for configured server process to exit");
    }
    if (!pause(context, deadline, interrupt)) return dispatch_cancelled_error("the configured server exited");
  }
}

Result<ExecutedStep> wait_for_exact_source_exit(const CommandContext& context, const ExpectedServerProcess& source,
                                                bool restart_handoff, const rt::Interrupt& interrupt) {
  constexpr std::string_view description = "wait for exact configured server source exit";
  if (context.dry_run) {
    return executed(std::string(description), fmt::format("wait for exact source pid {} to exit", source.pid));
  }
  const rt::Deadline deadline = rt::Deadline::after(context.step_timeout);
  const auto pid = static_cast<std::int32_t>(source.pid);
  for (;;) {
    bool running = false;
    switch (process_scan::exact_process_instance_liveness(pid, source.process_instance_id)) {
      case process_scan::ProcessInstanceLiveness::same_instance_live:
        running = true;
        break;
      case process_scan::ProcessInstanceLiveness::gone:
        break;
      case process_scan::ProcessInstanceLiveness::reused:
        if (restart_handoff) {
          return VelmoraError::message(fmt::format(
              "restart-server stopped source pid {}, but a replacement now owns that PID; refusing to start another "
              "server",
              source.pid));
        }
        break;
      case process_scan::ProcessInstanceLiveness::unknown:
        if (!process_scan::exact_process_instance_exited_unreaped(pid, source.process_instance_id)) {
          return VelmoraError::message(fmt::format(
              "cannot prove whether exact source server pid {} exited because its process identity is unavailable",
              source.pid));
        }
        break;
    }
    if (!running && restart_handoff) {
      auto found = TRY(process_scan::find_configured_server_process(context.project_root, context.application_name));
      // An exited, unreaped source still in the rows is no server.
      if (found && found->pid == source.pid &&
          process_scan::exact_process_instance_exited_unreaped(pid, source.process_instance_id)) {
        found.reset();
      }
      const int state = TRY(exact_restart_target_state(found, {source.pid, source.process_instance_id}));
      if (state == 2) {
        return VelmoraError::message(
            "restart-server observed a replacement configured server after the exact source exited; refusing to "
            "start another server");
      }
      running = state == 1;
    }
    if (!running) {
      return executed(std::string(description),
                      fmt::format("exact source configured server pid {} exited", source.pid));
    }
    if (deadline.passed()) {
      return VelmoraError::message(
          fmt::format("timed out while waiting for exact source server pid {} to exit", source.pid));
    }
    if (!pause(context, deadline, interrupt)) return dispatch_cancelled_error("the configured server exited");
  }
}

Result<ExecutedStep> execute_step(const CommandStep& s, const CommandContext& context, RunState& state,
                                  const rt::Interrupt& interrupt) {
  if (const auto* stop = std::get_if<step::StopServer>(&s)) {
    const auto target = stop->label == "restart-server" ? std::exchange(state.rerun_target, std::nullopt)
                                                        : std::optional<ConfiguredServerRerunTarget>();
    auto result = target ? TRY(stop_configured_server_if_running_with_expected_process(
                               context, stop->label, *target, stop->allow_soft_termination, stop->force, interrupt))
                         : TRY(stop_configured_server_if_running(context, stop->label, stop->allow_soft_termination,
                                                                 stop->force, interrupt));
    state.stopped = result.stopped;
    state.stopped_argfiles = std::move(result.argfiles);
    return std::move(result.step);
  }
  if (std::holds_alternative<step::WaitForServerExit>(s)) {
    ExecutedStep step;
    if (const auto& expected = context.expected_server()) {
      step = TRY(wait_for_exact_source_exit(context, *expected, state.restart_handoff, interrupt));
    } else {
      step = TRY(wait_for_configured_server_exit(context, interrupt));
    }
    if (state.restart_handoff && state.gate && !context.dry_run) TRY(retain_restart_pair(context, state, step));
    if (!context.dry_run) {
      std::error_code ignored;
      for (const auto& file : state.stopped_argfiles) std::filesystem::remove(file, ignored);
      state.stopped_argfiles.clear();
    }
    return step;
  }
  if (std::holds_alternative<step::StartServer>(s)) {
    auto reservation = std::exchange(state.reservation, std::nullopt);
    return start_intellij_application_server_with_retained_port_lease(context, std::move(reservation), interrupt);
  }
  if (const auto* skip = std::get_if<step::SetSkipValidation>(&s)) {
    ExecutedStep step = executed(fmt::format("set gw.pm.skipvalidation={}", skip->skip ? "true" : "false"));
    if (!context.dry_run) TRY(set_skip_validation_flag(context, skip->skip));
    return step;
  }
  if (std::holds_alternative<step::StopIde>(s)) {
    StoppedIde stopped = TRY(stop_ide_processes(context));
    state.captured_ide = std::move(stopped.captured);
    return std::move(stopped.step);
  }
  if (std::holds_alternative<step::WaitForIdeExit>(s)) {
    const std::optional<CapturedIdeStop> captured = std::exchange(state.captured_ide, std::nullopt);
    if (!captured) return VelmoraError::message("refusing IDE exit wait without captured Stop targets");
    return wait_for_ide_exit(context, *captured, interrupt);
  }
  if (const auto* gwb = std::get_if<step::RunGwb>(&s)) return run_gwb_step(gwb->arguments, context);
  if (std::holds_alternative<step::HardClean>(s)) return hard_clean_step(context);
  if (std::holds_alternative<step::OptimizeServer>(s)) return optimize_server_step(context);
  if (const auto* remove = std::get_if<step::RemoveDirectory>(&s))
    return delete_project_directory(context, remove->path);
  return VelmoraError::message(fmt::format("the plan step {} is not wired to its feature yet", step_name(s)));
}

}  // namespace

VelmoraError dispatch_cancelled_error(std::string_view what) {
  return VelmoraError::BuildCancelled{fmt::format("dispatch cancelled before {}", what)};
}

Result<CommandExecutionReport> execute_plan(CommandPlan plan, const CommandContext& context,
                                            const rt::Interrupt& interrupt) {
  CommandExecutionReport report{std::move(plan), {}};
  RunState state;
  const auto& steps = report.plan.steps;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const CommandStep& s = steps[index];
    TRY(context.ensure_native_parent_ownership());
    if (interrupted(interrupt)) return dispatch_cancelled_error(fmt::format("step {}", step_name(s)));
    const auto* stop = std::get_if<step::StopServer>(&s);
    const bool begins_handoff = !context.dry_run && stop != nullptr && stop->label == "restart-server" &&
                                index + 2 < steps.size() &&
                                std::holds_alternative<step::WaitForServerExit>(steps[index + 1]) &&
                                std::holds_alternative<step::StartServer>(steps[index + 2]);
    if (begins_handoff) {
      state.restart_handoff = true;
      state.gate.emplace(TRY(acquire_server_port_allocation_gate(context, interrupt)));
      TRY(context.ensure_native_parent_ownership());
      state.pre_stop_pair = TRY(resolve_selected_server_launch_port_pair(context, "Restart"));
      if (const auto& expected = context.expected_server()) {
        state.rerun_target = ConfiguredServerRerunTarget{{expected->pid, expected->process_instance_id}};
      } else {
        const auto configuration =
            TRY(selected_zedorizid_server_application(context.project_root, context.application_name, "Restart"));
        state.rerun_target = TRY(find_same_project_application_server_for_parallel_policy(context, configuration));
      }
    }
    TRY(context.ensure_native_parent_ownership());
    if (const auto* start = std::get_if<step::StartServer>(&s); start != nullptr && start->rerun_running) {
      if (TRY(process_scan::find_configured_server_process(context.project_root, context.application_name))) {
        // A running server is restarted: the restart's own stop, exit wait and start with its hand-off.
        CommandPlan rerun{
            report.plan.name,
            {step::StopServer{"restart-server", true, false}, step::WaitForServerExit{}, step::StartServer{}}};
        CommandExecutionReport restarted = TRY(execute_plan(std::move(rerun), context, interrupt));
        for (ExecutedStep& done : restarted.steps) report.steps.push_back(std::move(done));
        continue;
      }
    }
    auto result = execute_step(s, context, state, interrupt);
    if (!result) {
      const VelmoraError& error = result.error();
      if (!context.dry_run && context.monitoring.enabled && std::holds_alternative<step::StartServer>(s) &&
          !error.is<VelmoraError::ConfirmedStartupFailure>() && !error.is<VelmoraError::BuildCancelled>()) {
        (void)monitoring::publish_startup_command_failure(monitoring::StartupCommandFailure{
            context.project_root, context.application_name, error.text(), context.project_name,
            context.lifecycle_correlation_id, context.lifecycle_sink});
      }
      return error;
    }
    if (std::holds_alternative<step::StartServer>(s)) state.restart_handoff = false;
    report.steps.push_back(std::move(*result));
  }
  return report;
}

void append_executed_step_output(std::vector<std::string>& stdout_lines, std::vector<std::string>& stderr_lines,
                                 ExecutedStep step) {
  stdout_lines.push_back(fmt::format("{}: status {}", step.description, step.status.value_or(0)));
  if (!text::trim(step.stdout_text).empty()) stdout_lines.push_back(std::move(step.stdout_text));
  if (!text::trim(step.stderr_text).empty()) stderr_lines.push_back(std::move(step.stderr_text));
}

}  // namespace velmora::commands
