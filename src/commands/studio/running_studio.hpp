#pragma once
// Which running process is "the" Studio of a project for one selected IDE installation: a fresh
// process scan proves it the project's high-confidence Studio, and a fresh IDE process discovery
// shows it launched from the selected IDE app. Ambiguity is refused, never resolved by choice.
// Every answer is a fresh observation (nothing cached); callers check again before each action.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/records.hpp"
#include "process_scan/scan_record.hpp"

namespace velmora::commands {

struct ExistingProjectStudioSelection {
  std::uint32_t pid = 0;
  std::optional<std::string> process_instance_id;
};

Result<std::optional<ExistingProjectStudioSelection>> find_running_project_studio_selection_for_selected_ide(
    const std::filesystem::path& project_root, const std::optional<std::string>& application,
    const ide_runtime::IdeInstallation& installation);
Result<std::optional<std::uint32_t>> find_running_project_studio_pid_for_selected_ide(
    const std::filesystem::path& project_root, const std::optional<std::string>& application,
    const ide_runtime::IdeInstallation& installation);
// Validates the root, requires the trimmed Application ("running Studio detection requires the
// exact selected Application") and the IDE app, then selects.
Result<std::optional<std::uint32_t>> find_running_project_studio_pid_for_selected_ide_app(
    const std::filesystem::path& project_root, std::string_view application, const std::filesystem::path& ide_app);
Status validate_existing_project_studio_pid(std::uint32_t pid, const std::filesystem::path& project_root,
                                            const ide_runtime::IdeInstallation* installation);
Status validate_existing_project_studio_ide_app(std::uint32_t pid, const std::filesystem::path& project_root,
                                                const ide_runtime::IdeInstallation& installation);
// The value of a "-D...=" property of a command line (quoted, up to ".app/Contents", or up to white space).
std::optional<std::string> extract_command_line_property(std::string_view command_line, std::string_view prefix);

// One running Studio process of a project, by exact identity.
struct StudioProcessInstance {
  std::uint32_t pid = 0;
  std::string process_instance_id;
  bool operator==(const StudioProcessInstance&) const = default;
};

// Every high-confidence Studio process of `project_root` (canonical) that a fresh IDE process
// discovery shows launched from `ide_app` (canonical), in scan order. One whose instance cannot be
// read is refused ("refusing to stop IDE process {} because its exact process instance identity is
// unavailable"), and so is one whose instance changed while it was validated.
Result<std::vector<StudioProcessInstance>> find_running_project_studio_process_instances_for_ide_app(
    const std::filesystem::path& project_root, const std::filesystem::path& ide_app);

// A seam for tests: called with each entry that lookup is about to prove, after its app check and
// before its instance is read, so a test can take the entry's evidence away or end the process at
// that moment. Set it while no lookup runs; an empty one removes it. Returns the previous one.
using StudioInstanceCheckHook = std::function<void(process_scan::ProcessScanEntry&)>;
StudioInstanceCheckHook set_studio_instance_check_hook(StudioInstanceCheckHook hook);

}  // namespace velmora::commands
