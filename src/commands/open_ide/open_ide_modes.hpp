#pragma once
// The two project modes an Open IDE request can name: the Lightweight IDE mode, moved onto the
// canonical gwb launch profile (`.idea/settings/config`) before Studio starts, and the Build
// Accelerator, whose compiler preload goes back to Studio (or to the broker) at launch. Each
// operation appends its diagnostics to the run's list; a failed Lightweight IDE step is turned by
// the caller into the skipped report and the launch goes on. After the launch a detached thread
// watches for the running Studio's string-deduplication proof and records it. Blocking: file
// system, locks and process scans; the watcher sleeps on its own thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "build_accelerator/report.hpp"
#include "error/result.hpp"
#include "ide_runtime/open_ide_diagnostic.hpp"
#include "lightweight_ide_commands/report.hpp"
#include "process_scan/string_dedup_proof.hpp"

namespace velmora::commands {

using ide_runtime::OpenIdeDiagnostic;
using lightweight_ide::LightweightIdeReport;

// True when `profile_config_path` is `project_root`/.idea/settings/config, both resolved lexically.
bool lightweight_report_targets_canonical_launch_profile(const std::string& profile_config_path,
                                                         const std::filesystem::path& project_root);

// The canonical plan, with the previous owner's restoration planned too. Changes nothing.
Result<LightweightIdeReport> preflight_lightweight_ide_canonical_launch_migration(
    const std::filesystem::path& project_root, bool requested, const std::optional<std::string>& studio_build,
    const std::string& selected_ide_path, std::vector<OpenIdeDiagnostic>& diagnostics);

// Turns the mode off on a profile other than the canonical one that owns it.
Status restore_noncanonical_lightweight_ide_owner_before_launch(const std::filesystem::path& project_root,
                                                                std::vector<OpenIdeDiagnostic>& diagnostics);

Result<LightweightIdeReport> apply_lightweight_ide_to_canonical_launch_profile(
    const std::filesystem::path& project_root, bool requested, const std::optional<std::string>& studio_build,
    const std::string& selected_ide_path, std::vector<OpenIdeDiagnostic>& diagnostics);

// The unchanged profile's report after a failed step, or none when it cannot be inspected.
std::optional<LightweightIdeReport> skipped_open_ide_lightweight_report(const std::filesystem::path& project_root,
                                                                        bool requested, bool dry_run,
                                                                        const VelmoraError& error,
                                                                        std::vector<OpenIdeDiagnostic>& diagnostics);

inline constexpr const char* kLightweightRuntimeProofThreadName = "velmora-lightweight-runtime-proof";

// What the runtime proof watch does, separated from its clock so the schedule can be checked.
struct LightweightRuntimeProofWatch {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> project_root_is_directory;
  std::function<process_scan::StringDeduplicationRuntimeInspection()> inspect;
  std::function<void(std::uint32_t pid, const std::string& process_instance_id)> record;
};

// The watch's schedule on the calling thread: 250 ms, then up to 8 inspections with 0.5, 1, 2, 3,
// 5, 8 and 10 s between them.
void run_lightweight_runtime_proof_watch(const LightweightRuntimeProofWatch& watch);

// Starts the detached watcher thread and returns at once.
Status start_lightweight_runtime_proof_watcher(const std::filesystem::path& project_root,
                                               const std::optional<std::string>& studio_build,
                                               const std::string& selected_ide_path);

// Nothing when the request does not name the Build Accelerator.
Result<std::optional<build_accelerator::BuildAcceleratorReport>> reconcile_open_ide_build_accelerator(
    const std::filesystem::path& project_root, std::optional<bool> requested, bool dry_run,
    std::vector<OpenIdeDiagnostic>& diagnostics);

// Marks a report whose new Studio was not verified: the compiler-preload suppression is left for
// the next take-over to settle (recovery pending), the report says why, and the launch carries a
// "build_accelerator_incomplete" warning.
void mark_open_ide_build_accelerator_unverified(build_accelerator::BuildAcceleratorReport& report,
                                                const VelmoraError& error, std::vector<OpenIdeDiagnostic>& diagnostics);

// The Build Accelerator beside an already running Studio; nothing when not requested.
Result<std::optional<build_accelerator::BuildAcceleratorReport>> inspect_open_ide_build_accelerator(
    const std::filesystem::path& project_root, std::optional<bool> requested,
    std::vector<OpenIdeDiagnostic>& diagnostics);

}  // namespace velmora::commands
