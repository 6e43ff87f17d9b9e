#pragma once
// Bringing the project's running Studio to the front instead of starting a second one: the
// project-local files a launch would write are written first, Power Save is switched inside the
// IDE when asked, and the pid is proved again before every step that depends on it. A Studio that
// exits meanwhile becomes, with exact proof of its exit, the "existing_ide_became_unavailable"
// report. The Studio is never signalled or restarted. Blocking: the Power Save attach (up to two
// minutes per child), the activation wait (up to 10 s).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/open_ide_report.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::commands {

// The guarded focus. `application` gives the report its name and the re-selection its
// Application; `expected_process_instance_id` is what lets a failure become the unavailable
// report. Returns the "activate_existing_ide" report, the unavailable report or the first error.
[[nodiscard]] Result<ide_runtime::OpenIdeReport> activate_existing_project_studio(
    std::uint32_t pid, const ide_runtime::OpenIdeRequest& request, const std::filesystem::path& project_root,
    const ide_runtime::IdeInstallation& ide, std::string_view ide_selection_source,
    const ide_runtime::OpenIdeProfileResolution& profile_resolution, const project::IdeaRunConfiguration* application,
    std::optional<bool> build_accelerator, const std::optional<std::string>& expected_process_instance_id,
    std::vector<ide_runtime::OpenIdeDiagnostic> diagnostics);

// The application of a process: the nearest ".app" folder above its executable; none when there
// is no such folder or the executable can't be read.
std::optional<std::string> running_application_bundle(std::uint32_t pid);

// The bundle names the selected app or lies inside its Contents (the IDE's own runtime). Fails
// with "refusing to activate IDE process {}: macOS did not expose a bundle path for selected IDE
// app `{}`" or "refusing to activate IDE process {}: macOS reports bundle `{}`, not selected IDE
// app `{}` or its bundled runtime".
[[nodiscard]] Status macos_running_application_matches_selected_ide(std::uint32_t pid,
                                                                    const std::optional<std::string>& bundle,
                                                                    const ide_runtime::IdeInstallation& ide);

// True when the process in front is `pid` and it is the selected app; false with nothing in front
// or another process there.
[[nodiscard]] Result<bool> macos_frontmost_application_is_selected_ide(std::uint32_t pid,
                                                                       const ide_runtime::IdeInstallation& ide);

// Activates the windows of `pid` and waits up to 10 s for it to be in front.
[[nodiscard]] Status activate_existing_ide_process(std::uint32_t pid, const ide_runtime::IdeInstallation& ide);

// The frontmost check after activation: false is "refusing to report IDE activation for process
// {}: macOS frontmost application is not that exact PID after activation for selected IDE app `{}`".
[[nodiscard]] Status ensure_existing_ide_activation_target(std::uint32_t pid, const ide_runtime::IdeInstallation& ide);

}  // namespace velmora::commands
