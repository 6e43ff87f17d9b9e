#pragma once
// Arming the IDE console capture of a project's Zedorizid server Applications: a fresh empty
// app-owned log file per Application, named both by the run configuration's saved console output
// and by the reserved `-Dvelmora.ide.console.output.file` property, so that a server started from
// Studio can be followed like one the engine started. A present capture is kept while it is
// unused (empty, at most 300 s old, no live process and no other configuration on it). The run
// configuration is replaced only if it still holds what was read. Blocks in the file system and
// in one process observation per Application.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::commands {

inline constexpr std::string_view kIdeConsoleOutputProperty = "velmora.ide.console.output.file";

struct IdeConsoleCapturePreparationReport {
  std::string application_name;
  bool changed = false;  // the run configuration was (in a dry run: would be) rewritten
  bool reused = false;   // the present capture file was kept
};

// Every server Application in run-configuration order, after all of them passed the name and
// parallel-run checks ("refusing to arm an unnamed Zedorizid server Application", "refusing to
// arm ambiguous Zedorizid server Application `{}`", "refusing to arm IDE console capture for `{}`
// while ALLOW_RUNNING_IN_PARALLEL=true; …"). The first failure is returned; earlier ones stay armed.
[[nodiscard]] Result<std::vector<IdeConsoleCapturePreparationReport>> prepare_all_ide_console_captures(
    const std::filesystem::path& project_root, bool dry_run);

// One Application. A dry run reports what would happen and writes nothing.
[[nodiscard]] Result<IdeConsoleCapturePreparationReport> prepare_ide_console_capture_for_application(
    const std::filesystem::path& project_root, std::string_view application_name, bool dry_run);

// Before the engine starts `application_name`, a stale arming (the reserved property with one
// value and no saved console output, as a half-done edit leaves it) is re-armed; true when the run
// configuration was rewritten. A dry run gives false and reads nothing; an Application that is not
// armed or is armed consistently gives false. Refused: "IntelliJ Application `{}` has malformed
// reserved runtime property `{}`", "… has inconsistent reserved runtime property `{}`", "IDE
// console capture path must be valid UTF-8 for IntelliJ XML", "IntelliJ Application `{}` reserved
// IDE console capture is still owned by a live process", "… is shared by another run
// configuration"; the path must be this Application's own per-launch file. Blocks as arming does.
[[nodiscard]] Result<bool> repair_stale_ide_console_capture_for_server_launch(
    const std::filesystem::path& project_root, std::string_view application_name, bool dry_run);

}  // namespace velmora::commands
