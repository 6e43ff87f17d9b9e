/*
 * Drives the Docker SQL Server provider against a fake engine: backup export to a host file,
 * import into a running or newly provisioned container, and rollback. TransferWorld supplies the
 * temp directory, the engine with one source container, and a provider that watches a cancel
 * marker in that directory. Tests plant databases or faults in the fake, call the provider, then
 * check the returned text and what remains on disk and in the containers. A successful import
 * hands back a receipt that retain_committed_restore stores in the provider. The result of that
 * call is then the key that take_target_connection and rollback_import expect.
 */
#include <string>

#include "digest/sha256.hpp"
#include "project_database_transfer/implementation/docker_provider.hpp"
#include "project_database_transfer/implementation/owned_containers.hpp"
#include "project_database_transfer/transfer_test_support.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project_database_transfer::implementation {
namespace {

namespace fs = std::filesystem;
using testing::FakeDockerEngine;
using testing::status_text;

// A project whose local environment is the database `pc` in the container publishing 14331.
struct TransferWorld {
  // Members are built in declaration order: source needs docker, and provider needs both docker
  // and dir, so they must stay below those two.
  testing::TempDir dir;
  FakeDockerEngine docker;
  // This is a reference into the engine's own container list. Tests add or provision further
  // containers and still read through it, so that list must keep its elements at a stable address.
  testing::FakeContainer& source = docker.add_container("source", 14331);
  // The provider gets just the path of the marker. No such file exists until a test writes it, so
  // operations run uncancelled by default.
  DockerSqlServerDatabaseTransferProvider provider{docker, dir / "cancel"};
  TransferWorld() {
    // The fourth value is the database content. The fake backs it up behind a fixed prefix, so an
    // exported file reads FAKEBAK|policy data.
    source.databases.push_back({"pc", "6f1d2c3b-0000-4000-8000-0000000000aa", {}, "policy data", true});
    // Port 14331 and database pc must match the source container and the database pushed above,
    // because an export by project finds its source through this URL.
    testing::write_file_creating_parents(
        dir / "project/modules/configuration/config/database-config.xml",
        R"(<databases><database env="local" dbtype="sqlserver" jdbc-url="jdbc:sqlserver://localhost:14331;databaseName=pc"/></databases>)");
  }
  // Tests that call the provider below the project level pass this pair directly, which takes the
  // configuration file out of the picture.
  SqlServerContainer source_container() const { return {source.short_id(), 14331}; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted to let tests compare
    // against a literal list. Dot files are listed too, which is how a leftover journal shows up.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Folds the three endings of an export into one string: a hard error, an unavailable source with
// its message, or a finished artifact. A failed comparison then prints the reason instead of a
// bare false.
std::string plan_text(const Result<DatabaseTransferFilePlan>& plan) {
  if (!plan) return plan.error().text();
  if (const auto* unavailable = std::get_if<transfer_plan::Unavailable>(&*plan)) return unavailable->message;
  return "artifact";
}

TEST(DatabaseExport, CopiesTheBackupAndRemovesTheContainerFileAndTheJournal) {
  TransferWorld world;
  const auto destination = world.dir / "database-artifact.bin";
  std::string journal_seen;
  // The hook runs before a docker command is carried out. In an exec call the program sits at
  // index 2, after the verb and the container id, and the size check protects shorter commands.
  // Reading the journal at /bin/cat catches it while the backup still exists in the container.
  world.docker.before = [&](const std::vector<std::string>& args) {
    if (args.size() > 2 && args[2] == "/bin/cat") journal_seen = testing::read_file(world.dir / ".database-container-artifact-recovery.json");
  };
  // The project path alone selects the source: its configuration leads to port 14331, and the port
  // leads to the container.
  const auto plan = world.provider.export_artifact_to_file(world.dir / "project", destination);
  ASSERT_EQ(plan_text(plan), "artifact");
  const auto& artifact = std::get<transfer_plan::Artifact>(*plan).artifact;
  EXPECT_EQ(testing::read_file(destination), "FAKEBAK|policy data");
  EXPECT_EQ(artifact.sha256, digest::sha256_hex("FAKEBAK|policy data"));
  // The prefix FAKEBAK| has 8 characters and policy data has 11, which gives 19.
  EXPECT_EQ(artifact.size_bytes, 19u);
  EXPECT_EQ(artifact.format, "mssql-backup-v1");
  EXPECT_TRUE(artifact.artifact_name.starts_with("mssql-") && artifact.artifact_name.ends_with(".bak"));
  // The mask keeps just the nine permission bits, and the result must be exactly 0600, since a
  // backup holds the whole database.
  EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The journal named the container file while it existed.
  EXPECT_TRUE(journal_seen.starts_with(R"({"schema_version":"velmora.database_export_recovery.v1","container_id":")" +
                                       world.source.id + R"(","container_path":"/var/opt/mssql/data/vl-mssql-)"));
  EXPECT_TRUE(world.source.files.empty());
  // The project was there before the export, so the destination is the one new entry and the
  // journal is gone.
  EXPECT_EQ(world.entries(), (std::vector<std::string>{"database-artifact.bin", "project"}));
}

// Walks the lookup from project to container and breaks it one step at a time. The steps share one
// world, so each builds on the state the previous one left.
TEST(DatabaseExport, UnavailableSources) {
  TransferWorld world;
  const auto config = world.dir / "project/modules/configuration/config/database-config.xml";
  EXPECT_EQ(plan_text(world.provider.export_artifact_to_file(world.dir / "none", world.dir / "a.bak")), "io error: No such file or directory (os error 2)");
  fs::remove(config);
  EXPECT_EQ(plan_text(world.provider.export_artifact_to_file(world.dir / "project", world.dir / "a.bak")),
            "Local SQL Server database configuration is missing");
  // A local SQL Server entry without a jdbc-url counts as present but unusable, which gives a
  // different message from having no configuration file.
  testing::write_file(config, R"(<databases><database env="local" dbtype="sqlserver"/></databases>)");
  EXPECT_EQ(plan_text(world.provider.export_artifact_to_file(world.dir / "project", world.dir / "a.bak")),
            "Local SQL Server database configuration is unsupported");
  // The good configuration is put back so that the next call gets as far as the container lookup.
  testing::write_file(config, R"(<databases><database env="local" dbtype="sqlserver" jdbc-url="jdbc:sqlserver://localhost:14331;databaseName=pc"/></databases>)");
  // Two containers now publish 14331. The provider does not pick one of them, since it could
  // export the wrong database, and reports the source as unavailable.
  world.docker.add_container("second", 14331);
  EXPECT_EQ(plan_text(world.provider.export_artifact_to_file(world.dir / "project", world.dir / "a.bak")),
            "Local SQL Server database is unavailable");
  // All four refused exports named this destination, and none of them may leave a file there.
  EXPECT_FALSE(fs::exists(world.dir / "a.bak"));
}

TEST(DatabaseExport, JournalNamesAndRecoveryChecks) {
  const fs::path dir = "/private/staging";
  // The fixed artifact name maps to a fixed journal name, while other destinations carry their own
  // file name inside the journal name. Both journals sit next to the destination.
  EXPECT_EQ(*database_export_journal_path(dir / "database-artifact.bin"), dir / ".database-container-artifact-recovery.json");
  EXPECT_EQ(*database_export_journal_path(dir / "clone.bak"), dir / ".clone.bak.velmora-container-recovery.json");
  // The three refused paths are a name with a space, a name of 129 characters, and a bare relative
  // name with no directory for the journal.
  for (const fs::path& bad : {dir / "a b.bak", dir / (std::string(129, 'a')), fs::path("clone.bak")}) {
    EXPECT_EQ(database_export_journal_path(bad).error().text(), "database export recovery path is invalid") << bad;
  }
  FakeDockerEngine docker;
  auto& c = docker.add_container("c1", 1433);
  const std::string path = "/var/opt/mssql/data/vl-mssql-ABCDEFGHIJ0123456789.bak";
  // Plays the part of a file left behind by an interrupted export.
  c.files[path] = "stale";
  DockerSqlServerDatabaseTransferProvider provider(docker, std::nullopt);
  // Built with the real serializer, so the refused variants below differ from a journal that is
  // known to be accepted.
  const std::string journal = serialize_database_export_recovery_journal({"velmora.database_export_recovery.v1", c.id, path});
  // The rows are an empty text, 1025 blanks, an extra key, an unknown version, two bad paths and a
  // bad container id. The extra key is added by cutting the closing brace and appending a field.
  // The second path keeps the expected start and ending but climbs out with dot-dot segments, so
  // checking the two ends alone would let it through.
  const struct {
    std::string bytes, expected;
  } refused[] = {
      {"", "database export recovery journal is invalid"},
      {std::string(1025, ' '), "database export recovery journal is invalid"},
      {journal.substr(0, journal.size() - 1) + R"(,"extra":"x"})", "database export recovery journal is invalid"},
      {R"({"schema_version":"v0","container_id":")" + c.id + R"(","container_path":")" + path + R"("})",
       "database export recovery journal version is unsupported"},
      {serialize_database_export_recovery_journal({"velmora.database_export_recovery.v1", c.id, "/etc/passwd"}),
       "database export recovery container path is invalid"},
      {serialize_database_export_recovery_journal(
           {"velmora.database_export_recovery.v1", c.id, "/var/opt/mssql/data/vl-mssql-../../../etc/passwdxx.bak"}),
       "database export recovery container path is invalid"},
      {serialize_database_export_recovery_journal({"velmora.database_export_recovery.v1", "ABC", path}),
       "database export recovery container identity is invalid"},
  };
  for (const auto& [bytes, expected] : refused) EXPECT_EQ(status_text(provider.recover_stale_export(bytes)), expected) << bytes;
  // Recovery deletes a file inside a container on the word of the journal, so a refused journal
  // must not lead to a single exec. This has to be checked before the valid journal runs, because
  // that one does use exec.
  EXPECT_TRUE(docker.calls({"exec"}).empty());
  EXPECT_EQ(status_text(provider.recover_stale_export(journal)), "ok");
  EXPECT_FALSE(c.files.contains(path));
}

TEST(DatabaseExport, FailuresCleanUpInOrder) {
  {  // An existing journal stops the export before the backup, removing nothing.
    TransferWorld world;
    // The name is the one database_export_journal_path derives for clone.bak, so the export
    // collides with it when it tries to create its own journal.
    testing::write_file(world.dir / ".clone.bak.velmora-container-recovery.json", "theirs");
    const auto exported = world.provider.export_sql_server_backup_to_file("pc", world.source_container(), world.dir / "clone.bak");
    EXPECT_EQ(exported.error().text(), "io error: File exists (os error 17)");
    // The journal of another export may still be needed to find that export's container file, so
    // its content has to survive.
    EXPECT_EQ(testing::read_file(world.dir / ".clone.bak.velmora-container-recovery.json"), "theirs");
    EXPECT_TRUE(world.docker.calls({"exec", world.source.short_id(), "/bin/rm"}).empty());
  }
  {  // A cancel marker during the copy removes the destination, the container file and the journal.
    TransferWorld world;
    // The marker appears just before the copy out of the container. By then the backup and the
    // journal both exist, so the cancellation has something to clean up.
    world.docker.before = [&](const std::vector<std::string>& args) {
      if (args.size() > 2 && args[2] == "/bin/cat") testing::write_file(world.dir / "cancel", "");
    };
    const auto exported = world.provider.export_sql_server_backup_to_file("pc", world.source_container(), world.dir / "clone.bak");
    EXPECT_EQ(exported.error().text(), "account clone cancelled");
    EXPECT_TRUE(world.source.files.empty());
    // The cancel entry is the marker written by the test itself, not a leftover of the export.
    EXPECT_EQ(world.entries(), (std::vector<std::string>{"cancel", "project"}));
  }
  {  // A container file that cannot be removed keeps the journal and leaves no destination.
    TransferWorld world;
    // Fails the removal of the exported file and nothing before it, so the backup and the copy
    // have already worked. The export still ends in an error, and the kept journal lets
    // recover_stale_export find the container file later.
    world.docker.fail_when = {"/bin/rm -f /var/opt/mssql/data/vl-mssql-"};
    const auto exported = world.provider.export_sql_server_backup_to_file("pc", world.source_container(), world.dir / "clone.bak");
    EXPECT_EQ(exported.error().text(), "database container backup cleanup failed");
    EXPECT_EQ(world.entries(), (std::vector<std::string>{".clone.bak.velmora-container-recovery.json", "project"}));
  }
  {  // Quotes in the database name are doubled in both statements.
    TransferWorld world;
    // The name holds both a quote and a closing bracket, because each is special in a different
    // kind of SQL quoting.
    world.source.databases.push_back({"it's]odd", "g", {}, "odd", true});
    ASSERT_TRUE(world.provider.export_sql_server_backup_to_file("it's]odd", world.source_container(), world.dir / "odd.bak"));
    // The first batch looks the database up with a string literal, where the quote is doubled and
    // the bracket stays single.
    EXPECT_NE(world.docker.batches[0].find("DB_ID(N'it''s]odd')"), std::string::npos);
    // The second batch uses a bracketed identifier, where it is the other way round: the bracket
    // is doubled and the quote stays single.
    EXPECT_NE(world.docker.batches[1].find("BACKUP DATABASE [it's]]odd] TO DISK = N'/var/opt/mssql/data/vl-mssql-"), std::string::npos);
  }
}

TEST(CleanupEnding, JoinsTheFailedContextsAndDropsTheResult) {
  const auto failed = Status(VelmoraError::message("x"));
  // The first and third cleanups failed, so their contexts are joined with a semicolon in list
  // order and the second is skipped. The value 7 is lost, since a result with failed cleanup must
  // not pass for a success.
  EXPECT_EQ(finish_with_cleanup<int>(7, {{failed, "first"}, {ok(), "second"}, {failed, "third"}}).error().text(),
            "first; third");
  EXPECT_EQ(*finish_with_cleanup<int>(7, {{ok(), "first"}}), 7);
  // With no cleanup to report, the operation's own error comes through unchanged.
  EXPECT_EQ(finish_with_cleanup<int>(VelmoraError::message("own"), {}).error().text(), "own");
}

TEST(DatabaseImport, RestoresUnderAStagingNameStampsAndCommits) {
  TransferWorld world;
  testing::write_file(world.dir / "in.bak", "FAKEBAK|imported");
  auto& target = world.docker.add_container("target", 1500);
  const SqlServerContainer container{target.short_id(), 1500};
  auto committed = world.provider.import_sql_server_backup_from_file(world.dir / "in.bak", "Clone_db", container, {container});
  ASSERT_TRUE(committed) << committed.error().text();
  // A count of one shows that the staging database was renamed to Clone_db rather than left beside
  // it.
  ASSERT_EQ(target.databases.size(), 1u);
  EXPECT_EQ(target.databases[0].name, "Clone_db");
  EXPECT_EQ(target.databases[0].content, "imported");
  // The token in the database property equals the one in the receipt. A rollback can therefore
  // tell the database this import made from another one with the same name.
  EXPECT_EQ(target.databases[0].properties["VelmoraRollbackToken"], committed->receipt.operation_token);
  EXPECT_TRUE(target.files.empty());
  EXPECT_EQ(committed->import_result, (DatabaseImportResult{"Restored", "localhost", container.id, 1500, DatabaseImportStatus::Restored}));
  // Several batches ran, so the restore is looked up by its opening words. RESTORE FILELISTONLY,
  // which reads the file list of the backup, does not match them.
  const auto restore = std::find_if(world.docker.batches.begin(), world.docker.batches.end(),
                                    [](const std::string& b) { return b.starts_with("RESTORE DATABASE"); });
  ASSERT_NE(restore, world.docker.batches.end());
  // Both logical files of the backup are moved to names built from the staging name, with a kind
  // and an index such as _data_1.mdf. The restore therefore does not reuse the file paths recorded
  // in the backup.
  EXPECT_NE(restore->find("MOVE N'Data' TO N'/var/opt/mssql/data/VL_Stage_"), std::string::npos);
  EXPECT_NE(restore->find("_data_1.mdf', MOVE N'Log' TO N'/var/opt/mssql/data/VL_Stage_"), std::string::npos);
  // Checking the end of the statement also proves that no further option follows, such as REPLACE,
  // which would let a restore overwrite an existing database.
  EXPECT_TRUE(restore->ends_with("_log_1.ldf', RECOVERY, CHECKSUM, STATS = 1"));

  // Retained once; a second retention rolls the new import back.
  const auto result = *world.provider.retain_committed_restore(std::move(*committed));
  testing::write_file(world.dir / "again.bak", "FAKEBAK|again");
  // The second import itself succeeds. It is the retention that fails, because the provider still
  // holds the receipt of the first.
  auto second = world.provider.import_sql_server_backup_from_file(world.dir / "again.bak", "Second_db", container, {container});
  ASSERT_TRUE(second);
  EXPECT_EQ(world.provider.retain_committed_restore(std::move(*second)).error().text(),
            "database rollback receipt is already retained");
  // The one database left is Clone_db: the refused retention dropped Second_db again.
  EXPECT_EQ(target.databases.size(), 1u);
  // The rollback needs the matching result, keeps the receipt on a mismatch, and drops only the stamped database.
  EXPECT_EQ(status_text(world.provider.rollback_import("Other_db", result)), "database rollback receipt does not match the import");
  // A default result stands for an import that restored nothing, so there is nothing to roll back.
  // The retained receipt stays in place, as the next call shows.
  EXPECT_EQ(status_text(world.provider.rollback_import("Other_db", DatabaseImportResult{})), "ok");
  EXPECT_EQ(status_text(world.provider.rollback_import("Clone_db", result)), "ok");
  EXPECT_TRUE(target.databases.empty());
  // The successful rollback used up the receipt, so repeating it is an error rather than a silent
  // success.
  EXPECT_EQ(status_text(world.provider.rollback_import("Clone_db", result)), "database rollback receipt is unavailable");
}

TEST(DatabaseImport, FailuresDropOnlyWhatTheImportStamped) {
  // The count includes the database Existing. A failed file listing stops before the restore,
  // which leaves 1. A failed stamp leaves the restored staging database without proof of
  // ownership, so it is kept, which leaves 2. After a failed rename or a failed file removal the
  // stamp is already there, so the import can drop its own database and 1 is left.
  const struct {
    std::string fail_on;
    std::string expected;
    std::size_t databases_left;
  } cases[] = {
      {"RESTORE FILELISTONLY", "Docker SQL Server operation failed", 1},
      {"VL_DATABASE_OWNERSHIP_STAMPED", "Docker SQL Server operation failed", 2},  // unstamped staging is kept
      {"VL_TARGET_RENAME_COMMITTED", "Docker SQL Server operation failed", 1},
      {"/bin/rm -f /var/opt/mssql/data/vl-restore-", "database restore artifact cleanup failed", 1},
  };
  for (const auto& [fail_on, expected, left] : cases) {
    TransferWorld world;
    testing::write_file(world.dir / "in.bak", "FAKEBAK|imported");
    auto& target = world.docker.add_container("target", 1500);
    // A bystander that no failure path may touch. Its position at index 0 is checked after the
    // import.
    target.databases.push_back({"Existing", "g", {}, "", true});
    world.docker.fail_when = {fail_on};
    const SqlServerContainer container{target.short_id(), 1500};
    const auto committed = world.provider.import_sql_server_backup_from_file(world.dir / "in.bak", "Clone_db", container, {container});
    EXPECT_EQ(committed ? "ok" : committed.error().text(), expected) << fail_on;
    EXPECT_EQ(target.databases.size(), left) << fail_on;
    EXPECT_EQ(target.databases[0].name, "Existing") << fail_on;
  }
  TransferWorld world;
  testing::write_file(world.dir / "empty.bak", "");
  const auto empty = world.provider.import_sql_server_backup_from_file(world.dir / "empty.bak", "Clone_db", world.source_container(), {});
  EXPECT_EQ(empty.error().text(), "database backup artifact is empty");
  testing::write_file(world.dir / "in.bak", "FAKEBAK|x");
  world.source.databases.push_back({"Taken_db", "g", {}, "", true});
  const auto taken = world.provider.import_sql_server_backup_from_file(world.dir / "in.bak", "Taken_db", world.source_container(),
                                                                       {world.source_container()});
  EXPECT_EQ(taken.error().text(), "target database already exists");
  // The databases pc and Taken_db are both still there: the refused import neither added a staging
  // copy nor dropped the one it collided with.
  EXPECT_EQ(world.source.databases.size(), 2u);
}

TEST(OwnedContainerImport, ProvisionsImportsAndRollsBackWithTheContainer) {
  TransferWorld world;
  // The credential file is created under TMPDIR. Pointing that at the world's directory makes a
  // forgotten file visible in entries().
  testing::ScopedEnv tmpdir("TMPDIR", world.dir.path().c_str());
  // This pause is a global read by the wait for the new server. Each provisioning test here sets
  // it to zero itself, so none depends on another having run first.
  owned_container_probe_pause = std::chrono::milliseconds(0);
  testing::write_file(world.dir / "in.bak", "FAKEBAK|imported");
  auto committed = world.provider.import_sql_server_backup_into_new_container_from_file(world.dir / "in.bak", "Clone_db",
                                                                                        default_sql_server_image);
  ASSERT_TRUE(committed) << committed.error().text();
  ASSERT_TRUE(committed->receipt.owned_container);
  const auto& [volume, token] = *committed->receipt.owned_container;
  EXPECT_EQ(volume, "velmora-sql-data-" + token);
  auto* created = world.docker.container("velmora-sql-" + token);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(committed->receipt.container_id, created->id);
  EXPECT_EQ(committed->receipt.port, 49153);
  EXPECT_EQ(committed->receipt.target_connection->user, "sa");
  // The generated password has 46 characters, well inside the lengths that the credential file
  // accepts: 23 and 129 are both refused.
  EXPECT_EQ(committed->receipt.target_connection->password.reveal().size(), 46u);
  EXPECT_EQ(created->database("Clone_db")->content, "imported");
  EXPECT_TRUE(world.source.databases.size() == 1);  // the name is checked in the new container only
  // No credential file is left; the run arguments carried only its path.
  for (const auto& name : world.entries()) EXPECT_FALSE(name.starts_with(".velmora-sql-env-")) << name;
  const auto run = world.docker.calls({"run"});
  ASSERT_EQ(run.size(), 1u);
  // Command-line arguments can be read by other processes on the host, so the password must not
  // appear in any of them.
  for (const auto& arg : run[0]) EXPECT_EQ(arg.find(committed->receipt.target_connection->password.reveal()), std::string::npos);

  const auto result = *world.provider.retain_committed_restore(std::move(*committed));
  // The call gives a result that wraps an optional. The star unwraps the result, and the assertion
  // below checks that a connection is really inside.
  const auto connection = *world.provider.take_target_connection("Clone_db", result);
  ASSERT_TRUE(connection);
  // The credential can be taken once. The rollback that follows still succeeds, so it does not
  // depend on the connection being held.
  EXPECT_EQ(world.provider.take_target_connection("Clone_db", result).error().text(), "database target credential is unavailable");
  ASSERT_EQ(status_text(world.provider.rollback_import("Clone_db", result)), "ok");
  EXPECT_EQ(world.docker.container("velmora-sql-" + token), nullptr);
  EXPECT_EQ(world.docker.volume(volume), nullptr);
  EXPECT_NE(world.docker.container(world.source.id), nullptr);
}

TEST(OwnedContainerImport, ProvisioningFailuresRemoveWhatExists) {
  owned_container_probe_pause = std::chrono::milliseconds(0);
  {
    TransferWorld world;
    // The images are one of 257 characters, one with a space in its tag and one from another
    // registry. The backup file was not even written in this world, so the image is judged before
    // the file is needed.
    for (const std::string& image : {std::string(257, 'm'), std::string("mcr.microsoft.com/mssql/server:a b"),
                                     std::string("docker.io/mssql/server:1")}) {
      EXPECT_EQ(world.provider.import_sql_server_backup_into_new_container_from_file(world.dir / "in.bak", "Clone_db", image)
                    .error()
                    .text(),
                "SQL Server provisioning image is unsupported");
    }
    // A refused image must not reach docker at all, not even for a volume.
    EXPECT_TRUE(world.docker.log.empty());
  }
  // Each case changes a fresh world through its function and names the error expected from the
  // same import call.
  const struct {
    std::string what;
    std::function<void(TransferWorld&)> arrange;
    std::string expected;
  } cases[] = {
      {"volume output", [](TransferWorld& w) { w.docker.run_output = "something else"; },
       "SQL Server provisioning volume could not be verified"},
      {"never answers", [](TransferWorld& w) { w.docker.probes_hang = true; },
       "Docker SQL Server provisioning is unavailable"},
      {"cancelled while waiting",
       [](TransferWorld& w) {
         // The hanging probes keep the import waiting, and the hook writes the marker when docker
         // port is called, which comes before that wait. The cancellation is therefore noticed
         // while the server is still not answering.
         w.docker.probes_hang = true;
         w.docker.before = [&w](const std::vector<std::string>& args) {
           if (args[0] == "port") testing::write_file(w.dir / "cancel", "");
         };
       },
       "account clone cancelled"},
      {"import fails", [](TransferWorld& w) { w.docker.fail_when = {"RESTORE FILELISTONLY"}; },
       "Docker SQL Server operation failed"},
      {"cleanup after cancel fails",
       [](TransferWorld& w) {
         // The same cancellation, but the volume cannot be removed. The error then reports the
         // failed rollback instead of the cancellation, because a resource was left behind.
         w.docker.probes_hang = true;
         w.docker.fail_when = {"volume rm"};
         w.docker.before = [&w](const std::vector<std::string>& args) {
           if (args[0] == "port") testing::write_file(w.dir / "cancel", "");
         };
       },
       "SQL Server provisioning cancellation rollback failed"},
  };
  for (const auto& [what, arrange, expected] : cases) {
    TransferWorld world;
    testing::ScopedEnv tmpdir("TMPDIR", world.dir.path().c_str());
    testing::write_file(world.dir / "in.bak", "FAKEBAK|imported");
    arrange(world);
    const auto committed = world.provider.import_sql_server_backup_into_new_container_from_file(world.dir / "in.bak", "Clone_db",
                                                                                               default_sql_server_image);
    EXPECT_EQ(committed ? "ok" : committed.error().text(), expected) << what;
    // In the excluded case the volume removal is made to fail, so an empty volume list cannot be
    // expected there.
    if (what != "cleanup after cancel fails") {
      EXPECT_TRUE(world.docker.volumes.empty()) << what;
      EXPECT_EQ(world.docker.containers.size(), 1u) << what;  // the source alone
    }
    if (what == "never answers") {
      // A server that never answers is probed exactly 60 times before the import gives up. With
      // the real pause, this count bounds how long a user waits.
      EXPECT_EQ(world.docker.probe_count, 60) << what;
    }
    // This check stands outside the condition above: the credential file must be gone even when
    // the cleanup of the docker resources failed.
    for (const auto& name : world.entries()) EXPECT_FALSE(name.starts_with(".velmora-sql-env-")) << what;
  }
}

}  // namespace
}  // namespace velmora::project_database_transfer::implementation
