#pragma once
// What every stage of a project clone shares: the plan, the three-way stage outcome, the
// progress lines "clone_project_progress.v1" on standard error (one compact JSON object and a
// newline per line, written whole under the standard-error lock), the copy throttle that keeps
// the copy to one line per whole percent, and the cancellation test on the cancel-file path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace velmora::project_clone {

struct ProjectClonePlan {
  std::filesystem::path source_project_root;
  std::filesystem::path target_project_root;
  std::uint32_t clone_number = 0;
};

// A stage that honours cancellation completes or is cancelled; a failure is the error of the
// Result around it. Cancelled is never an error.
enum class StageOutcome { completed, cancelled };
// Stages that hand back a value: none means cancelled.
template <class T>
using Staged = Result<std::optional<T>>;

enum class ProjectCloneProgressPhase {
  planning,
  preflight,
  copying,
  rewriting,
  adjusting,
  finalizing,
  cancelling,
  cancelled,
  completed,
};
std::string_view progress_phase_name(ProjectCloneProgressPhase phase) noexcept;

struct ProjectCloneProgressEvent {
  ProjectCloneProgressPhase phase = ProjectCloneProgressPhase::planning;
  std::string message;
  std::optional<std::uint64_t> current_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> current_files;
  std::optional<std::uint64_t> total_files;
  std::optional<std::uint8_t> percent;

  static ProjectCloneProgressEvent plain(ProjectCloneProgressPhase phase, std::string message);
  // "Rechecked clone disk space" with bytes 0 of the total.
  static ProjectCloneProgressEvent bytes(std::uint64_t total_bytes);
  // "Copying project files" with bytes and files 0 of their totals.
  static ProjectCloneProgressEvent copy(std::uint64_t total_bytes, std::uint64_t total_files);
  std::string to_line() const;  // the JSON object and the newline
};

// Nothing when disabled; otherwise the whole line in one write (Io on failure).
Status emit_progress(bool enabled, const ProjectCloneProgressEvent& event);

// The copy stage's counters and throttle.
struct ProjectCloneCopyProgress {
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  std::uint64_t current_bytes = 0;
  std::uint64_t current_files = 0;
  bool reported_with_total = true;
  std::uint8_t last_percent = 0;
  bool enabled = false;

  std::uint8_t percent() const noexcept;
  // Writes a line when forced, or when the whole percentage changed since the last one; a
  // failed write leaves the state as it was.
  Status emit_if_needed(bool force);
  void add_bytes(std::uint64_t count) noexcept;
  void add_file() noexcept;
};

// True when a cancel-file path was given and anything exists there (the status query follows
// links). The file is never read, created or removed.
bool is_clone_cancel_requested(const std::optional<std::filesystem::path>& cancel_file);
inline StageOutcome check_clone_cancel(const std::optional<std::filesystem::path>& cancel_file) {
  return is_clone_cancel_requested(cancel_file) ? StageOutcome::cancelled : StageOutcome::completed;
}

}  // namespace velmora::project_clone
