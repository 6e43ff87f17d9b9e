#pragma once
// Deleting a whole project: the server stopped first, the user's confirmation matched against the
// canonical path, the project directory bound through descriptors opened without following links,
// one exclusive rename into a hidden quarantine sibling, then the quarantine removed entry by
// entry through descriptors, each entry compared with what was listed before it goes. Progress
// lines ("project_delete_progress.v1") go to standard error, one write each; the cancel marker is
// probed by existence only, throttled. Blocking.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "commands/dispatch/command_context.hpp"
#include "commands/dispatch/command_plan.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"

namespace velmora::commands {

struct ProjectDeleteResult {
  bool dry_run = false;
  bool cancelled = false;
  bool project_removed = false;
  bool cleanup_complete = true;
  bool server_stop_attempted = false;
  std::string project_root;
  std::string message;
};
// "project_delete_result.v1", keys in record order.
std::string project_delete_result_json(const ProjectDeleteResult& result);

struct ProjectDeleteQuarantine {
  std::filesystem::path quarantine_path;
  std::string quarantine_name;
  platform::UniqueFd parent_dir;
  platform::UniqueFd target_dir;
};

// True when anything exists at the marker; without one false.
Result<bool> project_delete_cancel_requested(const std::optional<std::filesystem::path>& marker);

Status require_project_delete_confirmation(const CommandContext& context, const std::filesystem::path& target);

// Validates, binds and commits; afterwards the project no longer exists under its path. Test
// stages (confined_fs/stage_hook.hpp): "before the pre-commit check" (the project's name), "before
// the quarantine rename" and "after the quarantine rename" (the quarantine's name).
Result<ProjectDeleteQuarantine> quarantine_project_for_delete(const std::filesystem::path& target);

// The entry still names the opened directory; the message otherwise.
std::optional<std::string> verify_open_directory_entry_unix(int directory, const std::string& name, int opened,
                                                            std::string_view label);

// The cancel marker's throttled probes and the removal's progress lines.
class ProjectDeleteCleanupControl {
 public:
  // `watch_interruption`: the engine's SIGINT/SIGTERM stops the removal as the marker would.
  ProjectDeleteCleanupControl(std::optional<std::filesystem::path> cancel_file, std::uint64_t total_entries,
                              bool progress_json, bool watch_interruption = true);
  std::expected<bool, std::string> cancellation_requested(bool force);
  void record_removed();
  std::uint64_t removed_entries() const noexcept { return removed_; }

 private:
  std::optional<std::filesystem::path> cancel_file_;
  rt::Clock::time_point last_progress_at_;
  rt::Clock::time_point last_probe_at_;
  std::uint64_t unprobed_checks_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t removed_ = 0;
  bool progress_json_ = false;
  bool watch_interruption_ = true;
};

// Removes directory `name` of `parent`, opened as `directory`, with everything below it. Depth-first
// with an explicit stack: a level holds only its directory's descriptor (its listing is read in full
// and its stream closed first), so no depth overflows the call stack. True when stopped by the
// marker; the error text otherwise.
std::expected<bool, std::string> remove_project_delete_directory_entry_unix_with_control(
    int parent, const std::string& name, platform::UniqueFd directory, ProjectDeleteCleanupControl& control,
    std::string label);

// The full clean's form on entry "idea-gclasses" of `gosu`: no marker, no progress, no
// interruption; `removed` counts what went. The remover's error text, if any.
std::optional<std::string> remove_project_delete_directory_entry_unix(int gosu, platform::UniqueFd target,
                                                                      std::uint64_t& removed);

// Counts the entries below `root` and the root itself, without following links, before the
// commit: (finished, count); finished is false once the marker (or, when watched, the engine's
// SIGINT/SIGTERM) stopped the count. Progress lines while counting with `progress_json`.
Result<std::pair<bool, std::uint64_t>> count_project_delete_entries(const std::filesystem::path& root,
                                                                    const std::optional<std::filesystem::path>& marker,
                                                                    bool progress_json, bool watch_interruption = true);

// Emits the "cancelled" line and returns the cancelled-before-removal record (dry run as the
// context's); an emission error is the error.
Result<ProjectDeleteResult> complete_cancelled_project_delete(const CommandContext& context, bool progress_json,
                                                              std::string root, bool stop_attempted);

// After the commit: removes the quarantine (consumed) with progress and the marker watched, and
// always answers with a record: completed, cleanup stopped, or cleanup incomplete.
ProjectDeleteResult complete_committed_project_delete(const std::optional<std::filesystem::path>& marker,
                                                      bool progress_json, const std::filesystem::path& target,
                                                      std::string root, bool stop_attempted,
                                                      ProjectDeleteQuarantine quarantine, std::uint64_t count);

// The structured `dispatch delete-project`: a record for every outcome that is not an error.
Result<ProjectDeleteResult> dispatch_delete_project(const CommandContext& context,
                                                    const std::optional<std::filesystem::path>& cancel_marker,
                                                    bool progress_json);

// The RemoveDirectory plan step: no progress, no marker, no live-server guard.
Result<ExecutedStep> delete_project_directory(const CommandContext& context, const std::filesystem::path& path);

}  // namespace velmora::commands
