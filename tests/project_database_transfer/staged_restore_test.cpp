/*
 * Runs the staged restore against a fake Docker engine and checks what each outcome leaves behind.
 * The backup is restored under a staging name, marked, checked and swapped in by renaming, while
 * the old database waits under a rollback name until the new one is verified. `RestoreWorld` sets
 * up a fresh container, database and backup, so each case starts from the same state. The tests go
 * through success, refusals before staging, failures after staging, and cleanup problems that only
 * produce warnings.
 */
#include "project_database_transfer/implementation/staged_restore.hpp"

#include <string>

#include "digest/sha256.hpp"
#include "text/text.hpp"
#include "project_database_transfer/transfer_test_support.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project_database_transfer::implementation {
namespace {

namespace fs = std::filesystem;
using testing::FakeDockerEngine;

const std::string old_guid = "6f1d2c3b-0000-4000-8000-0000000000aa";

// A container on 14331 holding the project's database `Pc_db`, and a backup of new content.
struct RestoreWorld {
  // Members are initialized in the order they are declared: `container` needs `docker`, and
  // `backup` needs `dir`.
  testing::TempDir dir;
  FakeDockerEngine docker;
  testing::FakeContainer& container = docker.add_container("local", 14331, "127.0.0.1");
  // The extension is in capitals, so every successful restore also shows that its case is ignored.
  fs::path backup = dir / "restore.BAK";
  std::vector<RestoreProgressEvent> events;
  bool server_running = false;

  explicit RestoreWorld(std::string content = "FAKEBAK|new rows") {
    container.databases.push_back({"Pc_db", old_guid, {}, "old rows", true});
    testing::write_file(backup, content);
  }
  LocalSqlServerRestoreRequest request() const {
    // The digest is taken from the file as it is now. A test that rewrites the backup after
    // calling this must set a new digest, or the restore stops at the digest.
    return {backup, "Pc_db", container.id, old_guid, digest::sha256_hex(testing::read_file(backup)), 14331};
  }
  Result<LocalSqlServerRestoreResult> restore(std::optional<LocalSqlServerRestoreRequest> custom = std::nullopt) {
    // The argument of `value_or` is evaluated even when a custom request is given, so `backup`
    // must be readable in either case.
    return restore_local_sql_server_database_from_file_with_progress(
        docker, custom.value_or(request()),
        [this]() -> Status {
          // Stands in for the check that the project's server is stopped; a test switches it
          // through `server_running`.
          if (server_running) return VelmoraError::message("the selected server is running");
          return ok();
        },
        [this](const RestoreProgressEvent& event) { events.push_back(event); });
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& db : container.databases) names.push_back(db.name);
    return names;
  }
  // The lookup is dereferenced unchecked, so a database named `Pc_db` must exist when this is
  // called.
  const testing::FakeDatabase& target() { return *container.database("Pc_db"); }
};

TEST(LocalStagedRestore, SwapsTheStagedCopyInAndCleansUp) {
  RestoreWorld world;
  const auto result = world.restore();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->warnings.empty());
  EXPECT_EQ(world.names(), std::vector<std::string>{"Pc_db"});
  EXPECT_EQ(world.target().content, "new rows");
  // The new identity shows that the staged database took over the name, rather than the old one
  // being overwritten.
  EXPECT_NE(world.target().guid, old_guid);
  // The mark that proved ownership during the restore must be gone, and so must the copy of the
  // backup inside the container.
  EXPECT_TRUE(world.target().properties.empty());
  EXPECT_TRUE(world.container.files.empty());
  std::vector<std::pair<std::string, unsigned>> seen;
  for (const auto& event : world.events) seen.emplace_back(std::string(event.phase), event.percent);
  // The percentages only rise, while a phase may return: `validating` comes before the copy and
  // again after it. The list ends at 98.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, unsigned>>{{"validating", 6},
                                                                  {"copying", 10},
                                                                  {"copying", 30},
                                                                  {"validating", 32},
                                                                  {"restoring", 40},
                                                                  {"restoring", 43},
                                                                  {"restoring", 57},
                                                                  {"restoring", 75},
                                                                  {"verifying", 78},
                                                                  {"committing", 90},
                                                                  {"verifying", 95},
                                                                  {"finalizing", 98}}));
}

TEST(LocalStagedRestore, RefusesBeforeTouchingTheServer) {
  // Each case changes one thing in a valid world or request, so only the intended check can refuse
  // it. A digest in capitals is well formed but compared exactly, so it reads as a changed source,
  // whereas `abc` fails on its form.
  const struct {
    std::string what;
    std::function<void(RestoreWorld&, LocalSqlServerRestoreRequest&)> arrange;
    std::string expected;
  } cases[] = {
      {"upper-case digest", [](RestoreWorld&, LocalSqlServerRestoreRequest& r) { r.source_sha256 = text::ascii_upper(r.source_sha256); },
       "SQL Server restore source changed after confirmation"},
      {"digest form", [](RestoreWorld&, LocalSqlServerRestoreRequest& r) { r.source_sha256 = "abc"; },
       "SQL Server restore source identity is invalid"},
      {"extension", [](RestoreWorld& w, LocalSqlServerRestoreRequest& r) {
         // The copy has the same bytes and thus the right digest, which leaves the extension as
         // the only reason to refuse.
         r.source_path = w.dir / "restore.bak.gz";
         fs::copy_file(w.backup, r.source_path);
       }, "SQL Server restore source must be a .bak file"},
      {"symbolic link", [](RestoreWorld& w, LocalSqlServerRestoreRequest& r) {
         // The link leads to a valid backup, so following it would let the restore go on.
         r.source_path = w.dir / "link.bak";
         fs::create_symlink(w.backup, r.source_path);
       }, "SQL Server restore source must be a non-empty regular non-symlink file"},
      {"second container", [](RestoreWorld& w, LocalSqlServerRestoreRequest&) { w.docker.add_container("other", 14331); },
       "SQL Server restore requires exactly one running local container on the configured port"},
      {"leftover staging", [](RestoreWorld& w, LocalSqlServerRestoreRequest&) {
         // A name that merely starts like a staging database is enough to stop a new restore.
         w.container.databases.push_back({"VL_RestoreStage_x", "g", {}, "", true});
       }, "Docker SQL Server operation failed"},
      {"database replaced", [](RestoreWorld& w, LocalSqlServerRestoreRequest&) { w.container.databases[0].guid = "6f1d2c3b-0000-4000-8000-0000000000bb"; },
       "SQL Server restore target changed after confirmation"},
      {"two backup sets", [](RestoreWorld& w, LocalSqlServerRestoreRequest& r) {
         testing::write_file(w.backup, "FAKEBAK|TWOSETS");
         // The request was built before the file was rewritten. Without the new digest this case
         // would fail as a changed source and never reach the count of backup sets.
         r.source_sha256 = digest::sha256_hex("FAKEBAK|TWOSETS");
       }, "SQL Server restore requires exactly one backup set"},
      {"filestream", [](RestoreWorld& w, LocalSqlServerRestoreRequest& r) {
         testing::write_file(w.backup, "FAKEBAK|FILESTREAM");
         r.source_sha256 = digest::sha256_hex("FAKEBAK|FILESTREAM");
       }, "SQL Server restore file list is invalid"},
  };
  for (const auto& [what, arrange, expected] : cases) {
    RestoreWorld world;
    auto request = world.request();
    arrange(world, request);
    const auto result = world.restore(request);
    EXPECT_EQ(result ? "ok" : result.error().text(), expected) << what;
    EXPECT_EQ(world.target().content, "old rows") << what;
    // Only the leftover case starts with two databases; a refusal adds none and removes none.
    EXPECT_EQ(world.names().size(), what == "leftover staging" ? 2u : 1u) << what;
    EXPECT_TRUE(world.container.files.empty()) << what;
    // Reading the backup's header or file list is allowed before a refusal, but no batch may begin
    // the actual restore.
    for (const auto& batch : world.docker.batches) EXPECT_EQ(batch.find("RESTORE DATABASE"), std::string::npos) << what;
  }
}

TEST(LocalStagedRestore, FailuresAfterStagingReverseOrPreserve) {
  // The fake fails a command whose text contains one of the `fail_when` entries, so a marker
  // selects the batch that would print it. `VL_LOCAL_RESTORE_VERIFIED` does not occur inside
  // `VL_LOCAL_RESTORE_STAGE_VERIFIED`, so the check of the staged copy and the one after the swap
  // can fail separately. The server guard is true from the start in its case, yet a staging
  // database is left, so it takes effect only after staging.
  const struct {
    std::string what;
    std::function<void(RestoreWorld&)> arrange;
    std::string expected;
    std::vector<std::string> databases;  // names left; the first is always the old database
  } cases[] = {
      {"restore fails", [](RestoreWorld& w) { w.docker.fail_when = {"RESTORE DATABASE"}; },
       "SQL Server staging restore failed; any partial staging database was preserved for manual recovery", {"Pc_db"}},
      {"stamp fails", [](RestoreWorld& w) { w.docker.fail_when = {"VL_LOCAL_RESTORE_STAMPED"}; },
       "SQL Server staging ownership could not be verified; the staging database was preserved for manual recovery",
       {"Pc_db", "VL_RestoreStage_"}},
      {"staging check fails", [](RestoreWorld& w) { w.docker.fail_when = {"VL_LOCAL_RESTORE_STAGE_VERIFIED"}; },
       "Docker SQL Server operation failed", {"Pc_db"}},
      {"server started", [](RestoreWorld& w) { w.server_running = true; },
       "SQL Server restore failed and rollback was blocked because the selected server is running; owned databases "
       "were preserved for manual recovery",
       {"Pc_db", "VL_RestoreStage_"}},
      {"commit stops after the first rename", [](RestoreWorld& w) { w.docker.commit_stops_after_first_rename = true; },
       "Docker SQL Server operation failed", {"Pc_db"}},
      {"verification fails after the swap", [](RestoreWorld& w) { w.docker.fail_when = {"VL_LOCAL_RESTORE_VERIFIED"}; },
       "Docker SQL Server operation failed", {"Pc_db"}},
      {"reverse fails", [](RestoreWorld& w) { w.docker.fail_when = {"VL_LOCAL_RESTORE_VERIFIED", "VL_LOCAL_RESTORE_REVERSED"}; },
       "SQL Server restore failed with ambiguous database state; owned staging and rollback databases were preserved "
       "for manual recovery",
       {"Pc_db", "VL_RestoreRollback_"}},
      {"artifact removal fails too", [](RestoreWorld& w) {
         // Two failures in one run: the staging check stops the restore, then the copied backup
         // cannot be deleted. The caller gets the second message, because a file still needs
         // attention, while the staging database is dropped as usual.
         w.docker.fail_when = {"VL_LOCAL_RESTORE_STAGE_VERIFIED", "/bin/rm -f /var/opt/mssql/data/vl-local-restore-"};
       }, "SQL Server restore failed and owned backup artifact cleanup remains pending", {"Pc_db"}},
  };
  for (const auto& [what, arrange, expected, databases] : cases) {
    RestoreWorld world;
    arrange(world);
    const auto result = world.restore();
    EXPECT_EQ(result ? "ok" : result.error().text(), expected) << what;
    auto names = world.names();
    // Sorting puts `Pc_db` before the `VL_` names whatever order the renames left. Only prefixes
    // are compared, since the rest of a generated name differs from run to run.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), databases.size()) << what;
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(names[i].starts_with(databases[i])) << what << ": " << names[i];
    // When the reversal fails the swap stays in place: `Pc_db` is the staged copy and the old
    // database sits under the rollback name, so the checks below do not apply.
    if (what != "reverse fails") {
      // The configured name holds the old database again, without any mark.
      EXPECT_EQ(world.target().guid, old_guid) << what;
      EXPECT_TRUE(world.target().properties.empty()) << what;
    }
  }
}

TEST(LocalStagedRestore, CleanupFailuresAfterSuccessAreWarnings) {
  const struct {
    std::string fail_on, warning;
    bool target_marked;
  } cases[] = {
      {"VL_LOCAL_RESTORE_ROLLBACK_DROPPED", "SQL Server restore completed; owned rollback cleanup remains pending", true},
      {"VL_LOCAL_RESTORE_PROPERTY_REMOVED", "SQL Server restore completed; target ownership stamp cleanup remains pending", true},
      {"/bin/rm -f /var/opt/mssql/data/vl-local-restore-", "SQL Server restore completed; owned backup artifact cleanup remains pending", false},
  };
  // Once the new database is verified, a failed cleanup no longer fails the restore. Exactly one
  // warning is expected, even where one failure holds up the next step: if the rollback database
  // cannot be dropped, the target keeps its mark and no second warning is added.
  for (const auto& [fail_on, warning, marked] : cases) {
    RestoreWorld world;
    world.docker.fail_when = {fail_on};
    const auto result = world.restore();
    ASSERT_TRUE(result) << fail_on << ": " << result.error().text();
    EXPECT_EQ(result->warnings, std::vector<std::string>{warning}) << fail_on;
    EXPECT_EQ(world.target().content, "new rows") << fail_on;
    EXPECT_EQ(world.target().properties.contains("VelmoraRestoreToken"), marked) << fail_on;
  }
  // A later inspection refuses a target that still carries a mark.
  RestoreWorld world;
  world.docker.fail_when = {"VL_LOCAL_RESTORE_PROPERTY_REMOVED"};
  ASSERT_TRUE(world.restore());
  // The injected failure is lifted so that the refusal below comes from the mark left on the
  // target.
  world.docker.fail_when.clear();
  world.docker.batches.clear();
  EXPECT_EQ(inspect_local_sql_server_restore_target_internal(world.docker, 14331, "Pc_db").error().text(),
            "Docker SQL Server operation failed");
}

TEST(LocalStagedRestore, InspectionAndStableHashing) {
  RestoreWorld world;
  const auto target = inspect_local_sql_server_restore_target_internal(world.docker, 14331, "Pc_db");
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(*target, (LocalSqlServerRestoreTarget{world.container.id, 14331, old_guid}));
  // No container is published on 1433, and none is refused with the same text as two.
  EXPECT_EQ(inspect_local_sql_server_restore_target_internal(world.docker, 1433, "Pc_db").error().text(),
            "SQL Server restore requires exactly one running local container on the configured port");

  // The keyword `struct` is needed because a function named `stat` hides the type.
  struct stat reference{};
  ASSERT_EQ(::lstat(world.backup.c_str(), &reference), 0);
  EXPECT_EQ(*sha256_regular_file_stable(world.backup, reference), digest::sha256_hex("FAKEBAK|new rows"));
  // Both texts are 16 bytes long, so the size stays the same and a comparison of sizes alone would
  // miss the change.
  testing::write_file(world.backup, "FAKEBAK|changed!");
  EXPECT_EQ(sha256_regular_file_stable(world.backup, reference).error().text(),
            "SQL Server restore source changed during inspection");
}

}  // namespace
}  // namespace velmora::project_database_transfer::implementation
