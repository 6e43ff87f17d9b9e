#pragma once
// The job status record of one project and bundle: where its owner-only file lives, how it is
// read and replaced (whole, by an exclusive temporary file and a rename), the liveness test of its
// job process, and the `sql-apply-status` and `cancel-sql-apply` commands.
//
// Every read-modify-write of the record (the job's own rewrites, the stale rewrite, the cancel
// request) holds an flock of a sibling lock file, and the job's non-final rewrites carry a
// recorded cancel request over, so a request is never overwritten before the job sees it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "sql_apply/bundle_scripts.hpp"

namespace velmora::sql_apply {

inline constexpr std::uint64_t kMaxStatusBytes = 1'048'576;

enum class SqlApplyJobPhase { not_found, running, cancel_requested, cancelled, completed, failed, stale };
std::string_view job_phase_name(SqlApplyJobPhase phase);

struct SqlApplyJobStatus {
  std::string project_root;
  std::string bundle;
  SqlApplyJobPhase phase = SqlApplyJobPhase::not_found;
  std::optional<std::string> application_name;
  std::optional<std::string> environment;
  std::optional<std::string> script_directory;
  std::optional<std::string> current_script;
  std::uint64_t current_index = 0;
  std::uint64_t total_scripts = 0;
  std::optional<std::uint64_t> started_at_unix_ms;
  std::uint64_t updated_at_unix_ms = 0;
  std::optional<std::uint64_t> completed_at_unix_ms;
  std::optional<std::uint32_t> process_pid;
  std::optional<std::uint32_t> child_pid;
  bool cancel_requested = false;
  std::optional<std::string> message;
  bool operator==(const SqlApplyJobStatus&) const = default;

  bool is_active() const noexcept {
    return phase == SqlApplyJobPhase::running || phase == SqlApplyJobPhase::cancel_requested;
  }
};

// All sixteen keys in order, null for absent values.
void to_json(nlohmann::ordered_json& out, const SqlApplyJobStatus& status);
Result<SqlApplyJobStatus> parse_job_status(std::string_view text);

struct SqlApplyJobLookup {
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> state_dir;
  SqlApplyBundle bundle = SqlApplyBundle::mini;
};

SqlApplyJobStatus empty_status(const std::filesystem::path& project_root, SqlApplyBundle bundle,
                               SqlApplyJobPhase phase);

// jobs/<bundle>/<24 hex of SHA-256("<canonical root>:<bundle>")>.json under the state root.
Result<std::filesystem::path> state_file_path(const SqlApplyJobLookup& lookup);
Result<std::optional<SqlApplyJobStatus>> read_state_file(const std::filesystem::path& path);
// Replaces the file with the record (no lock: see StateFileLock and write_job_record).
Status write_state_file(const std::filesystem::path& path, const SqlApplyJobStatus& status);

// An exclusive flock of "<status file>.lock", held while it lives.
class StateFileLock {
 public:
  static Result<StateFileLock> acquire(const std::filesystem::path& status_path);

 private:
  explicit StateFileLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// The job's own rewrite: under the lock, a cancel request found in the stored record of the same
// job (process and start) is carried into `status` (phase "cancel_requested") unless `status` is
// terminal; then it is written.
Status write_job_record(const std::filesystem::path& path, SqlApplyJobStatus& status);

// True when the stored record asks to cancel; false without a record.
Result<bool> state_cancel_requested(const std::filesystem::path& path);
Result<SqlApplyJobStatus> finish_cancelled(const std::filesystem::path& path, SqlApplyJobStatus status);

// The record's job process exists (signal 0) and started no later than the record's start (or
// its last update), so a dead job's reused pid does not count.
bool job_process_alive(const SqlApplyJobStatus& status);

Result<SqlApplyJobStatus> sql_apply_status(const SqlApplyJobLookup& lookup);
Result<SqlApplyJobStatus> cancel_sql_apply(const SqlApplyJobLookup& lookup);

}  // namespace velmora::sql_apply
