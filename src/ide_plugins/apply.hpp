#pragma once
// Saving which plug-ins a project's IDE profile enables ("ide_plugin_apply.v1"): the caller's
// revision checked against a fresh inspection, every named id a catalog plug-in, no new enabled
// plug-in left depending on a disabled one; then `disabled_plugins.txt` replaced through an
// owner-only temporary sibling, the file compared with the inspected state before the write and
// again right before the rename. Synchronous; locks nothing (the comparisons are the guard).

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "ide_plugins/inspection.hpp"
#include "ide_plugins/snapshot.hpp"

namespace velmora::ide_plugins {

inline constexpr std::string_view kApplySchema = "ide_plugin_apply.v1";

struct IdePluginApplyRequest {
  std::filesystem::path ide_app_path;
  std::filesystem::path project_root;
  std::string expected_revision;
  std::vector<std::string> enabled_plugin_ids;
  std::vector<std::string> disabled_plugin_ids;
  std::optional<std::filesystem::path> home_directory;
  bool dry_run = false;
};

struct IdePluginApplyReport {
  std::string schema_version{kApplySchema};
  bool changed = false;
  bool dry_run = false;
  bool restart_required = false;
  std::vector<std::string> changed_plugin_ids;  // in the snapshot's plug-in order
  IdePluginSnapshot snapshot;
};

// (dependent plug-in, required plug-in).
using DependencyViolation = std::pair<std::string, std::string>;

[[nodiscard]] Result<IdePluginApplyReport> apply_ide_plugins(const IdePluginApplyRequest& request);

// Every enabled plug-in's requirement on a disabled catalog plug-in.
std::set<DependencyViolation> dependency_violations(const std::vector<IdePluginRecord>& plugins,
                                                    const std::set<std::string>& disabled,
                                                    const std::set<std::string>& catalog_ids);

// Replaces the file with one id a line (sorted, each line ended, 0600) when it still holds the
// expected state; creates the configuration directory first (inside the confinement root when
// there is one, through no link).
[[nodiscard]] Status write_disabled_plugins_atomically(const std::filesystem::path& config_directory,
                                                       const std::filesystem::path& target,
                                                       const std::set<std::string>& disabled,
                                                       const DisabledPluginState& expected,
                                                       const std::optional<std::filesystem::path>& confinement_root);

void to_json(nlohmann::ordered_json& out, const IdePluginApplyReport& report);

}  // namespace velmora::ide_plugins
