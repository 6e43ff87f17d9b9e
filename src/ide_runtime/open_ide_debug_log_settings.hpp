#pragma once
// The project-local Studio debug-log and Power Save settings before Studio opens or is focused:
// options/other.xml and options/log-categories.xml of the project's Studio configuration
// directory, rendered without the retired verbose defaults (and with the chosen Power Save Mode)
// and handed to the launch plan as prepared files, or written at once.

#include <filesystem>
#include <optional>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/open_ide_diagnostic.hpp"
#include "ide_runtime/open_ide_launch_plan.hpp"

namespace velmora::ide_runtime {

struct OpenIdeDebugLogPreparation {
  std::vector<OpenIdePreparedFile> files;  // other.xml, then log-categories.xml, each when changed
  std::vector<OpenIdeDiagnostic> diagnostics;
};

// Writes nothing. Each prepared file expects the text read, or the file's absence. Fails with the
// configuration directory's refusal, "refusing to update Studio legacy debug log settings through
// non-plain file `{}`", "refusing to update Studio debug log categories through non-plain file
// `{}`", a read's Io error or a render's error; all or nothing.
[[nodiscard]] Result<OpenIdeDebugLogPreparation> open_ide_debug_log_settings_prepared_files(
    const std::filesystem::path& project_root, std::optional<bool> power_save_mode);

// Prepares and writes in order; true when a file was written. Files written before a failing
// write stay written.
[[nodiscard]] Result<bool> write_open_ide_debug_log_settings_now(const std::filesystem::path& project_root,
                                                                 std::optional<bool> power_save_mode);

}  // namespace velmora::ide_runtime
