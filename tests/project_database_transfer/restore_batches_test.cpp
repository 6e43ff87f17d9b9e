/*
 * Pins the SQL text that a local restore sends to the server and the readers for what comes back.
 * The first tests cover the identities and tokens that go into the batches, then the fragments,
 * the short batches and the long guarded ones. The last tests feed the readers hand-written
 * output. Nothing here runs SQL: a builder either returns its exact text or an error, so any edit
 * to a batch, even in spacing, must be matched here or in its fixture.
 */
#include "project_database_transfer/implementation/restore_batches.hpp"

#include <string>

#include "project_database_transfer/transfer_test_support.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project_database_transfer::implementation {
namespace {

using testing::status_text;

// 26 letters and six digits give the 32 characters an operation token must have.
const std::string op_token = "Abcdefghijklmnopqrstuvwxyz012345";
// The capital hex digits matter: they show where a builder lowers the case of an identity and
// where a reader leaves it as it was.
const std::string target_id = "0A1B2C3D-0000-4000-8000-00000000000A";
const std::string stage_id = "11111111-2222-3333-4444-555555555555";

TEST(RestoreBatchChecks, IdentitiesRolesAndOwnershipTokens) {
  // The second text still has 36 characters, but its first hyphen sits one place too far right, so
  // length alone cannot decide. The third is one character short and the last ends in a letter
  // that is not a hex digit.
  const struct {
    std::string text, expected;
  } identities[] = {{target_id, "ok"},
                    {"0A1B2C3D0-000-4000-8000-00000000000A", "SQL Server restore database identity is invalid"},
                    {target_id.substr(1), "SQL Server restore database identity is invalid"},
                    {"0A1B2C3D-0000-4000-8000-00000000000G", "SQL Server restore database identity is invalid"}};
  for (const auto& [text, expected] : identities) EXPECT_EQ(status_text(validate_database_identity(text)), expected) << text;
  EXPECT_EQ(*local_restore_role_token(op_token, "stage"), op_token + ":stage");
  // Roles are compared with their case, so `Stage` is not taken for `stage`.
  EXPECT_EQ(local_restore_role_token(op_token, "Stage").error().text(), "SQL Server restore ownership role is invalid");
  // An ownership token is an operation token, a colon and one known role. The last row has a valid
  // role behind only 31 characters and reports the operation token's own error, which shows that
  // this part goes through the same validator.
  const struct {
    std::string token, expected;
  } tokens[] = {{op_token + ":rollback", "ok"},
                {op_token + ":stage:stage", "SQL Server restore ownership token is invalid"},
                {op_token + "stage", "SQL Server restore ownership token is invalid"},
                {op_token + ":other", "SQL Server restore ownership token is invalid"},
                {op_token.substr(1) + ":stage", "database rollback receipt is invalid"}};
  for (const auto& [token, expected] : tokens) {
    EXPECT_EQ(status_text(validate_local_restore_ownership_token(token)), expected) << token;
  }
}

TEST(RestoreBatchFragments, ExactTexts) {
  // The lock name carries the identity in lower case. SQL Server compares lock names byte by byte,
  // so two spellings of one identity would otherwise give two separate locks. With a timeout of 0
  // a second restore fails at once instead of waiting, and session ownership keeps the lock beyond
  // the end of a transaction.
  EXPECT_EQ(*build_local_restore_app_lock(target_id),
            "DECLARE @VlRestoreAppLock int; EXEC @VlRestoreAppLock = sys.sp_getapplock @Resource = "
            "N'VelmoraRestore:0a1b2c3d-0000-4000-8000-00000000000a', @LockMode = N'Exclusive', @LockOwner = "
            "N'Session', @LockTimeout = 0, @DbPrincipal = N'public'; IF @VlRestoreAppLock < 0 BEGIN ;THROW 51000, "
            "'restore lock unavailable', 1; END; ");
  // The property has to be read inside the database itself, so the text runs through
  // `sp_executesql`, where `USE` lasts only for the inner batch and quotes are doubled. The two
  // bits come back as OUTPUT parameters. They tell apart a database that carries some mark from
  // one that carries this operation's mark, and both stay 0 if the database does not exist.
  EXPECT_EQ(*build_local_restore_property_probe("StageBefore", "Pc_db", op_token + ":stage"),
            "DECLARE @StageBeforeProperty bit = 0, @StageBeforeOwned bit = 0; IF DB_ID(N'Pc_db') IS NOT NULL BEGIN "
            "EXEC sys.sp_executesql N'USE [Pc_db]; SELECT @PropertyOut = CASE WHEN EXISTS (SELECT 1 FROM "
            "sys.extended_properties WHERE class = 0 AND major_id = 0 AND name = N''VelmoraRestoreToken'') THEN 1 ELSE "
            "0 END, @OwnedOut = CASE WHEN EXISTS (SELECT 1 FROM sys.extended_properties WHERE class = 0 AND major_id = "
            "0 AND name = N''VelmoraRestoreToken'' AND CONVERT(nvarchar(128), value) = N''" +
                op_token +
                ":stage'') THEN 1 ELSE 0 END;', N'@PropertyOut bit OUTPUT, @OwnedOut bit OUTPUT', @PropertyOut = "
                "@StageBeforeProperty OUTPUT, @OwnedOut = @StageBeforeOwned OUTPUT; END; ");
  // The token is compared again in the same inner batch just before the property is dropped, so a
  // mark set by another operation raises an error and stays in place.
  EXPECT_EQ(*build_local_restore_remove_property("Pc_db", op_token + ":rollback"),
            "EXEC sys.sp_executesql N'USE [Pc_db]; IF NOT EXISTS (SELECT 1 FROM sys.extended_properties WHERE class = "
            "0 AND major_id = 0 AND name = N''VelmoraRestoreToken'' AND CONVERT(nvarchar(128), value) = N''" +
                op_token +
                ":rollback'') BEGIN ;THROW 51000, ''restore ownership changed'', 1; END; EXEC "
                "sys.sp_dropextendedproperty @name = N''VelmoraRestoreToken'';'; ");
  // Sessions and requests are both searched because a running request can use a different database
  // than the one its session reports. The batch leaves out its own session through `@@SPID`, or it
  // would always find itself active.
  EXPECT_EQ(*build_local_restore_no_user_activity_guard("restore cleanup", {"Pc_db", "VL_R"}),
            "IF EXISTS (SELECT 1 FROM sys.dm_exec_sessions AS VlSession WHERE VlSession.is_user_process = 1 AND "
            "VlSession.session_id <> @@SPID AND VlSession.database_id IN (DB_ID(N'Pc_db'), DB_ID(N'VL_R')) UNION ALL "
            "SELECT 1 FROM sys.dm_exec_requests AS VlRequest INNER JOIN sys.dm_exec_sessions AS VlRequestSession ON "
            "VlRequestSession.session_id = VlRequest.session_id WHERE VlRequestSession.is_user_process = 1 AND "
            "VlRequest.session_id <> @@SPID AND VlRequest.database_id IN (DB_ID(N'Pc_db'), DB_ID(N'VL_R'))) BEGIN "
            ";THROW 51000, N'restore cleanup has active user sessions', 1; END; ");
  // The prefix becomes part of T-SQL variable names, the guard's label part of an error text and
  // the marker part of a result row. Each of them is checked, although callers in the program
  // choose them.
  EXPECT_EQ(build_local_restore_property_probe("Bad_Prefix", "Pc_db", op_token + ":stage").error().text(),
            "SQL Server restore ownership probe is invalid");
  EXPECT_EQ(build_local_restore_no_user_activity_guard("restore;", {"Pc_db"}).error().text(),
            "SQL Server restore activity guard is invalid");
  EXPECT_EQ(build_local_restore_identity_query("Pc_db", "lower").error().text(),
            "SQL Server restore identity marker is invalid");
}

TEST(RestoreBatches, SmallBatchesAreExact) {
  // Either name being taken stops the restore, since both are needed: one for the staged copy and
  // one for the old database once it is moved aside.
  EXPECT_EQ(*build_local_restore_names_available_query("VL_S", "VL_R"),
            "SET NOCOUNT ON; USE [master]; IF DB_ID(N'VL_S') IS NOT NULL OR DB_ID(N'VL_R') IS NOT NULL BEGIN ;THROW "
            "51000, 'restore staging collision', 1; END; SELECT N'VL_LOCAL_RESTORE_NAMES_AVAILABLE';");
  // The state is checked first, so `CHECKDB` runs only on a database that is online and open to
  // many users. The marker is selected last, after the check.
  EXPECT_EQ(*build_local_restore_stage_check_query("VL_S"),
            "SET NOCOUNT ON; USE [master]; IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'VL_S' AND "
            "state_desc = N'ONLINE' AND user_access_desc = N'MULTI_USER') BEGIN ;THROW 51000, 'restore staging "
            "unavailable', 1; END; DBCC CHECKDB ([VL_S]) WITH NO_INFOMSGS, TABLOCK; SELECT "
            "N'VL_LOCAL_RESTORE_STAGE_VERIFIED';");
  // The marker and the identity form one row, which `parse_local_restore_identity` later finds by
  // its marker.
  EXPECT_EQ(*build_local_restore_identity_query("VL_S", "VL_LOCAL_RESTORE_STAGE_IDENTITY"),
            "SET NOCOUNT ON; USE [master]; IF DB_ID(N'VL_S') IS NULL BEGIN ;THROW 51000, 'restore database missing', 1; "
            "END; SELECT N'VL_LOCAL_RESTORE_STAGE_IDENTITY' , CONVERT(nvarchar(36), database_guid) FROM "
            "sys.database_recovery_status WHERE database_id = DB_ID(N'VL_S');");
  // Paths are not held to the rules for names: a quote in one is doubled and the batch is still
  // built, so these three builders have no error to unwrap.
  EXPECT_EQ(build_local_restore_file_list_query("/var/opt/mssql/data/a'b"),
            "SET NOCOUNT ON; RESTORE FILELISTONLY FROM DISK = N'/var/opt/mssql/data/a''b'");
  EXPECT_EQ(build_local_restore_verify_backup_query("/a"), "SET NOCOUNT ON; RESTORE VERIFYONLY FROM DISK = N'/a' WITH CHECKSUM");
  EXPECT_EQ(build_local_restore_header_query("/a"), "SET NOCOUNT ON; RESTORE HEADERONLY FROM DISK = N'/a'");
}

// The guarded batches against their reviewed texts (tests/fixtures/project_database_transfer).
TEST(RestoreBatches, GuardedBatchesMatchTheirReviewedTexts) {
  // Argument order differs between builders. Commit, verify and reverse take each name followed by
  // its identity. The rollback cleanup runs after the swap, when the target name belongs to the
  // staged identity and `VL_R` holds the old target, so there the two identities change places.
  const struct {
    std::string file;
    Result<std::string> batch;
  } cases[] = {
      {"inspection.sql", build_local_restore_inspection_query("Pc_db")},
      {"stamp.sql", build_local_restore_stamp_query("VL_S", stage_id, op_token)},
      {"commit.sql", build_local_restore_commit_query("Pc_db", target_id, "VL_S", stage_id, "VL_R", op_token)},
      {"verify.sql", build_local_restore_verify_query("Pc_db", target_id, "VL_S", stage_id, "VL_R", op_token)},
      {"rollback_cleanup.sql", build_local_restore_rollback_cleanup_query("Pc_db", stage_id, "VL_R", target_id, op_token)},
      {"target_stamp_cleanup.sql", build_local_restore_target_stamp_cleanup_query("Pc_db", stage_id, target_id, op_token)},
      {"reverse.sql", build_local_restore_reverse_query("Pc_db", target_id, "VL_S", stage_id, "VL_R", op_token)},
  };
  for (const auto& [file, batch] : cases) {
    ASSERT_TRUE(batch) << file << ": " << batch.error().text();
    // A text file usually ends in a newline and the builders add none, so trailing newlines are
    // stripped before the comparison.
    std::string expected = testing::read_file(testing::fixture_dir() / "project_database_transfer" / file);
    while (expected.ends_with('\n')) expected.pop_back();
    EXPECT_EQ(*batch, expected) << file;
  }
}

TEST(RestoreBatches, EveryBuilderRefusesBeforeRendering) {
  // The bracket would close the quoted name and let the rest run as a statement of its own. Each
  // call below has one bad argument among valid ones, so the message shows which check refused it.
  const std::string hostile = "Pc]; DROP DATABASE [x";
  EXPECT_EQ(build_local_restore_commit_query(hostile, target_id, "VL_S", stage_id, "VL_R", op_token).error().text(),
            "target database name is invalid");
  EXPECT_EQ(build_local_restore_reverse_query("Pc_db", target_id, "VL_S", "x' OR 1=1 --", "VL_R", op_token).error().text(),
            "SQL Server restore database identity is invalid");
  EXPECT_EQ(build_local_restore_verify_query("Pc_db", target_id, "VL_S", stage_id, "VL_R", "short").error().text(),
            "database rollback receipt is invalid");
  EXPECT_EQ(build_local_restore_inspection_query("Pc'db").error().text(), "target database name is invalid");
}

TEST(RestoreOutputReaders, IdentityLines) {
  // Lines without the marker are skipped, and spaces and the carriage return around the value are
  // trimmed.
  EXPECT_EQ(*parse_local_restore_identity("junk\n VL_LOCAL_RESTORE_INSPECT| " + target_id + " \r\n", "VL_LOCAL_RESTORE_INSPECT"),
            target_id);
  // The first marked line decides. A bad identity there is an error even though a good one follows
  // on the next line.
  EXPECT_EQ(parse_local_restore_identity("VL_LOCAL_RESTORE_INSPECT|not-a-guid\nVL_LOCAL_RESTORE_INSPECT|" + target_id,
                                         "VL_LOCAL_RESTORE_INSPECT")
                .error()
                .text(),
            "SQL Server restore database identity is invalid");
  // A missing marker is reported as unavailable, which keeps it apart from a marker with a
  // malformed value.
  EXPECT_EQ(parse_local_restore_identity("OTHER|" + target_id, "VL_LOCAL_RESTORE_INSPECT").error().text(),
            "SQL Server restore database identity is unavailable");
}

TEST(RestoreOutputReaders, FileLists) {
  // The six fields are logical name, physical path, type, filegroup, size and maximum size, as in
  // the first columns of `RESTORE FILELISTONLY`.
  const std::string data = "Data|/d.mdf|D|PRIMARY|8388608|0\n";
  const std::string log = "Log|/l.ldf|L|NULL|1048576|0\n";
  std::string many;
  // 32 data files and the log make 33 entries, which is over the limit. The data file alone is
  // below it, because a restore needs a log as well.
  for (int i = 0; i < 32; ++i) many += "D" + std::to_string(i) + "|/f|D|P|1|0\n";
  // The expected column holds either the number of entries or the error text. Blank lines are
  // ignored and a plus sign before the size is accepted, but a field is not trimmed: ` D` with its
  // leading space is no valid type.
  const struct {
    std::string output, expected;
  } cases[] = {
      {"\n" + data + "  \n" + log, "2"},
      {"Data|/d|D|P|+5|0\n" + log, "2"},
      {many + log, "SQL Server restore file list exceeds the supported bounds"},
      {data, "SQL Server restore file list exceeds the supported bounds"},
      {data + "Fs|/fs|S|FS|8192|0\n" + log, "SQL Server restore file list is invalid"},
      {data + data + log, "SQL Server restore file list contains duplicate logical names"},
      {"Data|/d|D|P|-5|0\n" + log, "SQL Server restore file list is invalid"},
      {"Data|/d|D|P\n" + log, "SQL Server restore file list is invalid"},
      {"Data|/d| D|P|5|0\n" + log, "SQL Server restore file list is invalid"},
      {"|/d|D|P|5|0\n" + log, "SQL Server restore file list is invalid"},
  };
  for (const auto& [output, expected] : cases) {
    const auto entries = parse_local_restore_file_list(output);
    EXPECT_EQ(entries ? std::to_string(entries->size()) : entries.error().text(), expected) << output;
  }
}

}  // namespace
}  // namespace velmora::project_database_transfer::implementation
