#pragma once
// `set-minimal-ui-theme`'s transaction: the plan prepared without the lock (a dry run or a
// run with nothing to do ends there), then under the project's theme lock the plan prepared
// again, the pending stylesheet (target text plus the journal line) and the west panel written,
// the earlier change's files staged aside, the Web Resources build run, and the sources proven
// and the journal line removed. A failure after the first write restores every source exactly;
// a failure of the finalisation keeps, or puts back, the journal line for a retry. A process
// that dies in between leaves the journal, and the next run with the same request completes it.
//
// The build is the caller's: `preflight` binds it for the project (under the lock, after the
// plan), `runner` runs what the preflight bound, and `admission` refuses while the project's
// Build Accelerator has an unfinished build. Synchronous.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "theme/minimal.hpp"
#include "theme/minimal_legacy_artifacts.hpp"
#include "theme/minimal_update_plan.hpp"

namespace velmora::theme::minimal {

struct MinimalUiThemeBuildSteps {
  std::function<Status(const std::filesystem::path& project_root)> admission;
  std::function<Status(const std::filesystem::path& project_root)> preflight;
  std::function<Status()> runner;
};

struct FinalizedSources {
  MinimalUiThemeState state;
  StylesheetSnapshot stylesheet;
  std::optional<minimal_west_panel::WestPanelSnapshot> west;
};

// After a successful build, under the lock: proves both sources hold what the run wrote, retires
// the staged earlier-change files, removes the journal line and proves the final state.
Result<FinalizedSources> finalize_sources_after_web_resources(const MinimalUiThemeTransaction& transaction,
                                                              std::string_view pending_source,
                                                              std::string_view target_stylesheet,
                                                              const std::optional<std::string>& west_target,
                                                              bool enable, const MinimalUiThemeLock& lock,
                                                              const std::optional<LegacyArtifactCleanupPlan>& legacy_cleanup);

MinimalUiThemeReport report(const MinimalUiThemeContext& context, const MinimalUiThemeState& state,
                            std::optional<bool> requested, bool changed, bool web_resources_ran, bool dry_run,
                            std::string message);

// No lock directory means the default one.
Result<MinimalUiThemeReport> set_minimal_ui_theme(const std::filesystem::path& project_root, bool enable, bool dry_run,
                                                  const std::optional<std::filesystem::path>& lock_directory,
                                                  const MinimalUiThemeBuildSteps& steps);

}  // namespace velmora::theme::minimal
