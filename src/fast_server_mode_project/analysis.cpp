/*
 * Builds the combined picture of the recipe for one project root. Each component is first judged
 * on its file contents alone; a state warning then strips the planned mutations, and recorded
 * provenance adjusts status, ownership and plans. Warnings are collected last because the earlier
 * steps both replace and extend them. Components are linked to recorded files only through the
 * paths in their reports, so a path missing there is never reconciled.
 */
#include "fast_server_mode_project/analysis.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "fast_server_mode_project/confined_access.hpp"
#include "fast_server_mode_project/provenance.hpp"
#include "fast_server_mode_project/registry_components.hpp"
#include "fast_server_mode_project/report.hpp"

namespace velmora::fast_server_mode_project {

namespace {

constexpr std::string_view kBlockedWarning =
    "This optimization was not applied because restoration provenance is unavailable or invalid.";

// Walks the recorded files and updates the component that lists each path. A read error stops the
// walk and is handed back through `failure`; components handled before it keep their changes, so
// the caller has to drop the bundle.
void reconcile_with_state(const std::filesystem::path& root, const ProjectState& state,
                          std::vector<ComponentAnalysis>& components, Status& failure) {
  for (const auto& [path, provenance] : state.files) {
    auto current = read_optional_project_file(root, path);
    if (!current) {
      failure = std::unexpected(std::move(current.error()));
      return;
    }
    const bool exact = provenance_recognizes_exact_snapshot(*current, provenance);
    const bool semantic = exact || provenance_recognizes_snapshot(path, *current, provenance);
    // Only a file that no longer means the managed content is compared with its original (for
    // config.xml that parses the file and the recorded original again).
    const auto at_original = [&] { return snapshot_matches_original(path, *current, provenance); };
    auto owner = std::find_if(components.begin(), components.end(), [&](const ComponentAnalysis& c) {
      const auto& paths = c.report.relative_paths;
      return std::find(paths.begin(), paths.end(), path) != paths.end();
    });
    // The file has been read by now, so an unreadable recorded file fails the analysis even when
    // no component lists it.
    if (owner == components.end() || owner->report.status == "not_applicable") continue;
    auto& report = owner->report;
    if (semantic) {
      report.managed = true;
      // An existing warning blocks the status change, so a component already marked
      // `active_with_drift` for one file is not turned back to `managed` by its next file.
      if (report.active && !report.warning) {
        if (!exact) {
          // Byte drift sticks across the files of a component: one drifted and one exact file end
          // as `managed_with_byte_drift` in either order.
          report.status = "managed_with_byte_drift";
        } else if (report.status != "managed_with_byte_drift") {
          report.status = "managed";
        }
      }
    } else if (report.active) {
      // An active file that equals its recorded original needs no change of status: it is active,
      // yet `managed` is not set for it.
      if (!at_original()) {
        report.status = "active_with_drift";
        append_component_warning(
            report, fmt::format("`{}` still has the managed Fast Server Mode selectors, but its semantics changed after "
                                "activation; the drift was preserved and exact restoration is unsafe.",
                                path));
        // Dropping the plan keeps a later enable from writing over content the recipe did not
        // produce.
        owner->mutations.clear();
      }
    } else if (at_original()) {
      // The mutations stay in this case, unlike in the two drift cases, because the message
      // promises that enabling can reapply them.
      report.status = "inactive_at_recorded_original";
      append_component_warning(
          report, fmt::format("`{}` matches the exact original recorded before Fast Server Mode instead of the managed "
                              "recipe. Those bytes were preserved; explicitly enabling Fast Server Mode can reapply "
                              "this optimization.",
                              path));
    } else {
      report.status = "drifted";
      append_component_warning(report,
                               fmt::format("`{}` changed after Fast Server Mode recorded its managed state; it was "
                                           "preserved and this optimization is not active.",
                                           path));
      owner->mutations.clear();
    }
  }
}

}  // namespace

Result<AnalysisBundle> analyze_project(const std::filesystem::path& root, const std::optional<ProjectState>& state,
                                       const std::optional<std::string>& state_warning) {
  AnalysisBundle bundle;
  bundle.components.reserve(7);
  bundle.components.push_back(analyze_config_common(root));
  bundle.components.push_back(analyze_root_daily_file_log(root));
  bundle.components.push_back(analyze_async_ratebook_warmup(root));
  bundle.components.push_back(analyze_optional_startup_plugins(root, state));
  bundle.components.push_back(analyze_scheduler_workflow_only(root));
  bundle.components.push_back(analyze_preload_empty(root));
  bundle.components.push_back(analyze_build_gradle(root, state));
  if (state_warning) {
    bundle.warnings.push_back(*state_warning);
    for (auto& component : bundle.components) {
      // A component with nothing to write loses nothing to the block, so it keeps its own status
      // and warning.
      if (component.mutations.empty()) continue;
      component.report.status = "blocked_by_state";
      // Assigned, not appended: the component's earlier warning is replaced. Reconciliation below
      // appends instead.
      component.report.warning = std::string(kBlockedWarning);
      component.mutations.clear();
    }
  }
  if (state) {
    Status failure = ok();
    reconcile_with_state(root, *state, bundle.components, failure);
    if (!failure) return std::unexpected(std::move(failure.error()));
  }
  for (const auto& component : bundle.components) {
    if (component.report.warning) bundle.warnings.push_back(*component.report.warning);
  }
  // Keeps the first of equal texts in order. A state warning W and three blocked components give
  // W, B, B, B, which becomes W, B.
  std::vector<std::string> unique;
  for (auto& warning : bundle.warnings) {
    if (std::find(unique.begin(), unique.end(), warning) == unique.end()) unique.push_back(std::move(warning));
  }
  bundle.warnings = std::move(unique);
  return bundle;
}

std::vector<FastServerModeProjectComponentReport> component_reports(const AnalysisBundle& bundle) {
  std::vector<FastServerModeProjectComponentReport> reports;
  reports.reserve(bundle.components.size());
  for (const auto& component : bundle.components) reports.push_back(component.report);
  return reports;
}

}  // namespace velmora::fast_server_mode_project
