#pragma once
// The exact IDE stop of a plan: StopIde captures the Studio processes of the project that were
// launched from the selected IntelliJ app and asks each to quit (SIGTERM through a verified
// handle); WaitForIdeExit waits for exactly those instances, forces them (SIGKILL) after the grace
// when allowed, and proves with a fresh scan that no new Studio of the project appeared. Other
// Studio sessions are never touched. Blocking: scans, /proc reads, sleeps on the poll interval.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch/command_context.hpp"
#include "commands/dispatch/command_plan.hpp"
#include "commands/studio/running_studio.hpp"
#include "error/result.hpp"
#include "process_scan/instance_id.hpp"
#include "rt/wait.hpp"

namespace velmora::commands {

struct CapturedIdeStop {
  std::filesystem::path project_root;          // canonical
  std::filesystem::path ide_app_path;          // canonical
  std::vector<StudioProcessInstance> targets;  // in scan order
};

// kill_process, its error unchanged.
Status signal_ide_process(std::uint32_t pid, std::string_view process_instance_id, bool force);

enum class IdeTargetState { live, exited };

// 0 live, 1 exited; 2 or 3: "refusing IDE close for pid {}: exact process identity changed or is
// unavailable".
Result<IdeTargetState> captured_ide_is_live(std::uint32_t pid, process_scan::ProcessInstanceLiveness verdict);

// The liveness of a captured instance; an exited instance still held as an unreaped zombie (no
// one reaps orphans here) counts as gone.
process_scan::ProcessInstanceLiveness ide_target_liveness(std::uint32_t pid, std::string_view process_instance_id);

struct StoppedIde {
  ExecutedStep step;
  CapturedIdeStop captured;
};

Result<StoppedIde> stop_ide_processes(const CommandContext& context);

using IdeFreshScan = std::function<Result<std::vector<StudioProcessInstance>>()>;
using IdeLivenessProbe = std::function<process_scan::ProcessInstanceLiveness(std::uint32_t, std::string_view)>;

struct IdeExitWaitTiming {
  std::chrono::milliseconds grace{30'000};
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds after_force{10'000};
  bool force_allowed = true;
};

// The wait loop over a fresh scan and a liveness probe of the caller's; the signals are real.
// Interrupted (the engine's SIGINT/SIGTERM, the marker): "dispatch cancelled before the IDE exited".
Result<ExecutedStep> wait_for_captured_ide_exit_with(const CommandContext& context, const CapturedIdeStop& captured,
                                                     IdeExitWaitTiming timing, const IdeFreshScan& fresh_scan,
                                                     const IdeLivenessProbe& liveness, const rt::Interrupt& interrupt);

// The WaitForIdeExit step with the context's timing, the real scan and probe.
Result<ExecutedStep> wait_for_ide_exit(const CommandContext& context, const CapturedIdeStop& captured,
                                       const rt::Interrupt& interrupt);

}  // namespace velmora::commands
