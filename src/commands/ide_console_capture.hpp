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

}  // namespace velmora::commands
