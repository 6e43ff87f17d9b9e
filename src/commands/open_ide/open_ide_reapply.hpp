#pragma once
// Keeping the project-local Studio settings in place while the project's wrapper generates the
// Studio project: the wrapper rewrites JetBrains settings files before Studio opens, so while it
// runs the debug-log and Power Save settings are written back every 50 ms, for at most the
// window (45 s). A wrapper that ends non-zero fails the launch with its output; one that
// outlives the window is left to a detached completion watcher, which re-applies once more when
// it ends. The broker exclusion lease is held until the wrapper has ended (or the engine exits).

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "build_accelerator/report.hpp"
#include "commands/open_ide/studio_launcher_capture.hpp"
#include "error/result.hpp"
#include "ide_runtime/open_ide_diagnostic.hpp"
#include "jps_state/exclusion_lease.hpp"
#include "lightweight_ide_commands/report.hpp"
#include "platform/spawn.hpp"

namespace velmora::commands {

inline constexpr std::chrono::milliseconds kStudioGenerationReapplyWindow{45'000};

// The Lightweight IDE's share of the watch: with `enabled` its generated project settings are
// re-applied every 500 ms, and at the end the runtime proof is refreshed into `report`.
struct StudioGenerationLightweight {
  bool enabled = false;
  std::optional<std::string> studio_build;
  std::string ide_app_path;
  std::optional<lightweight_ide::LightweightIdeReport>* report = nullptr;
};

// The Build Accelerator's share, for a launch that asks for it: the compiler-preload suppression
// that was in force when the launch began (`managed_before_launch`: the accelerator's own entry,
// else the user's "false") is re-applied once the wrapper has ended, or marked pending when it
// outlives the window; the resulting report replaces `report`, and a failure marks it unverified.
struct StudioGenerationBuildAccelerator {
  bool managed_before_launch = false;
  build_accelerator::BuildAcceleratorReport* report = nullptr;
};

// The started wrapper and its output files.
struct StudioLauncher {
  platform::SpawnedChild child;
  StudioLauncherOutputCapture capture;
};

// Fails with a write's error, the Io error of asking the wrapper's state or reading its output,
// "Studio launcher exited with status {}{}" (the code, or the signal's status text, then "\n\n"
// and the output when there is any) or "failed to start the Studio settings completion watcher:
// {}". Appends "project_debug_log_settings_reapplied_after_studio_generation" (info) when a pass
// wrote settings, and "project_studio_generation_reapply_timeout" (warning) when the window
// elapsed; with the Lightweight IDE, "lightweight_ide_project_settings_reapplied_after_studio_generation"
// (info), "lightweight_ide_post_launch_verification_failed" or
// "lightweight_ide_project_settings_reapply_failed" (warnings); with the Build Accelerator,
// "build_accelerator_incomplete" (warning) when its suppression could not be settled. The
// wrapper is never signalled.
[[nodiscard]] Status reapply_open_ide_settings_during_studio_generation(
    StudioLauncher launcher, const std::filesystem::path& project_root, std::optional<bool> power_save_mode,
    std::vector<ide_runtime::OpenIdeDiagnostic>& diagnostics,
    std::optional<headless_jps::HeadlessJpsExclusionLease> exclusion_lease,
    std::chrono::milliseconds window = kStudioGenerationReapplyWindow, StudioGenerationLightweight lightweight = {},
    std::optional<StudioGenerationBuildAccelerator> build_accelerator = std::nullopt);

}  // namespace velmora::commands
