/*
 * Follows the status record of an apply job through its life: missing, running, asked to cancel,
 * and ended or stale. The record is one private JSON file per project root and bundle. The job
 * rewrites it, while status and cancel calls read it and sometimes write it back, so a typical
 * test stores a record, makes a call and compares the returned status with the file. Process id
 * and start time together decide whether a job still lives.
 */
#include "sql_apply/job_status.hpp"
#include "support/outcome_text.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sql_apply/private_state.hpp"
#include "support/temp_dir.hpp"

namespace velmora::sql_apply {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

using testing::outcome_text;

// Builds a project folder and a lookup for it. The order of the members matters: project uses tmp,
// and lookup uses both.
struct JobFixture {
  TempDir tmp;
  fs::path project = tmp / "Policy";
  SqlApplyJobLookup lookup{project, tmp / "state", SqlApplyBundle::mini};
  JobFixture() { fs::create_directories(project); }
  fs::path path() const { return *state_file_path(lookup); }

  SqlApplyJobStatus running(std::optional<std::uint32_t> pid, std::uint64_t started) const {
    auto record = empty_status(project, SqlApplyBundle::mini, SqlApplyJobPhase::running);
    record.process_pid = pid;
    record.started_at_unix_ms = started;
    record.total_scripts = 3;
    // A child id is set so that the tests can see it cleared from stale and cancelled records.
    record.child_pid = 99;
    return record;
  }
};

TEST(SqlApplyJobStatus, NotFoundWritesNothing) {
  JobFixture f;
  auto status = sql_apply_status(f.lookup);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->phase, SqlApplyJobPhase::not_found);
  EXPECT_EQ(status->project_root, f.project.string());
  EXPECT_GT(status->updated_at_unix_ms, 0u);
  EXPECT_EQ(status->total_scripts, 0u);
  EXPECT_FALSE(status->process_pid || status->message || status->started_at_unix_ms);
  // Asking creates the folder for the bundle but no record in it, and cancelling doesn't add one
  // either.
  EXPECT_TRUE(fs::is_directory(f.tmp / "state/jobs/mini"));
  EXPECT_FALSE(fs::exists(f.path()));
  EXPECT_EQ(cancel_sql_apply(f.lookup)->phase, SqlApplyJobPhase::not_found);
  EXPECT_FALSE(fs::exists(f.path()));
}

// Dead jobs become stale (and stay so); a live one is left as it is.
TEST(SqlApplyJobStatus, StaleUnlessTheJobProcessLives) {
  JobFixture f;
  const auto now = unix_time_millis();
  struct Case {
    std::string what;
    std::optional<std::uint32_t> pid;
    std::uint64_t started;
    bool alive;
  };
  // A child that has ended and been waited for gives a process id that was real and is now free.
  // _exit keeps the child from running the test program's exit handlers.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  for (const auto& c : std::vector<Case>{{"no pid", std::nullopt, now, false},
                                         {"pid 0", 0u, now, false},
                                         {"ended process", static_cast<std::uint32_t>(gone), now, false},
                                         // This process started long after the record says its job did.
                                         {"reused pid", static_cast<std::uint32_t>(::getpid()), 1000, false},
                                         {"live job", static_cast<std::uint32_t>(::getpid()), now, true}}) {
    const auto record = f.running(c.pid, c.started);
    ASSERT_TRUE(write_state_file(f.path(), record));
    auto status = sql_apply_status(f.lookup);
    ASSERT_TRUE(status) << status.error().text();
    auto stored = *read_state_file(f.path());
    if (c.alive) {
      // The whole record is compared, update time included, so asking about a live job changes
      // nothing.
      EXPECT_EQ(*status, record) << c.what;
      EXPECT_EQ(*stored, record) << c.what;
    } else {
      EXPECT_EQ(status->phase, SqlApplyJobPhase::stale) << c.what;
      EXPECT_EQ(status->message, "SQL apply process is no longer running");
      EXPECT_FALSE(status->child_pid || status->cancel_requested);
      EXPECT_TRUE(status->completed_at_unix_ms);
      EXPECT_EQ(*stored, *status) << c.what;
    }
  }
}

TEST(SqlApplyJobStatus, CancelFlagsActiveRecordsOnly) {
  JobFixture f;
  // This test's own id and the current time make the record a live job, so it is not taken for
  // stale.
  auto record = f.running(static_cast<std::uint32_t>(::getpid()), unix_time_millis());
  ASSERT_TRUE(write_state_file(f.path(), record));
  auto first = cancel_sql_apply(f.lookup);
  auto second = cancel_sql_apply(f.lookup);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->phase, SqlApplyJobPhase::cancel_requested);
  EXPECT_TRUE(second->cancel_requested);
  EXPECT_EQ(second->message, "Cancel requested");
  EXPECT_GE(second->updated_at_unix_ms, first->updated_at_unix_ms);
  EXPECT_TRUE(*state_cancel_requested(f.path()));

  // The job's own rewrite carries the request over instead of dropping it; its final record does not.
  auto next = record;
  next.current_index = 2;
  ASSERT_TRUE(write_job_record(f.path(), next));
  EXPECT_EQ(next.phase, SqlApplyJobPhase::cancel_requested);
  EXPECT_TRUE((*read_state_file(f.path()))->cancel_requested);
  // An earlier job's request, left behind when it died, is not this job's.
  auto newer = record;
  // The start time tells jobs apart; one millisecond more makes this a new job, and the request in
  // the file is ignored.
  newer.started_at_unix_ms = *record.started_at_unix_ms + 1;
  ASSERT_TRUE(write_job_record(f.path(), newer));
  EXPECT_EQ(newer.phase, SqlApplyJobPhase::running);
  // The newer job's record replaced the flagged one, so the flagged one is put back before
  // finishing it.
  ASSERT_TRUE(write_state_file(f.path(), next));
  auto cancelled = finish_cancelled(f.path(), next);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->phase, SqlApplyJobPhase::cancelled);
  EXPECT_FALSE(cancelled->cancel_requested || cancelled->child_pid);
  EXPECT_EQ(cancelled->current_index, 2u);

  for (auto phase : {SqlApplyJobPhase::completed, SqlApplyJobPhase::failed, SqlApplyJobPhase::cancelled,
                     SqlApplyJobPhase::stale}) {
    auto terminal = record;
    terminal.phase = phase;
    ASSERT_TRUE(write_state_file(f.path(), terminal));
    struct stat before {};
    ::stat(f.path().c_str(), &before);
    EXPECT_EQ(*cancel_sql_apply(f.lookup), terminal);
    struct stat after {};
    ::stat(f.path().c_str(), &after);
    // The inode check counts on a rewrite putting a new file at the path; an equal number then
    // means that no write took place.
    EXPECT_EQ(before.st_ino, after.st_ino) << job_phase_name(phase);  // not rewritten
  }
}

TEST(SqlApplyJobStatus, FileChecksAndForm) {
  JobFixture f;
  const auto record = f.running(7, 1);
  ASSERT_TRUE(write_state_file(f.path(), record));
  const std::string text = testing::read_file(f.path());
  EXPECT_EQ(text.substr(0, 22), "{\n  \"project_root\": \"/");
  std::size_t at = 0;
  for (const char* key : {"project_root", "bundle", "phase", "application_name", "environment", "script_directory",
                          "current_script", "current_index", "total_scripts", "started_at_unix_ms",
                          "updated_at_unix_ms", "completed_at_unix_ms", "process_pid", "child_pid", "cancel_requested",
                          "message"}) {
    // Searching from the previous key's position makes the order count: a key that stood earlier
    // would not be found.
    const auto found = text.find("\n  \"" + std::string(key) + "\": ", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_NE(text.find("\"application_name\": null"), std::string::npos);

  // Paths that name the same root share the file; the bundles do not.
  fs::create_directory_symlink(f.project, f.tmp / "alias");
  // An alias link and a trailing dot lead to the same folder, so callers with different spellings
  // see one job.
  EXPECT_EQ(*state_file_path({f.tmp / "alias", f.lookup.state_dir, SqlApplyBundle::mini}), f.path());
  EXPECT_EQ(*state_file_path({f.project / ".", f.lookup.state_dir, SqlApplyBundle::mini}), f.path());
  EXPECT_NE(*state_file_path({f.project, f.lookup.state_dir, SqlApplyBundle::nano}), f.path());

  // An unknown key, new, is accepted, and optional fields may be missing. The next two texts fail
  // for a missing update time and an unknown phase.
  EXPECT_TRUE(parse_job_status(R"({"project_root":"/p","bundle":"mini","phase":"failed","current_index":0,)"
                               R"("total_scripts":0,"updated_at_unix_ms":1,"cancel_requested":false,"new":1})"));
  EXPECT_FALSE(parse_job_status(R"({"project_root":"/p","bundle":"mini","phase":"failed","current_index":0,)"
                                R"("total_scripts":0,"cancel_requested":false})"));
  EXPECT_FALSE(parse_job_status(R"({"project_root":"/p","bundle":"mini","phase":"paused","current_index":0,)"
                                R"("total_scripts":0,"updated_at_unix_ms":1,"cancel_requested":false})"));

  // One extra permission bit, read for the group, is enough to refuse the file, and the status
  // call passes the error on instead of reporting no job.
  fs::permissions(f.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(outcome_text(read_state_file(f.path())), "SQL apply private snapshot owner or permissions changed");
  EXPECT_EQ(outcome_text(sql_apply_status(f.lookup)), "SQL apply private snapshot owner or permissions changed");
  fs::permissions(f.path(), fs::perms::owner_read | fs::perms::owner_write);
  // A second name raises the link count to 2; removing it below restores a valid file.
  fs::create_hard_link(f.path(), f.tmp / "second");
  EXPECT_EQ(outcome_text(read_state_file(f.path())), "SQL apply private snapshot owner or permissions changed");
  fs::remove(f.tmp / "second");
  // The oversized file gets the right mode before it is moved into place, so its size, one byte
  // over kMaxStatusBytes, is what gets refused.
  write_file(f.tmp / "big", std::string(kMaxStatusBytes + 1, ' '));
  fs::permissions(f.tmp / "big", fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(f.tmp / "big", f.path());
  EXPECT_EQ(outcome_text(read_state_file(f.path())), "SQL apply private snapshot is missing, unsafe, or oversized");
  fs::remove(f.path());
  // The link's target doesn't exist, yet the answer is a refusal rather than no record; writing
  // through the link is refused as well.
  fs::create_symlink(f.tmp / "elsewhere", f.path());
  EXPECT_EQ(outcome_text(read_state_file(f.path())), "SQL apply private snapshot is missing, unsafe, or oversized");
  EXPECT_EQ(outcome_text(write_state_file(f.path(), record)), "SQL apply status path is unsafe");
}

}  // namespace
}  // namespace velmora::sql_apply
