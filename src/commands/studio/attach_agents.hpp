#pragma once
// Running the agents the engine attaches to a running Studio: javac and the attacher, each bounded
// at two minutes (a stopped JVM never answers an attach), and the whole attach of the Cancel-click
// observer and of the Power Save switch, from the IDE's own runtime to the removal of the helper
// directory. One call waits for
// each child in turn on the caller's thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/attach_agents.hpp"
#include "ide_runtime/open_ide_diagnostic.hpp"
#include "ide_runtime/records.hpp"
#include "platform/spawn.hpp"
#include "process/process_output.hpp"

namespace velmora::commands {

inline constexpr std::chrono::seconds kAttachHelperCommandBound{120};

// "status {}; {}": the exit status and the trimmed standard output followed by the trimmed
// standard error, cut to 1,000 characters, or "no output".
std::string command_output_summary(const process::ProcessOutput& output);

struct BoundedHelperRun {
  process::ProcessOutput output;
  bool timed_out = false;
};

// Runs the command (standard input closed) in a process group of its own, its outputs captured;
// past `bound` the group is killed and the run reported as timed out. Fails with the Io error of
// the start.
[[nodiscard]] Result<BoundedHelperRun> run_bounded_helper_command(platform::SpawnRequest command,
                                                                  std::chrono::milliseconds bound);

// Installs the Cancel-click observer in the Studio process `pid` through the IDE's own runtime:
// sources written to a fresh helper directory, compiled, packed, the attacher run with the option
// text, the agent's result judged, the directory removed. `before_attach` runs right before the
// attacher (the caller's re-check that `pid` is still the project's Studio); its error is
// returned. True when the IDE confirmed the live logging clean-up, false when it is pending.
[[nodiscard]] Result<bool> attach_build_cancel_observer(std::uint32_t pid, const ide_runtime::IdeInstallation& ide,
                                                        const std::filesystem::path& evidence_path,
                                                        std::span<const ide_runtime::RetiredDebugCategory> retired,
                                                        const std::function<Status()>& before_attach);

// Switches Power Save Mode of the Studio process `pid` to `enabled` through the IDE's own runtime,
// the same way (agent and attacher compiled, packed, attached, "ok" required), and on success
// appends the "existing_ide_power_save_mode_applied" diagnostic. The caller proves `pid` before
// and after.
[[nodiscard]] Status apply_existing_ide_power_save_mode(std::uint32_t pid, const ide_runtime::IdeInstallation& ide,
                                                        bool enabled,
                                                        std::vector<ide_runtime::OpenIdeDiagnostic>& diagnostics);

// The same for the project's exact Studio: the process is proved again right before the attach.
[[nodiscard]] Result<bool> install_idea_build_cancel_observer(
    std::uint32_t pid, const ide_runtime::IdeInstallation& ide, const std::filesystem::path& project_root,
    const std::filesystem::path& evidence_path, std::span<const ide_runtime::RetiredDebugCategory> retired);

}  // namespace velmora::commands
