/*
 * Keeps the state of one SQL apply job in a private JSON file and works out from it whether the
 * job still runs or has been asked to stop. The status and cancel commands go through
 * with_locked_record, which finds the file, locks it, reads it and hands the record to a change
 * that may write it back. The job's own rewrites take the same lock in write_job_record and merge
 * a pending cancel request. The lock keeps two read-modify-write cycles apart, while the rename in
 * write_state_file keeps a reader without the lock, such as state_cancel_requested, from seeing
 * half a record.
 */
#include "sql_apply/job_status.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "paths/paths.hpp"
#include "platform/proc_clock.hpp"
#include "platform/proc_stat.hpp"
#include "platform/random.hpp"
#include "platform/write_all.hpp"
#include "sql_apply/private_state.hpp"
#include "text/text.hpp"

namespace velmora::sql_apply {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of SqlApplyJobPhase, so the order must follow the enum: stale has
// value 6 and picks the last entry. The same words are the JSON spellings of the phase, so
// renaming one stops stored records that use it from parsing.
constexpr std::array<std::string_view, 7> kPhaseNames = {"not_found", "running",   "cancel_requested", "cancelled",
                                                         "completed", "failed",    "stale"};

VelmoraError status_message(std::string text) { return VelmoraError::message(std::move(text)); }

// clang-format off
constexpr auto kJobStatusFields = json::record<SqlApplyJobStatus>("struct SqlApplyJobStatus",
    json::required("project_root", &SqlApplyJobStatus::project_root),
    json::required("bundle", &SqlApplyJobStatus::bundle),
    json::required("phase", &SqlApplyJobStatus::phase, json::spellings<SqlApplyJobPhase>(kPhaseNames)),
    json::nullable("application_name", &SqlApplyJobStatus::application_name),
    json::nullable("environment", &SqlApplyJobStatus::environment),
    json::nullable("script_directory", &SqlApplyJobStatus::script_directory),
    json::nullable("current_script", &SqlApplyJobStatus::current_script),
    json::required("current_index", &SqlApplyJobStatus::current_index),
    json::required("total_scripts", &SqlApplyJobStatus::total_scripts),
    json::nullable("started_at_unix_ms", &SqlApplyJobStatus::started_at_unix_ms),
    json::required("updated_at_unix_ms", &SqlApplyJobStatus::updated_at_unix_ms),
    json::nullable("completed_at_unix_ms", &SqlApplyJobStatus::completed_at_unix_ms),
    json::nullable("process_pid", &SqlApplyJobStatus::process_pid),
    json::nullable("child_pid", &SqlApplyJobStatus::child_pid),
    json::required("cancel_requested", &SqlApplyJobStatus::cancel_requested),
    json::nullable("message", &SqlApplyJobStatus::message));
// clang-format on

bool status_file_matches(const struct stat& a, const struct stat& b) {
  // Only b's link count is tested, because read_state_file has already required one link of a. A
  // record replaced by a rename between the two looks fails as well, since the old inode's link
  // count drops to 0.
  return b.st_nlink == 1 && a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size;
}

// The read-modify-write of the status and cancel commands, under the lock.
template <class Change>
Result<SqlApplyJobStatus> with_locked_record(const SqlApplyJobLookup& lookup, Change&& change) {
  TRY(prune_stale_sql_apply_plans(lookup.state_dir));
  const fs::path path = TRY(state_file_path(lookup));
  // The lock stays in scope while `change` runs, so its write is covered. A change must call
  // write_state_file and not write_job_record: the latter opens the lock file again, and a second
  // flock on a separate open would wait for this one forever.
  auto lock = TRY(StateFileLock::acquire(path));
  auto stored = TRY(read_state_file(path));
  // Without a record nothing is written and `change` is not called.
  if (!stored) return empty_status(lookup.project_root, lookup.bundle, SqlApplyJobPhase::not_found);
  return change(path, std::move(*stored));
}

}  // namespace

std::string_view job_phase_name(SqlApplyJobPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

void to_json(nlohmann::ordered_json& out, const SqlApplyJobStatus& status) { out = kJobStatusFields.write(status); }

Result<SqlApplyJobStatus> parse_job_status(std::string_view text) {
  return kJobStatusFields.read_document(text);
}

// Writes nothing to disk. The root is the path as the caller gave it, while state_file_path hashes
// the canonical one, so two spellings of a root may differ here and still share a file.
SqlApplyJobStatus empty_status(const fs::path& project_root, SqlApplyBundle bundle, SqlApplyJobPhase phase) {
  SqlApplyJobStatus s;
  s.project_root = text::lossy_utf8(project_root.native());
  s.bundle = std::string(bundle_word(bundle));
  s.phase = phase;
  s.updated_at_unix_ms = unix_time_millis();
  return s;
}

Result<fs::path> state_file_path(const SqlApplyJobLookup& lookup) {
  const fs::path root = TRY(sql_apply_state_root(lookup.state_dir));
  const fs::path jobs = root / "jobs";
  const fs::path bundle_dir = jobs / std::string(bundle_word(lookup.bundle));
  TRY(ensure_private_directory(jobs));
  TRY(ensure_private_directory(bundle_dir));
  std::error_code ec;
  // Resolves symlinks and dot segments, so that different spellings of a root lead to the same
  // record and lock. A root that does not exist fails here.
  const fs::path canonical = fs::canonical(lookup.project_root, ec);
  if (ec) return IoError::from_errno(ec.value());
  const std::string key = text::lossy_utf8(canonical.native()) + ":" + std::string(bundle_word(lookup.bundle));
  return bundle_dir / (digest::sha256_hex(key).substr(0, 24) + ".json");
}

// An absent file is an empty optional and not an error, which lets callers tell "no job yet" from
// a failed read. The file is examined before the open, after it and after the last read, and the
// three views must agree.
Result<std::optional<SqlApplyJobStatus>> read_state_file(const fs::path& path) {
  struct stat first {};
  // lstat does not follow a symlink, so a link in the record's place fails the regular-file test
  // below.
  if (::lstat(path.c_str(), &first) != 0) {
    if (errno == ENOENT) return std::optional<SqlApplyJobStatus>{};
    return IoError::last();
  }
  if (!S_ISREG(first.st_mode) || static_cast<std::uint64_t>(first.st_size) > kMaxStatusBytes) {
    return status_message("SQL apply private snapshot is missing, unsafe, or oversized");
  }
  // The mask takes in the setuid, setgid and sticky bits, so the mode must be exactly 0600; a
  // stricter 0400 is refused too.
  if (first.st_nlink != 1 || (first.st_mode & 07777) != 0600 || first.st_uid != ::geteuid()) {
    return status_message("SQL apply private snapshot owner or permissions changed");
  }
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::last();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return IoError::last();
  if (!status_file_matches(first, opened)) return status_message("SQL apply private snapshot changed while it was opened");
  auto changed = [] { return status_message("SQL apply private snapshot changed while it was read"); };
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(first.st_size));
  char buffer[16 * 1024];
  // A file of exactly kMaxStatusBytes gets one more read to find its end. If it has grown, that
  // read takes the size over the limit, the loop stops and the test below refuses it.
  while (bytes.size() <= kMaxStatusBytes) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  struct stat after {};
  if (bytes.size() > kMaxStatusBytes || ::fstat(fd.get(), &after) != 0 || !status_file_matches(first, after)) {
    return changed();
  }
  fd.reset();
  return std::optional<SqlApplyJobStatus>{TRY(parse_job_status(bytes))};
}

Status write_state_file(const fs::path& path, const SqlApplyJobStatus& status) {
  auto parent_text = paths::parent(path.native());
  if (!parent_text || parent_text->empty()) return status_message("SQL apply status requires a parent directory");
  const fs::path parent(*parent_text);
  TRY(ensure_private_directory(parent));
  struct stat existing {};
  // A failed lstat passes, since an absent file is normal for a first record. A directory or
  // symlink at the path is refused, not replaced.
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return status_message("SQL apply status path is unsafe");
  }
  nlohmann::ordered_json document = status;
  const std::string text = json::dump(document, true);
  // Placed beside the record because a rename cannot cross file systems.
  const fs::path temporary = parent / (".status-" + TRY(platform::random_hex(12)) + ".tmp");
  {
    platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return IoError::last();
    auto written = platform::write_all(fd.get(), text);
    // The data must reach the disk before the rename; otherwise a crash could leave the record's
    // name on an empty or partial file.
    if (written && ::fsync(fd.get()) != 0) written = IoError::last();
    if (!written) {
      (void)::unlink(temporary.c_str());
      return written;
    }
    struct stat st {};
    // The umask can take bits away from the 0600 asked for: a umask of 0200 gives 0400, which
    // read_state_file would later refuse, so it fails here while the old record is still in place.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 07777) != 0600 ||
        st.st_uid != ::geteuid()) {
      (void)::unlink(temporary.c_str());
      return status_message("SQL apply private snapshot permissions are unsafe");
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int error = errno;
    (void)::unlink(temporary.c_str());
    return IoError::from_errno(error);
  }
  // An error from here comes after the rename, so the new record is already visible.
  return sync_directory(parent);
}

// Locks a sibling file and not the record, because each write gives the record a new inode, and a
// lock on the old inode would not hold back a process that opens the new one. Closing the
// descriptor frees the lock.
Result<StateFileLock> StateFileLock::acquire(const fs::path& status_path) {
  const fs::path lock_path = status_path.native() + ".lock";
  platform::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return IoError::last();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
    return status_message("SQL apply status path is unsafe");
  }
  // Waits without a time limit; a signal only restarts the wait.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return IoError::last();
  }
  return StateFileLock(std::move(fd));
}

Status write_job_record(const fs::path& path, SqlApplyJobStatus& status) {
  auto lock = TRY(StateFileLock::acquire(path));
  // A terminal status skips the merge, so a job that completes after a cancel request is still
  // recorded as completed.
  if (status.is_active()) {
    auto stored = TRY(read_state_file(path));
    // Only a request made to this job counts, not one left by an earlier job that died.
    const bool same_job = stored && stored->process_pid == status.process_pid &&
                          stored->started_at_unix_ms == status.started_at_unix_ms;
    // If the job reports script 3 as running while a request is stored, script 3 is written with
    // phase cancel_requested. The caller sees the change too, as `status` is a reference.
    if (same_job && (stored->cancel_requested || stored->phase == SqlApplyJobPhase::cancel_requested)) {
      status.cancel_requested = true;
      status.phase = SqlApplyJobPhase::cancel_requested;
    }
  }
  return write_state_file(path, status);
}

Result<bool> state_cancel_requested(const fs::path& path) {
  auto stored = TRY(read_state_file(path));
  return stored && (stored->cancel_requested || stored->phase == SqlApplyJobPhase::cancel_requested);
}

// Clears the request flag along with the phase, so state_cancel_requested answers false for the
// finished record.
Result<SqlApplyJobStatus> finish_cancelled(const fs::path& path, SqlApplyJobStatus status) {
  const auto now = unix_time_millis();
  status.phase = SqlApplyJobPhase::cancelled;
  status.cancel_requested = false;
  status.child_pid.reset();
  status.updated_at_unix_ms = now;
  status.completed_at_unix_ms = now;
  status.message = "SQL apply cancelled";
  auto lock = TRY(StateFileLock::acquire(path));
  TRY(write_state_file(path, status));
  return status;
}

bool job_process_alive(const SqlApplyJobStatus& status) {
  // kill treats 0 and negative pids as process groups or wider sets, and 0xffffffff would turn
  // into -1 in the cast.
  if (!status.process_pid || *status.process_pid == 0 || *status.process_pid > 0x7fffffffU) return false;
  const auto pid = static_cast<pid_t>(*status.process_pid);
  // Signal 0 delivers nothing and only tests the pid. EPERM counts as dead as well.
  if (::kill(pid, 0) != 0) return false;
  // A pid taken over by a process that started after the job's record was written is not the job.
  auto stat = platform::read_proc_stat(pid);
  if (!stat || !*stat) return false;
  auto started = platform::start_time_unix_millis((*stat)->start_ticks);
  if (!started) return false;
  // Allows for small differences between the two clocks: with a recorded start of 1000000, a
  // process started at 1000080 is taken for the job and one started at 1000101 is not.
  constexpr std::int64_t kClockSlackMillis = 100;
  const std::uint64_t recorded = status.started_at_unix_ms.value_or(status.updated_at_unix_ms);
  return *started <= static_cast<std::int64_t>(recorded) + kClockSlackMillis;
}

// A query that may write: an active record whose process is gone is stored as stale. The script
// position stays, showing how far the job got, and the completion time is when this was noticed,
// not when the process died.
Result<SqlApplyJobStatus> sql_apply_status(const SqlApplyJobLookup& lookup) {
  return with_locked_record(lookup, [](const fs::path& path, SqlApplyJobStatus stored) -> Result<SqlApplyJobStatus> {
    if (!stored.is_active() || job_process_alive(stored)) return stored;
    const auto now = unix_time_millis();
    stored.phase = SqlApplyJobPhase::stale;
    stored.cancel_requested = false;
    stored.child_pid.reset();
    stored.completed_at_unix_ms = now;
    stored.updated_at_unix_ms = now;
    stored.message = "SQL apply process is no longer running";
    TRY(write_state_file(path, stored));
    return stored;
  });
}

// Sends no signal; it leaves a request that the job meets through state_cancel_requested or its
// next write_job_record. A finished job's record comes back unchanged, without an error.
Result<SqlApplyJobStatus> cancel_sql_apply(const SqlApplyJobLookup& lookup) {
  return with_locked_record(lookup, [](const fs::path& path, SqlApplyJobStatus stored) -> Result<SqlApplyJobStatus> {
    if (!stored.is_active()) return stored;
    stored.cancel_requested = true;
    stored.phase = SqlApplyJobPhase::cancel_requested;
    stored.updated_at_unix_ms = unix_time_millis();
    stored.message = "Cancel requested";
    TRY(write_state_file(path, stored));
    return stored;
  });
}

}  // namespace velmora::sql_apply
