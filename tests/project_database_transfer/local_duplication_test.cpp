/*
 * Checks the copying of a local project's database into its clone, for H2 files and for SQL
 * Server, and the routing of transfers by format. DuplicationWorld holds a source and a clone
 * directory plus a fake docker engine, and the helpers write a database configuration into either
 * root. For H2 the store file is copied between the directories. For SQL Server the source is
 * backed up, restored into a newly created container, and the clone's configuration is rewritten
 * to point there. Sources that cannot be used come back as an unavailable outcome, while a
 * cancellation is an error.
 */
#include "project_database_transfer/local_duplication.hpp"

#include <string>

#include "project_database_transfer/transfer_provider.hpp"
#include "project_database_transfer/transfer_test_support.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project_database_transfer {
namespace {

namespace fs = std::filesystem;
using testing::FakeDockerEngine;
using testing::status_text;

// Kept relative because it serves twice: joined to a root to write the file, and as the path
// expected in the reported rewrite.
const fs::path duplication_config = "modules/configuration/config/database-config.xml";

// An empty databases text still gives a well-formed document, one that simply has no database
// entry.
void configure_project(const fs::path& root, const std::string& databases) {
  testing::write_file_creating_parents(root / duplication_config, "<database-config>" + databases + "</database-config>");
}

// The relative URL ./data/app is resolved from modules/configuration, and H2 adds the ending
// .mv.db. The store file is therefore modules/configuration/data/app.mv.db.
std::string h2_database(const std::string& env = "local") {
  return R"(<database env=")" + env +
         R"(" name="PolicyCenterDatabase" dbtype="h2"><dbcp-connection-pool jdbc-url="jdbc:h2:file:./data/app"/></database>)";
}

// The URL carries the user app and a password on purpose, so that a test can see them replaced
// when the configuration is rewritten.
std::string sql_server_database(const std::string& name, std::uint16_t port = 14331) {
  return R"(<database env="local" name="PolicyCenterDatabase" dbtype="sqlserver"><dbcp-connection-pool jdbc-url="jdbc:sqlserver://localhost:)" +
         std::to_string(port) + ";databaseName=" + name + R"(;user=app;password=secret"/></database>)";
}

// Turns an outcome into one comparable string. Unavailable keeps its message behind a prefix, so
// it cannot be mistaken for a hard error with the same words.
std::string outcome_text(const Result<LocalDatabaseCloneOutcome>& outcome) {
  if (!outcome) return outcome.error().text();
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, clone_outcome::Skipped>) return "skipped";
        if constexpr (std::is_same_v<T, clone_outcome::H2Copied>) return "h2 copied";
        if constexpr (std::is_same_v<T, clone_outcome::Unavailable>) return "unavailable: " + value.message;
        // Reached by the one alternative not named above, the SQL Server outcome.
        return "sql server";
      },
      *outcome);
}

struct DuplicationWorld {
  testing::TempDir dir;
  // A temp directory may be reached through a symlink, so it is resolved first to make paths
  // comparable. The last part is appended afterwards, because canonical fails on a path that does
  // not exist yet. This needs dir to be declared above.
  fs::path source = fs::canonical(dir.path()) / "source";
  fs::path clone = fs::canonical(dir.path()) / "clone";
  FakeDockerEngine docker;
  // Lists the top level of the clone, where a forgotten snapshot or backup file would show beside
  // modules.
  std::vector<std::string> clone_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(clone)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(LocalDuplication, H2CopiesTheVerifiedSnapshotIntoTheClone) {
  DuplicationWorld world;
  for (const auto& root : {world.source, world.clone}) configure_project(root, h2_database());
  testing::write_file_creating_parents(world.source / "modules/configuration/data/app.mv.db", "source store");
  // The clone starts with a store of its own, so the check below proves a replacement and not just
  // the creation of a file.
  testing::write_file_creating_parents(world.clone / "modules/configuration/data/app.mv.db", "clone store");
  const auto outcome = duplicate_local_project_database(world.docker, world.source, world.clone, std::nullopt);
  ASSERT_EQ(outcome_text(outcome), "h2 copied");
  EXPECT_EQ(testing::read_file(world.clone / "modules/configuration/data/app.mv.db"), "source store");
  EXPECT_EQ(world.clone_entries(), std::vector<std::string>{"modules"});
  // An H2 copy works on files alone and must succeed on a machine without docker.
  EXPECT_TRUE(world.docker.log.empty());

  // An unusable source database is a warning, not an error.
  fs::remove(world.source / "modules/configuration/data/app.mv.db");
  EXPECT_EQ(outcome_text(duplicate_local_project_database(world.docker, world.source, world.clone, std::nullopt)),
            "unavailable: Local H2 database is unavailable");
}

TEST(LocalDuplication, H2ArtifactsAndDestinationsAreChecked) {
  DuplicationWorld world;
  configure_project(world.clone, h2_database());
  testing::write_file_creating_parents(world.clone / "modules/configuration/data/app.mv.db", "clone store");
  testing::write_file(world.dir / "empty.bin", "");
  fs::create_symlink(world.dir / "empty.bin", world.dir / "link.bin");
  // An empty file, a symlink and a directory are refused alike, before the store in the clone is
  // touched.
  for (const auto& artifact : {world.dir / "empty.bin", world.dir / "link.bin", world.dir.path()}) {
    const auto imported = import_h2_database_from_file(artifact, world.clone, std::nullopt);
    EXPECT_EQ(imported ? "ok" : imported.error().text(), "H2 database artifact is invalid") << artifact;
  }
  testing::write_file(world.dir / "taken.bin", "x");
  // An export does not overwrite an existing file.
  const auto exported = export_h2_database_to_file(world.clone, world.dir / "taken.bin", std::nullopt);
  EXPECT_EQ(exported ? "ok" : exported.error().text(), "database backup destination already exists");
  // The third argument is the cancel marker. Since taken.bin exists, the import finds itself
  // cancelled from the start.
  const auto cancelled = import_h2_database("new store", world.clone, world.dir / "taken.bin");
  EXPECT_EQ(cancelled ? "ok" : cancelled.error().text(), "account clone cancelled");
  // Neither the refused artifacts nor the cancelled import changed the store.
  EXPECT_EQ(testing::read_file(world.clone / "modules/configuration/data/app.mv.db"), "clone store");
}

TEST(LocalDuplication, SqlServerRestoresIntoANewOwnedContainerAndRewritesTheClone) {
  DuplicationWorld world;
  testing::ScopedEnv tmpdir("TMPDIR", world.dir.path().c_str());
  implementation::owned_container_probe_pause = std::chrono::milliseconds(0);
  configure_project(world.source, sql_server_database("pc_db"));
  // The clone names the same port and database as the source. Restoring there would collide with
  // the original, while a container of its own lets the copy keep the name pc_db.
  configure_project(world.clone, sql_server_database("pc_db"));
  auto& source = world.docker.add_container("source", 14331);
  source.databases.push_back({"pc_db", "6f1d2c3b-0000-4000-8000-0000000000aa", {}, "policy rows", true});
  auto outcome = duplicate_local_project_database(world.docker, world.source, world.clone, std::nullopt);
  ASSERT_EQ(outcome_text(outcome), "sql server");
  auto& sql = std::get<clone_outcome::SqlServer>(*outcome);
  // The database name stays pc_db on both sides and the port moves from 14331 to 49153, the host
  // port that docker gave the new container.
  EXPECT_EQ(sql.rewrite, (implementation::DatabaseEndpointRewrite{duplication_config.string(), "pc_db", "pc_db", 14331, 49153}));
  // The credential has been moved out of the receipt, since its place is now the clone's
  // configuration.
  EXPECT_FALSE(sql.receipt.target_connection);
  ASSERT_TRUE(sql.receipt.owned_container);
  auto* created = world.docker.container(sql.receipt.container_id);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->database("pc_db")->content, "policy rows");
  const std::string config = testing::read_file(world.clone / duplication_config);
  // The old user app and its password are gone from the URL, replaced by sa and the generated
  // password. The match stops after its first characters, because the rest differs from run to
  // run.
  EXPECT_NE(config.find("jdbc:sqlserver://localhost:49153;databaseName=pc_db;User=sa;Password=Vl7"), std::string::npos);
  EXPECT_EQ(world.clone_entries(), std::vector<std::string>{"modules"});
  EXPECT_EQ(source.databases.size(), 1u);
  // The backup file written inside the source container was removed again.
  EXPECT_TRUE(source.files.empty());

  // The receipt alone is enough to undo the copy, with no provider object that remembers the
  // import. The new container and its volume go, the source container stays.
  ASSERT_EQ(status_text(implementation::rollback_database_with_receipt(world.docker, sql.receipt)), "ok");
  EXPECT_EQ(world.docker.container(sql.receipt.container_id), nullptr);
  EXPECT_TRUE(world.docker.volumes.empty());
  EXPECT_NE(world.docker.container(source.id), nullptr);
}

TEST(LocalDuplication, SqlServerOutcomesWithoutACopy) {
  implementation::owned_container_probe_pause = std::chrono::milliseconds(0);
  // The rows are a source without a database entry, a clone with two equally valid local entries,
  // and a configured port that no container publishes. All three end as an unavailable outcome, so
  // the caller can keep the clone and show a warning.
  const struct {
    std::string what, source_config, clone_config;
    bool container;
    std::string expected;
  } cases[] = {
      {"no configuration", "", sql_server_database("pc_db"), true,
       "unavailable: Local SQL Server database configuration is missing"},
      {"ambiguous clone", sql_server_database("pc_db"), sql_server_database("pc_db") + sql_server_database("pc_db"), true,
       "unavailable: Cloned local SQL Server database configuration is ambiguous"},
      {"no container", sql_server_database("pc_db"), sql_server_database("pc_db"), false,
       "unavailable: Local SQL Server database is unavailable"},
  };
  for (const auto& [what, source_config, clone_config, container, expected] : cases) {
    DuplicationWorld world;
    configure_project(world.source, source_config);
    configure_project(world.clone, clone_config);
    if (container) {
      world.docker.add_container("source", 14331).databases.push_back({"pc_db", "g", {}, "rows", true});
    }
    EXPECT_EQ(outcome_text(duplicate_local_project_database(world.docker, world.source, world.clone, std::nullopt)), expected)
        << what;
  }
}

TEST(LocalDuplication, SqlServerNamingAndCancellation) {
  DuplicationWorld world;
  testing::ScopedEnv tmpdir("TMPDIR", world.dir.path().c_str());
  implementation::owned_container_probe_pause = std::chrono::milliseconds(0);
  configure_project(world.source, sql_server_database("pc_db"));
  // The name 9pc in the clone's configuration is not taken over as the target, and a generated one
  // is used instead.
  configure_project(world.clone, sql_server_database("9pc"));
  world.docker.add_container("source", 14331).databases.push_back({"pc_db", "g", {}, "rows", true});
  auto outcome = duplicate_local_project_database(world.docker, world.source, world.clone, std::nullopt);
  ASSERT_EQ(outcome_text(outcome), "sql server");
  const auto& name = std::get<clone_outcome::SqlServer>(*outcome).rewrite.new_database;
  EXPECT_TRUE(name.starts_with("VL_Clone_"));
  // The prefix VL_Clone_ has 9 characters, which leaves 20 for the generated part.
  EXPECT_EQ(name.size(), 29u);

  // A cancel marker that appears while the configuration is rewritten removes the new container.
  DuplicationWorld cancelled;
  // This second override of TMPDIR is destroyed before the first, so the original value comes back
  // in the right order.
  testing::ScopedEnv cancelled_tmpdir("TMPDIR", cancelled.dir.path().c_str());
  configure_project(cancelled.source, sql_server_database("pc_db"));
  configure_project(cancelled.clone, sql_server_database("pc_db"));
  cancelled.docker.add_container("source", 14331).databases.push_back({"pc_db", "g", {}, "rows", true});
  const fs::path cancel = cancelled.dir / "cancel";
  int removed_files = 0;
  cancelled.docker.before = [&](const std::vector<std::string>& args) {
    // The last in-container removal of the import comes right before the rewrite.
    if (args.size() > 3 && args[2] == "/bin/rm" && args.back().find("vl-restore-") != std::string::npos &&
        ++removed_files == 1) {
      testing::write_file(cancel, "");
    }
  };
  const auto stopped = duplicate_local_project_database(cancelled.docker, cancelled.source, cancelled.clone, cancel);
  EXPECT_EQ(outcome_text(stopped), "account clone cancelled");
  // The source container is the one left: the finished restore was undone along with its container
  // and volume.
  EXPECT_EQ(cancelled.docker.containers.size(), 1u);
  EXPECT_TRUE(cancelled.docker.volumes.empty());
}

TEST(TransferProvider, RoutesByExactFormat) {
  DuplicationWorld world;
  ProjectDatabaseTransferProvider provider(world.docker, std::nullopt);
  // The near misses differ from a real format in letter case, version number or a trailing space,
  // so matching has to be exact, without trimming or folding.
  for (const std::string format : {"H2-file-v1", "h2-file-v2", "mssql-backup-v1 ", "other"}) {
    // An unknown format is a regular answer with a message, not an error. The three queries below
    // likewise succeed and answer no or nothing.
    EXPECT_EQ(*provider.import_artifact_for_format(format, "bytes", "Db_1", world.clone).value().message, "Not available");
    EXPECT_FALSE(*provider.file_import_available_for_format(format, world.clone));
    EXPECT_FALSE(*provider.default_import_database_name(format, world.clone));
    EXPECT_FALSE(*provider.database_exists_for_format(format, "x"));
  }
  // Under a known format the database name is checked and x is refused. The loop above passed the
  // same name without an error, so an unknown format is turned away before the name is looked at.
  EXPECT_EQ(provider.database_exists_for_format("h2-file-v1", "x").error().text(), "target database name is invalid");
  // The clone has no configuration at this point, so the H2 name is fixed. The SQL Server name
  // below is read from the configuration and needs the file written first.
  EXPECT_EQ(**provider.default_import_database_name("h2-file-v1", world.clone), "VL_H2_Clone");
  configure_project(world.clone, sql_server_database("Clone_db"));
  EXPECT_EQ(**provider.default_import_database_name("mssql-backup-v1", world.clone), "Clone_db");
  // An engine that cannot be reached makes the import unavailable instead of failing the question.
  world.docker.unavailable = true;
  EXPECT_FALSE(*provider.file_import_available_for_format("mssql-backup-v1", world.clone));
  // A default result belongs to no import, so the answer is an empty optional, not an error about
  // a missing credential.
  EXPECT_FALSE(*provider.take_target_connection("Clone_db", DatabaseImportResult{}));
}

}  // namespace
}  // namespace velmora::project_database_transfer
