#include "commands/studio/ide_stop.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/project/kill_process.hpp"
#include "commands/dispatch/plan_executor.hpp"
#include "paths/display.hpp"
#include "process_scan/scan_lookups.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using process_scan::ProcessInstanceLiveness;

constexpr std::string_view kWaitDescription = "wait for IDE exit";

ExecutedStep waited(std::string stdout_text) {
  return ExecutedStep{std::string(kWaitDescription), std::move(stdout_text), "", 0};
}

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::canonical(path, error);
  if (error) return VelmoraError::io_errno(error.value());
  return result;
}

Result<std::vector<StudioProcessInstance>> real_fresh_scan(const CommandContext& context,
                                                           const CapturedIdeStop& captured) {
  const fs::path root = TRY(canonical_path(context.project_root));
  const auto changed = [] {
    return VelmoraError::message("refusing IDE close because the selected project or IDE path changed");
  };
  if (root != captured.project_root || !context.ide_app_path) return changed();
  const fs::path app = TRY(canonical_path(*context.ide_app_path));
  if (app != captured.ide_app_path) return changed();
  return find_running_project_studio_process_instances_for_ide_app(captured.project_root, captured.ide_app_path);
}

}  // namespace

Status signal_ide_process(std::uint32_t pid, std::string_view process_instance_id, bool force) {
  TRY(kill_process(pid, process_instance_id, force));
  return ok();
}

Result<IdeTargetState> captured_ide_is_live(std::uint32_t pid, ProcessInstanceLiveness verdict) {
  switch (verdict) {
    case ProcessInstanceLiveness::same_instance_live:
      return IdeTargetState::live;
    case ProcessInstanceLiveness::gone:
      return IdeTargetState::exited;
    case ProcessInstanceLiveness::reused:
    case ProcessInstanceLiveness::unknown:
      break;
  }
  return VelmoraError::message(
      fmt::format("refusing IDE close for pid {}: exact process identity changed or is unavailable", pid));
}

ProcessInstanceLiveness ide_target_liveness(std::uint32_t pid, std::string_view process_instance_id) {
  const auto signed_pid = static_cast<std::int32_t>(pid);
  const ProcessInstanceLiveness verdict =
      process_scan::exact_process_instance_liveness(signed_pid, process_instance_id);
  if (verdict == ProcessInstanceLiveness::unknown &&
      process_scan::exact_process_instance_exited_unreaped(signed_pid, process_instance_id)) {
    return ProcessInstanceLiveness::gone;
  }
  return verdict;
}

Result<StoppedIde> stop_ide_processes(const CommandContext& context) {
  if (!context.ide_app_path) {
    return VelmoraError::message(
        "refusing to stop IDE without --ide-app-path; selected IntelliJ app evidence is required so sibling Studio "
        "sessions are not touched");
  }
  CapturedIdeStop captured{TRY(canonical_path(context.project_root)), TRY(canonical_path(*context.ide_app_path)), {}};
  captured.targets =
      TRY(find_running_project_studio_process_instances_for_ide_app(captured.project_root, captured.ide_app_path));
  if (captured.targets.empty()) {
    const auto others = TRY(process_scan::find_high_confidence_project_studio_process_ids(context.project_root));
    if (!others.empty()) {
      return VelmoraError::message(fmt::format(
          "refusing to stop IDE for `{}`: no live Studio process was launched from selected IntelliJ app `{}`, but "
          "this project has Studio process pids {} from a different IntelliJ app",
          paths::display(context.project_root), paths::display(captured.ide_app_path), fmt::join(others, ", ")));
    }
  }
  std::vector<std::string> pids;
  for (const StudioProcessInstance& target : captured.targets) {
    pids.push_back(std::to_string(target.pid));
    if (context.dry_run) continue;
    TRY(context.ensure_native_parent_ownership());
    TRY(signal_ide_process(target.pid, target.process_instance_id, false));
  }
  return StoppedIde{ExecutedStep{"stop IDE processes", fmt::format("{}", fmt::join(pids, ",")), "", 0},
                    std::move(captured)};
}

Result<ExecutedStep> wait_for_captured_ide_exit_with(const CommandContext& context, const CapturedIdeStop& captured,
                                                     IdeExitWaitTiming timing, const IdeFreshScan& fresh_scan,
                                                     const IdeLivenessProbe& liveness, const rt::Interrupt& interrupt) {
  if (context.dry_run) return waited({});
  rt::Deadline deadline = rt::Deadline::after(timing.grace);
  bool forced = false;
  std::string out;
  for (;;) {
    TRY(context.ensure_native_parent_ownership());
    std::vector<const StudioProcessInstance*> live;
    for (const StudioProcessInstance& target : captured.targets) {
      const IdeTargetState state =
          TRY(captured_ide_is_live(target.pid, liveness(target.pid, target.process_instance_id)));
      if (state == IdeTargetState::live) live.push_back(&target);
    }
    if (live.empty()) {
      if (!TRY(fresh_scan()).empty()) {
        return VelmoraError::message(
            "IDE close found a new selected-project Studio; refusing to stop it or continue the plan");
      }
      return waited(std::move(out));
    }
    if (!deadline.passed()) {
      const rt::Wake wake = rt::sleep_until(rt::Deadline::after(timing.poll).earliest(deadline), interrupt);
      if (wake != rt::Wake::deadline) return dispatch_cancelled_error("the IDE exited");
      continue;
    }
    if (!timing.force_allowed) {
      return VelmoraError::message("timed out while waiting for IDE processes to exit; forced IDE closure is disabled");
    }
    if (forced) {
      return VelmoraError::message("timed out while waiting for exact IDE processes to exit after forced termination");
    }
    const std::vector<StudioProcessInstance> fresh = TRY(fresh_scan());
    for (const StudioProcessInstance* target : live) {
      TRY(context.ensure_native_parent_ownership());
      if (TRY(captured_ide_is_live(target->pid, liveness(target->pid, target->process_instance_id))) ==
          IdeTargetState::exited) {
        continue;
      }
      if (std::find(fresh.begin(), fresh.end(), *target) == fresh.end()) {
        return VelmoraError::message(fmt::format(
            "refusing to force-stop IDE pid {}: fresh scan no longer proves the original project and selected IDE "
            "binding",
            target->pid));
      }
      if (auto signalled = signal_ide_process(target->pid, target->process_instance_id, true); !signalled) {
        if (TRY(captured_ide_is_live(target->pid, liveness(target->pid, target->process_instance_id))) ==
            IdeTargetState::exited) {
          continue;
        }
        return signalled.error();
      }
      if (!out.empty()) out += "\n";
      out += fmt::format("graceful IDE close timed out; force termination requested for original pid {}", target->pid);
    }
    forced = true;
    deadline = rt::Deadline::after(timing.after_force);
  }
}

Result<ExecutedStep> wait_for_ide_exit(const CommandContext& context, const CapturedIdeStop& captured,
                                       const rt::Interrupt& interrupt) {
  const IdeExitWaitTiming timing{context.step_timeout, context.poll_interval, std::chrono::seconds(10),
                                 context.force_close_ide_on_timeout};
  return wait_for_captured_ide_exit_with(
      context, captured, timing, [&] { return real_fresh_scan(context, captured); }, ide_target_liveness, interrupt);
}

}  // namespace velmora::commands
