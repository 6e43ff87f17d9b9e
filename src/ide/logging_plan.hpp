#pragma once
// The project's Studio logging files reconciled once its IDEs have exited: which VM options file
// and log-categories.xml belong to the project (inferred only from processes bound to it), the
// plan for them (idea.system.path inside the project, no verbose categories) and its application,
// which retires the former permanent DEBUG/TRACE defaults and keeps ordinary logging. Blocks only
// in the file system.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "ide/process_events.hpp"
#include "ide_runtime/studio_debug_categories.hpp"

namespace velmora::ide {

struct LoggingPlan {
  std::vector<std::string> categories;
  std::vector<std::string> notes;
  std::optional<std::filesystem::path> vm_options_path;
  std::optional<std::filesystem::path> debug_log_settings_path;
  std::map<std::string, std::string> system_properties;
};

struct LoggingPlanResult {
  std::vector<std::filesystem::path> written_paths;  // in writing order
  bool vm_options_changed = false;
  bool debug_log_settings_changed = false;
};

// True when an IDE snapshot of `previous` exited and none is left in `current`.
bool should_reconcile_logging_after_ide_exit(const IdeProcessMap& previous, const IdeProcessMap& current,
                                             std::span<const ProcessEvent> events);

// The VM options files at or below `path` (four directory levels at most), in listing order.
std::vector<std::filesystem::path> candidate_vmoptions_under(const std::filesystem::path& path);
std::optional<std::filesystem::path> infer_vm_options_path(std::span<const IdeProcessSnapshot> processes,
                                                           const std::filesystem::path& project_root);
std::optional<std::filesystem::path> infer_debug_log_settings_path(std::span<const IdeProcessSnapshot> processes,
                                                                   const std::filesystem::path& project_root);

// The file's text, nothing when it is missing. Fails with "IDE logging settings must not use
// symbolic links" (the path, its parent or theirs is a link), "IDE logging settings must be a
// regular file" or the Io error of reading.
[[nodiscard]] Result<std::optional<std::string>> read_optional_debug_log_settings(const std::filesystem::path& path);

using ide_runtime::normalize_debug_log_level;
// Every leading "#" dropped; a ":trace", ":all" or ":debug" suffix (any case) gives the level,
// none gives DEBUG. Nothing for an entry without a name.
std::optional<std::pair<std::string, std::string>> parse_debug_log_category(std::string_view entry);
// Inserts an absent category, raises a present one to a strictly more verbose level; true when
// the set changed.
bool merge_debug_log_category(ide_runtime::StudioDebugCategories& categories, const std::string& category,
                              const std::string& level);

// The plan for the project from the discovered processes: the fixed notes; with a relevant
// process, the inferred files and idea.system.path = {root}/.idea/system beside the VM options.
LoggingPlan build_verbose_logging_plan(const std::filesystem::path& project_root,
                                       std::span<const IdeProcessSnapshot> snapshots);

// Writes what the plan changes: the VM options lines (through no link, replaced atomically),
// log-categories.xml and, beside it, other.xml's legacy keys. The first failure is returned;
// files written before it stay.
[[nodiscard]] Result<LoggingPlanResult> apply_logging_plan(const LoggingPlan& plan);

}  // namespace velmora::ide
