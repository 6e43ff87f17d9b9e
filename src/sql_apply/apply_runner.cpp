/*
 * Carries out an approved SQL bundle as one job: the plan is looked up by its digest, compared
 * with the current project selection, its approval is consumed, and child processes then receive
 * the SQL on standard input. apply_sql_bundle chooses the SQL Server or H2 runner by plan version,
 * and both end in supervise, which feeds the child and polls for a cancel request. The job record
 * is passed by reference down this path, while the file at status_path carries progress out and
 * cancel requests in. Consuming the approval has to come before the first record and before SQL
 * runs. A failed run returns to apply_sql_bundle, which records the failure unless the stored
 * record belongs to another run.
 */
#include "sql_apply/apply_runner.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "database/h2_bundle/jdbc_url.hpp"
#include "platform/spawn.hpp"
#include "platform/write_all.hpp"
#include "process/child_environment.hpp"
#include "process/child_fd.hpp"
#include "process/child_wait.hpp"
#include "rt/task.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"

namespace velmora::sql_apply {

namespace fs = std::filesystem;
namespace tls = local_sql_server_tls;

namespace {

VelmoraError runner_message(std::string text) { return VelmoraError::message(std::move(text)); }

// The record of a job that has just consumed its approval.
SqlApplyJobStatus first_record(const fs::path& root, SqlApplyBundle bundle, const std::string& application,
                               const std::string& environment, std::size_t scripts, std::string message) {
  SqlApplyJobStatus record = empty_status(root, bundle, SqlApplyJobPhase::running);
  record.application_name = application;
  record.environment = environment;
  record.total_scripts = scripts;
  // The start time is copied from the update time left by empty_status, so both are equal in a
  // first record.
  record.started_at_unix_ms = record.updated_at_unix_ms;
  // apply_sql_bundle later compares this pid with its own to tell its record from that of another
  // run.
  record.process_pid = static_cast<std::uint32_t>(::getpid());
  record.message = std::move(message);
  return record;
}

// One started child fed `input` on standard input by a writer thread, watched every 250 ms for a
// cancel request until it ends.
struct ChildOutcome {
  // When this is set, the other two fields hold placeholders (0 and ok), so callers test it before
  // the exit code.
  bool cancelled = false;
  int exit_code = 0;  // -1 when ended by a signal
  // Looked at after the exit code, so a child that fails and stops reading is reported by its exit
  // code and not as a broken pipe.
  Status writer = ok();
};

// Holds the child until it is reaped and the writer thread until it is joined. The thread works on
// this object's members, so neither may outlive it: every early return in supervise after
// construction relies on the destructor for that.
class ChildSupervision {
 public:
  explicit ChildSupervision(platform::SpawnedChild child) : child_(std::move(child)) {}
  // Deleting the copies also suppresses the implicit moves, so the `this` captured by the writer
  // thread stays valid while the thread runs.
  ChildSupervision(const ChildSupervision&) = delete;
  ChildSupervision& operator=(const ChildSupervision&) = delete;
  // A run that ends with an error while the child still runs does not leave it behind.
  ~ChildSupervision() {
    // The kill comes before the join: a writer blocked on a full pipe could otherwise wait for a
    // child that no longer reads, and the join would wait with it.
    if (!reaped_) kill_and_reap();
    (void)join_writer();
  }

  // The writer task: the input to the child's standard input, then closed.
  Status start_writer(std::string_view input) {
    // `input` is a view, so its bytes must live until the writer is joined; the callers keep the
    // script text alive across the whole supervise call. The write end of the pipe moves into the
    // task, which becomes its owner.
    writer_ = TRY(rt::Task::spawn("sql-apply-input", [this, fd = std::move(child_.stdin_pipe), input](
                                                         std::stop_token) mutable {
      // A SIGPIPE from a write goes to the thread that wrote, so blocking it in this thread is
      // enough and the mask of the other threads stays as it was.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      // A child that stops reading shows as EPIPE here, not as a signal to the engine.
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      // Written here without a lock. The join orders this write before the read through
      // writer_status(), so that getter is for use after join_writer().
      writer_status_ = platform::write_all(fd.get(), input);
      // Closing the pipe is what gives the child its end of input.
      fd.reset();
    }));
    return ok();
  }

  pid_t pid() const noexcept { return child_.pid; }

  // Sends SIGKILL and then polls in steps of 50 ms until the child is collected. A second call
  // does nothing, which lets the cancel path call it and the destructor run afterwards.
  void kill_and_reap() {
    if (reaped_) return;
    ::kill(child_.pid, SIGKILL);
    while (true) {
      // An error from try_reap ends the loop just as a collected child does; an empty value means
      // the child still runs.
      auto reaped = process::try_reap(child_.pidfd.get());
      if (!reaped || *reaped) break;
      (void)wait_for_end(std::chrono::milliseconds(50));
    }
    reaped_ = true;
  }

  // The raw wait status once ended, nothing while running (after waiting at most `bound`).
  Result<std::optional<int>> poll_end(std::chrono::milliseconds bound) {
    // Tries once without waiting, then waits at most once and tries again. If a child ends 100 ms
    // into a bound of 250 ms, its pidfd becomes readable, the wait returns early and the second
    // try collects it.
    auto reaped = process::try_reap(child_.pidfd.get());
    if (reaped && !*reaped) {
      TRY(wait_for_end(bound));
      reaped = process::try_reap(child_.pidfd.get());
    }
    if (!reaped) return reaped.error();
    // This tests whether a status is present, not its value: a child that exited with 0 has the
    // raw status 0 and still counts as ended.
    if (*reaped) reaped_ = true;
    return *reaped;
  }

  // Joins the writer; false when it panicked.
  bool join_writer() {
    // With no writer there is nothing to fail, so a repeated call, such as the one in the
    // destructor after a normal end, returns true at once.
    if (!writer_) return true;
    const bool completed = writer_->join() == rt::Joined::completed;
    writer_.reset();
    return completed;
  }
  Status writer_status() const { return writer_status_; }

 private:
  Result<rt::Wake> wait_for_end(std::chrono::milliseconds bound) {
    // A pidfd polls as readable once its process has ended. Both callers ignore the reason for the
    // wake and ask try_reap again.
    pollfd ends{child_.pidfd.get(), POLLIN, 0};
    return rt::wait_fds({&ends, 1}, rt::Deadline::after(bound), rt::Interrupt::none());
  }

  platform::SpawnedChild child_;
  Status writer_status_ = ok();
  // Guards the pid: once the child is collected the system may give its number to another process,
  // so no signal may be sent to it after that.
  bool reaped_ = false;
  std::optional<rt::Task> writer_;  // last: joined before what its body writes goes
};

// Spawns the child, starts the writer, publishes the child's pid in the record and then alternates
// between the cancel check and a bounded wait. An error on the way, for example a status file that
// cannot be read, leaves through the destructor of ChildSupervision, which kills and reaps the
// child.
Result<ChildOutcome> supervise(const platform::SpawnRequest& request, std::string_view input,
                               const fs::path& status_path, SqlApplyJobStatus& record,
                               std::string_view no_stdin_message, std::string_view writer_failed_message) {
  auto child = TRY(platform::spawn(request));
  // No ChildSupervision exists yet at this point, so the running child has to be killed and handed
  // over for reaping by hand.
  if (!child.stdin_pipe) {
    ::kill(child.pid, SIGKILL);
    (void)process::reap_in_background(std::move(child.pidfd));
    return runner_message(std::string(no_stdin_message));
  }
  ChildSupervision supervision(std::move(child));
  TRY(supervision.start_writer(input));
  record.child_pid = static_cast<std::uint32_t>(supervision.pid());
  record.updated_at_unix_ms = unix_time_millis();
  TRY(write_job_record(status_path, record));
  while (true) {
    // The check stands before each wait, so a request is noticed after roughly one poll interval.
    // A child that ends by itself between the last poll and this check is still reported as
    // cancelled.
    if (TRY(state_cancel_requested(status_path))) {
      supervision.kill_and_reap();
      (void)supervision.join_writer();
      return ChildOutcome{true, 0, ok()};
    }
    auto ended = TRY(supervision.poll_end(std::chrono::milliseconds(kCancelPollMillis)));
    if (!ended) continue;
    // The join has to come before writer_status() is read in the return below.
    if (!supervision.join_writer()) return runner_message(std::string(writer_failed_message));
    // The pid is cleared and the record written before the exit status is judged, so the state
    // file stops naming a process that has been reaped, even when the child failed.
    record.child_pid.reset();
    record.updated_at_unix_ms = unix_time_millis();
    TRY(write_job_record(status_path, record));
    // The raw wait status is decoded here: an exit with code 3 arrives as 768 and gives 3, while a
    // death by SIGKILL arrives as 9, is not an exit, and gives -1.
    const int status = *ended;
    return ChildOutcome{false, WIFEXITED(status) ? WEXITSTATUS(status) : -1, supervision.writer_status()};
  }
}

// Drops every entry of that name, duplicates included. The "=" belongs to the prefix, so removing
// `SQLCMDPASSWORD` leaves an entry such as `SQLCMDPASSWORD2=x` in place.
std::vector<std::string> environment_without(std::vector<std::string> env, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  return env;
}

// Steps 4 and 5 of the command: locate, open, read and validate the plan of the digest.
struct OpenedPlan {
  // Kept open after validation so that the scripts are later read through this same descriptor.
  OpenedSqlApplyPlanDirectory directory;
  PersistedSqlApplyPlan plan;
};

// The digest is checked before a path is built from it, and the plan that was read is then
// validated against that same digest.
Result<OpenedPlan> open_validated_plan(const SqlApplyJobRequest& request) {
  TRY(validate_approval_digest(request.approval_digest));
  const fs::path path = TRY(pending_plan_directory(request.state_dir, request.approval_digest));
  auto directory = TRY(open_private_plan_directory(path));
  auto plan = TRY(read_pending_plan(directory));
  TRY(validate_persisted_plan(plan, request.approval_digest));
  return OpenedPlan{std::move(directory), std::move(plan)};
}

// An approval runs once: its plan is gone after the job that used it, and a missing plan says so
// with the last job of the bundle rather than with the file system's words.
Status require_pending_approval(const SqlApplyJobRequest& request, const std::optional<SqlApplyJobStatus>& last) {
  TRY(validate_approval_digest(request.approval_digest));
  const fs::path path = TRY(pending_plan_directory(request.state_dir, request.approval_digest));
  struct stat st{};
  // Only a missing path counts as a used approval. Other lstat errors pass here and are left to
  // open_validated_plan, which opens the same path next.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return ok();
  if (!last || !last->started_at_unix_ms) {
    return runner_message(fmt::format(
        "SQL apply approval `{}` is not pending for this project: it was already used, expired or never planned; "
        "prepare and review a new plan with plan-sql-bundle",
        request.approval_digest));
  }
  // The record holds milliseconds and gmtime_r takes seconds, so 1500 becomes 1. If the conversion
  // fails, `started` keeps its initial text.
  const std::time_t seconds = static_cast<std::time_t>(*last->started_at_unix_ms / 1000);
  std::tm utc{};
  char started[32] = "an unknown time";
  if (::gmtime_r(&seconds, &utc) != nullptr) std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return runner_message(fmt::format(
      "SQL apply approval `{}` is not pending: an approval runs once, and the last apply job of this bundle (started "
      "{} by process {}) ended {}; prepare and review a new plan with plan-sql-bundle",
      request.approval_digest, started,
      last->process_pid ? std::to_string(*last->process_pid) : std::string("unknown"), job_phase_name(last->phase)));
}

// The last valid millisecond is included: with an expiry of 5000, a clock at 5000 passes and one
// at 5001 is refused.
Status refuse_expired(const SqlApplyPlan& plan) {
  const auto now = unix_time_millis();
  if (now > 0 && now > plan.expires_at_unix_ms) {
    return runner_message("SQL apply approval expired; prepare and review a new plan");
  }
  return ok();
}

// Reads the clock once, so the update and completion times of a finished record are equal. The
// caller still has to write the record.
SqlApplyJobStatus completed(SqlApplyJobStatus record, std::string message) {
  const auto now = unix_time_millis();
  record.phase = SqlApplyJobPhase::completed;
  record.cancel_requested = false;
  record.child_pid.reset();
  record.updated_at_unix_ms = now;
  record.completed_at_unix_ms = now;
  record.message = std::move(message);
  return record;
}

}  // namespace

// Checks the bound copy, builds the command line and feeds the script through supervise. The
// copy's identity is tested on the duplicated descriptor, then on its path, and once more by the
// child hook, which narrows the time in which the file could change unnoticed.
Result<bool> run_sqlcmd_script(const BoundSqlcmdExecutable& sqlcmd, const std::string& server,
                               const std::string& database, const SqlApplyAuth& auth, bool trust_server_certificate,
                               const PreparedSqlApplyScript& script, const fs::path& status_path,
                               SqlApplyJobStatus& record) {
  // A number of at least three stays clear of the standard streams, which the request redirects
  // for the child.
  auto fd = TRY(process::duplicate_cloexec_fd_at_least_three(sqlcmd.fd.get()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  if (UnixFileStabilityIdentity::from(st) != sqlcmd.identity) {
    return runner_message("SQL apply executable snapshot identity changed before spawn");
  }
  TRY(verify_macos_sqlcmd_snapshot_path(sqlcmd.snapshot_path, sqlcmd.identity));
  // The path is handed on as a C string, where an embedded NUL would cut it short and a different
  // path would be checked.
  if (sqlcmd.snapshot_path.find('\0') != std::string::npos) {
    return runner_message("SQL apply executable snapshot path is invalid");
  }
  // The child runs the verified inode through its descriptor; the path is what it shows as argv[0].
  const int child_fd = fd.get();
  auto request = process::credential_free_std_command(fmt::format("/proc/self/fd/{}", child_fd));
  // `-b` makes sqlcmd exit with an error code when a statement fails; the exit code test below
  // depends on it, since the output is discarded.
  request.argv = {sqlcmd.snapshot_path, "-S", server, "-d", database, "-b", "-I", "-N"};
  if (trust_server_certificate) request.argv.push_back("-C");
  // An inherited password is removed first, so integrated authentication runs without one and SQL
  // authentication gets exactly one entry. The password travels in the environment because command
  // lines show up in process listings.
  request.env = environment_without(std::move(request.env), "SQLCMDPASSWORD");
  if (auth.integrated) {
    request.argv.push_back("-E");
  } else {
    if (!auth.user) {
      return runner_message(
          "SQL apply requires either trusted connection auth or SQL user/password auth from database-config.xml or "
          "runtime overrides");
    }
    // Trimming only decides whether the password is blank; the untrimmed value is what sqlcmd
    // receives.
    if (!auth.password || text::trim(*auth.password).empty()) {
      return runner_message("SQL apply requires a SQL password when SQL user authentication is selected");
    }
    request.argv.insert(request.argv.end(), {"-U", *auth.user});
    request.env.push_back("SQLCMDPASSWORD=" + *auth.password);
  }
  request.in = platform::Stdio::pipe();
  // With both outputs sent to null there is no output pipe that could fill up and stall the child.
  request.out = platform::Stdio::null();
  request.err = platform::Stdio::null();
  // The descriptor keeps its number in the child because the program path and the hook both refer
  // to it by that number.
  request.keep.push_back({child_fd, child_fd});
  const UnixFileStabilityIdentity identity = sqlcmd.identity;
  // A bare pointer into `sqlcmd`, which outlives the spawn inside supervise. Capturing plain
  // values lets the hook do its work without allocating memory, which matters in a child forked
  // from a threaded process.
  const char* path = sqlcmd.snapshot_path.c_str();
  // Returns 0 to go on or an errno value to stop. Close-on-exec is cleared last, after the
  // identity checks have passed.
  request.child_hooks.push_back([child_fd, identity, path]() -> int {
    if (int e = verify_child_descriptor_identity(child_fd, identity)) return e;
    if (::lseek(child_fd, 0, SEEK_SET) != 0) return errno;
    if (int e = verify_child_macos_sqlcmd_path(path, identity)) return e;
    return clear_child_descriptor_cloexec(child_fd);
  });
  auto outcome = TRY(supervise(request, script.content, status_path, record, "sqlcmd stdin was unavailable",
                               "sqlcmd input writer failed"));
  if (outcome.cancelled) return false;
  if (outcome.exit_code != 0) {
    return VelmoraError::CommandFailed{sqlcmd.source_canonical_path, outcome.exit_code,
                                       fmt::format("sqlcmd failed while applying {}", script.file_name)};
  }
  // Catches a child that exits with 0 without taking all its input: the writer then ends with an
  // error and the script does not count as applied.
  TRY(outcome.writer);
  return true;
}

// Does its checks first, then consumes the approval, then runs one sqlcmd process per script. Code
// below the consumption does not give the approval back, so a run that fails there needs a new
// plan.
Result<SqlApplyJobStatus> run_sql_server_apply_job_with_executor_snapshot_hook_and_inspector(
    const SqlApplyJobRequest& request, const fs::path& status_path, const SqlApplyServices& services) {
  auto opened = TRY(open_validated_plan(request));
  const auto& plan = opened.plan.plan;
  TRY(refuse_expired(plan));
  auto selection = TRY(resolve_sql_apply_selection(request.project_root, request.application_name, request.env,
                                                   request.sql_user, request.sql_password, request.trusted_connection,
                                                   request.allow_remote_target, services.inspector));
  TRY(validate_plan_selection(plan, opened.plan.local_target_identity, selection, request.bundle));
  auto executor = TRY(resolve_verified_sqlcmd_executable(request.sqlcmd_path));
  // The record includes device and inode besides the hash, so a file with identical bytes put in
  // the place of the approved one is refused too.
  if (executor.plan_record() != plan.executor) return runner_message("SQL apply executable changed after approval");
  // The script texts are in memory before the approval is consumed; what is sent later no longer
  // depends on the files in the plan directory.
  auto scripts = TRY(read_verified_snapshot_scripts(opened.directory, opened.plan));

  // From here on `cleanup` owns the plan directory, on early returns as well, and
  // `opened.directory` must not be used again.
  PendingPlanCleanup cleanup(std::move(opened.directory));
  const auto& directory = cleanup.directory();
  auto sqlcmd = TRY(create_bound_sqlcmd_snapshot(directory, std::move(executor)));
  // A known local target is trusted by its bound identity; otherwise the server certificate is
  // verified. `trust` below follows the same test, so `-C` is passed only in the first case.
  const tls::SqlServerTlsMode mode = selection.local_target_identity
                                         ? tls::SqlServerTlsMode{tls::TrustBoundLocalTarget{*selection.local_target_identity}}
                                         : tls::SqlServerTlsMode{tls::VerifyCertificate{}};
  auto revalidate = [&](std::string_view moment) {
    return tls::revalidate_bound_local_sql_server_target(mode, selection.target.port, selection.target.database,
                                                         tls::SqlServerTlsPurpose::SqlApply, moment, services.inspector);
  };
  TRY(revalidate("immediately before approval consumption"));
  // This step decides between two runs of the same approval, since the check for a live job in
  // apply_sql_bundle takes no lock.
  if (auto consumed = consume_pending_plan(directory); !consumed) {
    // Another run consumed it first: its plan directory is its own.
    cleanup.disarm();
    return std::unexpected(std::move(consumed.error()));
  }
  // sqlcmd takes the port after a comma: host `localhost` and port 1433 give `localhost,1433`.
  const std::string server = fmt::format("{},{}", selection.target.host, selection.target.port);
  auto record = first_record(selection.project_root, request.bundle, selection.application_name,
                             selection.environment, scripts.size(), "SQL apply started");
  TRY(write_job_record(status_path, record));
  const bool trust = selection.local_target_identity.has_value();
  // Scripts run in order and the first failure ends the loop. Nothing here undoes the scripts that
  // already ran, and session settings do not carry over, because each script has its own process.
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    if (TRY(state_cancel_requested(status_path))) return finish_cancelled(status_path, std::move(record));
    record.phase = SqlApplyJobPhase::running;
    record.current_script = scripts[i].file_name;
    // Counts from one, so the last of three scripts shows 3, equal to total_scripts.
    record.current_index = i + 1;
    record.child_pid.reset();
    record.updated_at_unix_ms = unix_time_millis();
    record.message = "Running " + scripts[i].file_name;
    TRY(write_job_record(status_path, record));
    // A request that arrived since the check above was carried into the record: no script starts.
    if (record.cancel_requested) return finish_cancelled(status_path, std::move(record));
    TRY(revalidate("immediately before SQL execution"));
    // The result is kept unopened until the target has been checked again, so a changed target is
    // reported ahead of the script's own error.
    auto ran = run_sqlcmd_script(sqlcmd, server, selection.target.database, selection.auth, trust, scripts[i],
                                 status_path, record);
    TRY(revalidate("immediately after SQL execution"));
    if (!TRY(std::move(ran))) return finish_cancelled(status_path, std::move(record));
  }
  record = completed(std::move(record), "SQL apply completed");
  TRY(write_job_record(status_path, record));
  return record;
}

Result<std::string> combine_h2_script_bundle(const std::vector<PreparedSqlApplyScript>& scripts) {
  std::size_t total = 0;
  for (const auto& script : scripts) {
    // Refuses a size whose sum with `total` and the extra byte would not fit. If the maximum were
    // 100 and `total` 90, a script of 10 bytes would be refused (101), while one of 9 would just
    // fit.
    if (script.content.size() >= std::numeric_limits<std::size_t>::max() - total) {
      return runner_message("H2 SQL bundle is too large");
    }
    // Counts a newline for each script whether or not it is needed, so this is an upper bound: "a"
    // and "b\n" reserve 5 bytes and produce 4.
    total += script.content.size() + 1;
  }
  std::string combined;
  combined.reserve(total);
  for (const auto& script : scripts) {
    combined += script.content;
    // The test for an empty script comes first because back() must not be called on an empty
    // string; such a script adds a lone newline.
    if (script.content.empty() || script.content.back() != '\n') combined.push_back('\n');
  }
  return combined;
}

// Sends the whole bundle to a single RunScript process. Java is started by its path and the JAR is
// read through its descriptor, so both are checked before the spawn and again in the hook.
Result<bool> run_h2_script_bundle(const BoundH2JavaExecutable& java, const BoundH2JarSnapshot& jar,
                                  const database_restore::SupportedH2Database& database,
                                  const std::vector<PreparedSqlApplyScript>& scripts, const fs::path& status_path,
                                  SqlApplyJobStatus& record) {
  auto java_fd = TRY(process::duplicate_cloexec_fd_at_least_three(java.fd.get()));
  auto jar_fd = TRY(process::duplicate_cloexec_fd_at_least_three(jar.fd.get()));
  struct stat java_st {};
  struct stat jar_st {};
  if (::fstat(java_fd.get(), &java_st) != 0 || ::fstat(jar_fd.get(), &jar_st) != 0) return IoError::last();
  if (UnixFileStabilityIdentity::from(java_st) != java.identity ||
      UnixFileStabilityIdentity::from(jar_st) != jar.identity) {
    return runner_message("H2 runtime snapshot identity changed before spawn");
  }
  if (java.canonical_path.find('\0') != std::string::npos) return runner_message("H2 Java path contains invalid bytes");
  if (jar.snapshot_path.find('\0') != std::string::npos) return runner_message("H2 JAR path contains invalid bytes");
  const std::string url = TRY(database::h2_bundle::h2_file_jdbc_url(database, false));
  // Has to stay alive until supervise returns, because the writer thread reads from it through a
  // view.
  const std::string combined = TRY(combine_h2_script_bundle(scripts));
  const int java_child_fd = java_fd.get();
  const int jar_child_fd = jar_fd.get();
  auto request = process::credential_free_std_command(java.canonical_path);
  // Java reads the class path through the held descriptor: the verified copy, whatever the name
  // points to by then.
  request.argv.insert(request.argv.end(), {"-cp", fmt::format("/proc/self/fd/{}", jar_child_fd),
                                           "org.h2.tools.RunScript", "-url", url, "-user", database.user, "-password",
                                           "", "-script", "/dev/stdin"});
  request.in = platform::Stdio::pipe();
  request.out = platform::Stdio::null();
  request.err = platform::Stdio::null();
  // Only the JAR descriptor is kept for the program itself; the one for Java serves the identity
  // check in the hook.
  request.keep.push_back({jar_child_fd, jar_child_fd});
  const UnixFileStabilityIdentity java_identity = java.identity;
  const UnixFileStabilityIdentity jar_identity = jar.identity;
  const char* java_path = java.canonical_path.c_str();
  const char* jar_path = jar.snapshot_path.c_str();
  // Matching descriptor and path against one identity ties the name Java is started by to the file
  // that was verified. The JAR copy must also have no write bits, a demand not made of the
  // installed Java binary.
  request.child_hooks.push_back([=]() -> int {
    if (int e = verify_child_descriptor_identity(java_child_fd, java_identity)) return e;
    if (int e = verify_child_bound_regular_path(java_path, java_identity, false)) return e;
    if (int e = verify_child_descriptor_identity(jar_child_fd, jar_identity)) return e;
    if (int e = verify_child_bound_regular_path(jar_path, jar_identity, true)) return e;
    return clear_child_descriptor_cloexec(jar_child_fd);
  });
  auto outcome = TRY(supervise(request, combined, status_path, record, "H2 RunScript stdin was unavailable",
                               "H2 input writer failed"));
  if (outcome.cancelled) return false;
  // The scripts were joined into one input, so the error can name only the bundle and not the
  // script that failed.
  if (outcome.exit_code != 0) {
    return VelmoraError::CommandFailed{"org.h2.tools.RunScript", outcome.exit_code,
                                       "H2 RunScript failed while applying the approved bundle"};
  }
  TRY(outcome.writer);
  return true;
}

// Follows the order of the SQL Server runner, but also requires the project's server to be stopped
// and runs all scripts in one session, so progress is not reported per script.
Result<SqlApplyJobStatus> run_h2_apply_job_with_runtime_snapshot_hook(const SqlApplyJobRequest& request,
                                                                      const fs::path& status_path,
                                                                      const SqlApplyServices& services) {
  auto opened = TRY(open_validated_plan(request));
  const auto& plan = opened.plan.plan;
  // Tested here as well as in apply_sql_bundle because this function can be called directly, and
  // it comes before `plan.h2` is read.
  if (plan.version != kH2PlanVersion) return runner_message("SQL apply approval is not an H2 plan");
  TRY(refuse_expired(plan));
  auto selection = TRY(resolve_h2_sql_apply_selection(request.project_root, request.application_name, request.env,
                                                      request.java_path, request.h2_jar_path, services.server_guard));
  TRY(validate_h2_plan_selection(plan, selection, request.bundle));
  auto scripts = TRY(read_verified_snapshot_scripts(opened.directory, opened.plan));
  TRY(validate_bundle_scripts(request.bundle, scripts));
  // These bytes are compared with the approved size and hash when create_bound_h2_jar_snapshot
  // copies them.
  const std::string jar_bytes =
      TRY(database::h2_bundle::read_h2_runtime_file(selection.runtime.h2_jar, false, "project H2 JAR"));

  PendingPlanCleanup cleanup(std::move(opened.directory));
  const auto& directory = cleanup.directory();
  auto java = TRY(open_bound_h2_java(plan.h2->java));
  auto jar = TRY(create_bound_h2_jar_snapshot(directory, plan.h2->jar, jar_bytes));
  // Runs before the approval is consumed and again just before the spawn, since the server could
  // start or the files change in between.
  auto checks = [&](std::string_view stage) -> Status {
    TRY(services.server_guard.ensure_stopped(selection.project_root, selection.application_name));
    TRY(database_restore::revalidate_supported_h2_database(selection.database, stage));
    return database::h2_bundle::revalidate_h2_runtime(selection.runtime);
  };
  TRY(checks("immediately before H2 approval consumption"));
  if (auto consumed = consume_pending_plan(directory); !consumed) {
    cleanup.disarm();
    return std::unexpected(std::move(consumed.error()));
  }
  auto record = first_record(selection.project_root, request.bundle, selection.application_name, selection.environment,
                             scripts.size(),
                             fmt::format("Running {} approved H2 scripts in one session", scripts.size()));
  TRY(write_job_record(status_path, record));
  if (record.cancel_requested) return finish_cancelled(status_path, std::move(record));
  TRY(checks("immediately before H2 SQL execution"));
  // The result is held back so that the database and runtime checks run even after a failed or
  // cancelled session; their errors are then returned ahead of the session's own.
  auto ran = run_h2_script_bundle(java, jar, selection.database, scripts, status_path, record);
  auto after_write =
      database_restore::revalidate_supported_h2_database_after_write(selection.database, "after H2 SQL execution");
  auto runtime = database::h2_bundle::revalidate_h2_runtime(selection.runtime);
  TRY(std::move(after_write));
  TRY(std::move(runtime));
  if (!TRY(std::move(ran))) return finish_cancelled(status_path, std::move(record));
  // Set only now, as a single session does not tell which script is running. An empty bundle
  // leaves it unset.
  record.current_script = scripts.empty() ? std::nullopt : std::optional<std::string>(scripts.back().file_name);
  record.current_index = record.total_scripts;
  record = completed(std::move(record), "H2 SQL apply completed");
  TRY(write_job_record(status_path, record));
  return record;
}

// Returns the record of a live job as it is, or runs the approval and, on failure, stores a failed
// record. Errors met before `run` is called go straight to the caller without touching the state
// file.
Result<SqlApplyJobStatus> apply_sql_bundle(const SqlApplyJobRequest& request, const SqlApplyServices& services) {
  // Taken before other work so that a record written by a competing run has a later or equal time.
  // With a start at 10000, another process's record updated at 10250 is kept, while a finished one
  // from 9000 is replaced by the failure.
  const auto begun = unix_time_millis();
  TRY(prune_stale_sql_apply_plans(request.state_dir));
  const SqlApplyJobLookup lookup{request.project_root, request.state_dir, request.bundle};
  const fs::path status_path = TRY(state_file_path(lookup));
  auto stored = TRY(read_state_file(status_path));
  // An active record whose process is gone does not block a new run.
  if (stored && stored->is_active() && job_process_alive(*stored)) return *stored;

  auto run = [&]() -> Result<SqlApplyJobStatus> {
    TRY(require_pending_approval(request, stored));
    auto opened = TRY(open_validated_plan(request));
    // Copied out because the next line resets the plan it comes from.
    const auto version = opened.plan.plan.version;
    opened = {};  // the runner opens the plan again
    if (version == kSqlServerPlanVersion) {
      return run_sql_server_apply_job_with_executor_snapshot_hook_and_inspector(request, status_path, services);
    }
    if (version == kH2PlanVersion) return run_h2_apply_job_with_runtime_snapshot_hook(request, status_path, services);
    return runner_message("SQL apply approval manifest uses an unsupported version");
  };
  auto result = run();
  if (result) return result;

  // Held until return, so the comparison below and the write that follows it see the same stored
  // record with respect to other holders of the lock.
  auto lock = TRY(StateFileLock::acquire(status_path));
  auto current = TRY(read_state_file(status_path));
  // The job of another run that is still live, or that wrote its record while this run went on (the
  // winner of a double start, which may have completed before the loser fails), keeps its record:
  // the loser's refusal is on its own output.
  if (current && current->process_pid != static_cast<std::uint32_t>(::getpid()) &&
      ((current->is_active() && job_process_alive(*current)) || current->updated_at_unix_ms >= begun)) {
    return result;
  }
  // Starting from the stored record keeps what is not set below, such as the script that was
  // running when the job failed.
  SqlApplyJobStatus failed = current ? *current : empty_status(request.project_root, request.bundle, SqlApplyJobPhase::failed);
  const auto now = unix_time_millis();
  failed.phase = SqlApplyJobPhase::failed;
  failed.completed_at_unix_ms = now;
  failed.updated_at_unix_ms = now;
  failed.process_pid = static_cast<std::uint32_t>(::getpid());
  failed.child_pid.reset();
  failed.cancel_requested = false;
  // The state file gets this fixed text; the actual error goes back to the caller in `result`.
  failed.message = "SQL apply failed; inspect local diagnostics";
  TRY(write_state_file(status_path, failed));
  return result;
}

Result<SqlApplyJobStatus> apply_sql_bundle(const SqlApplyJobRequest& request) {
  return apply_sql_bundle(request, SqlApplyServices::production());
}

}  // namespace velmora::sql_apply
