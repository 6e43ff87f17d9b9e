/*
 * Checks how a failed transfer is undone without harming databases it did not create, and how
 * local backup files are prepared and removed. A receipt names a container, a database and a
 * token; the rollback drops the database only if the same token is stored in it. The cleanup of a
 * failed restore is built on that rule for its staging and target databases. The fake engine keeps
 * the databases in a list, so the tests judge by what is left in it as well as by the returned
 * status.
 */
#include "project_database_transfer/implementation/rollback_receipts.hpp"

#include <string>

#include "project_database_transfer/transfer_test_support.hpp"

#include "support/fake_docker_engine.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project_database_transfer::implementation {
namespace {

namespace fs = std::filesystem;
using testing::FakeDockerEngine;

using testing::status_text;

// The parentheses are needed: with braces this would be a string of two characters, code 32 and
// `T`, instead of 32 times `T`.
const std::string receipt_token(32, 'T');

TEST(RollbackReceipt, DropsOnlyAStampedDatabase) {
  FakeDockerEngine docker;
  auto& c = docker.add_container("c1", 1433);
  c.databases.push_back({"Mine", "g1", {{"VelmoraRollbackToken", receipt_token}}, "", true});
  c.databases.push_back({"Theirs", "g2", {{"VelmoraRollbackToken", std::string(32, 'X')}}, "", true});
  c.databases.push_back({"Plain", "g3", {}, "", true});
  const SqlServerContainer container{c.id, 1433};
  // All four calls succeed, also for a foreign token, no token and a database that is gone.
  // Success therefore does not mean that something was dropped, and only the list checked below
  // tells.
  for (const char* name : {"Theirs", "Plain", "Gone", "Mine"}) {
    EXPECT_EQ(status_text(rollback_database_with_receipt(docker, LocalDatabaseCloneRollbackReceipt::for_database(container, name, receipt_token))), "ok") << name;
  }
  ASSERT_EQ(c.databases.size(), 2u);
  EXPECT_EQ(c.databases[0].name, "Theirs");
  EXPECT_EQ(c.databases[1].name, "Plain");
}

TEST(RollbackReceipt, TheBatchAndItsChecks) {
  // Ownership is tested twice. The first test ends quietly if the token is absent or different.
  // `SINGLE_USER` then throws out other sessions, and the second test catches a mark that changed
  // in between; in that case the database is opened to its users again before the error is raised.
  EXPECT_EQ(*build_rollback_query("Db_1", receipt_token),
            "SET NOCOUNT ON; USE [master]; IF DB_ID(N'Db_1') IS NULL BEGIN SELECT N'VL_DATABASE_ROLLBACK_ABSENT'; "
            "RETURN; END; IF NOT EXISTS (SELECT 1 FROM [Db_1].sys.extended_properties WHERE class = 0 AND major_id = 0 "
            "AND name = N'VelmoraRollbackToken' AND CONVERT(nvarchar(128), value) = N'" + receipt_token +
                "') BEGIN SELECT N'VL_DATABASE_ROLLBACK_NOT_OWNED'; RETURN; END; ALTER DATABASE [Db_1] SET SINGLE_USER "
                "WITH ROLLBACK IMMEDIATE; IF NOT EXISTS (SELECT 1 FROM [Db_1].sys.extended_properties WHERE class = 0 "
                "AND major_id = 0 AND name = N'VelmoraRollbackToken' AND CONVERT(nvarchar(128), value) = N'" + receipt_token +
                "') BEGIN ALTER DATABASE [Db_1] SET MULTI_USER; ;THROW 51000, 'database rollback ownership changed', "
                "1; END; DROP DATABASE [Db_1]; SELECT N'VL_DATABASE_ROLLBACK_DROPPED';");
  // A hostile name never reaches SQL text.
  EXPECT_EQ(build_rollback_query("x]; DROP DATABASE y; --", receipt_token).error().text(), "target database name is invalid");

  FakeDockerEngine docker;
  auto& c = docker.add_container("c1", 1433);
  // An empty id, one of 129 characters and one with a letter outside the hex digits are refused
  // with the same text.
  const struct {
    std::string container_id, expected;
  } ids[] = {{std::string(128, 'a'), "ok"},
             {"", "database rollback receipt is invalid"},
             {std::string(129, 'a'), "database rollback receipt is invalid"},
             {c.id.substr(0, 11) + "g", "database rollback receipt is invalid"}};
  for (const auto& [id, expected] : ids) {
    LocalDatabaseCloneRollbackReceipt receipt{id, "Db_1", receipt_token, std::nullopt, std::nullopt, 1433};
    if (expected == "ok") receipt.container_id = c.id;
    EXPECT_EQ(status_text(rollback_database_with_receipt(docker, receipt)), expected) << id;
  }
  docker.before = [&](const std::vector<std::string>&) {};
  // The marker is part of the batch text, so the fake fails the whole call. `Db_1` does not exist,
  // which would normally count as success; a call that failed must not be mistaken for that.
  docker.fail_when = {"VL_DATABASE_ROLLBACK_ABSENT"};
  EXPECT_EQ(status_text(rollback_database_with_receipt(
                docker, LocalDatabaseCloneRollbackReceipt::for_database({c.id, 1433}, "Db_1", receipt_token))),
            "Docker SQL Server operation failed");
}

TEST(RollbackReceipt, MarkersAreReadTrimmed) {
  // The marker must be the whole line once white space is trimmed. A longer word that begins with
  // it does not count.
  EXPECT_TRUE(output_has_marker(" \r\n  VL_DATABASE_ROLLBACK_DROPPED \r\n", "VL_DATABASE_ROLLBACK_DROPPED"));
  EXPECT_FALSE(output_has_marker("VL_DATABASE_ROLLBACK_DROPPED_X\n", "VL_DATABASE_ROLLBACK_DROPPED"));
}

TEST(FailedRestoreCleanup, DropsWhatTheStateNames) {
  FakeDockerEngine docker;
  auto& c = docker.add_container("c1", 1433);
  const SqlServerContainer container{c.id, 1433};
  const auto stamped = [&](const std::string& name) {
    c.databases.push_back({name, "g", {{"VelmoraRollbackToken", receipt_token}}, "", true});
  };
  stamped("Stage1");
  stamped("Target1");
  const RestoreOwnershipState state{"Stage1", "Target1", false};
  // With the first flag false nothing is dropped, even though the second one is set.
  EXPECT_EQ(status_text(cleanup_failed_database_restore(docker, state, false, true, container, receipt_token)), "ok");
  EXPECT_EQ(c.databases.size(), 2u);
  // The first flag alone removes the staging database and leaves the target.
  EXPECT_EQ(status_text(cleanup_failed_database_restore(docker, state, true, false, container, receipt_token)), "ok");
  ASSERT_EQ(c.databases.size(), 1u);
  EXPECT_EQ(c.databases[0].name, "Target1");
  // The previous call dropped the staging database, so it is put back to let the next call remove
  // both.
  stamped("Stage1");
  EXPECT_EQ(status_text(cleanup_failed_database_restore(docker, state, true, true, container, receipt_token)), "ok");
  EXPECT_TRUE(c.databases.empty());
  docker.fail_when = {"VL_DATABASE_ROLLBACK_ABSENT"};
  // Both failures appear in one message, so a failed staging drop does not keep the target from
  // being tried.
  EXPECT_EQ(status_text(cleanup_failed_database_restore(docker, state, true, true, container, receipt_token)),
            "database staging rollback failed; database target rollback failed");
}

TEST(LocalArtifactFiles, NewPathsSpaceAndRemoval) {
  testing::TempDir dir;
  EXPECT_EQ(status_text(ensure_new_private_artifact_path(dir / "new.bak")), "ok");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // `fs::exists` follows links and would call this path free, since the link points nowhere. The
  // link itself has to count as an existing entry.
  EXPECT_EQ(status_text(ensure_new_private_artifact_path(dir / "dangling")), "database backup destination already exists");
  EXPECT_EQ(status_text(ensure_new_private_artifact_path(dir / "missing/new.bak")), "database backup destination is invalid");
  EXPECT_EQ(status_text(ensure_local_artifact_space(dir / "new.bak", 0)), "ok");
  // Adding more than 5 to this size would wrap around to a small number, which must not pass as
  // enough space.
  EXPECT_EQ(status_text(ensure_local_artifact_space(dir / "new.bak", UINT64_MAX - 5)), "insufficient free space for database backup");
  testing::write_file(dir / "owned", "x");
  EXPECT_EQ(status_text(remove_owned_local_file_and_sync_parent(dir / "owned")), "ok");
  // Removing a file that is already gone succeeds, so a cleanup can be repeated.
  EXPECT_EQ(status_text(remove_owned_local_file_and_sync_parent(dir / "owned")), "ok");
  EXPECT_FALSE(fs::exists(dir / "owned"));
}

}  // namespace
}  // namespace velmora::project_database_transfer::implementation
