/*
 * Runs H2 database restores on temporary projects and checks the files left on disk and the exact
 * error texts. RestoreProject builds a project, and its run method drives the command with file
 * locks, the server guard and the H2 proof, while a backend that refuses stands in for SQL Server.
 * A dry run yields a token, and the real run must bring it back while the inputs are unchanged.
 * Other tests call the exchange directly with hooks, or have a helper process killed midway, and
 * then look at the database and the names left beside it.
 */
#include "database_restore/restore_command.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "backup/database_target.hpp"
#include "database/h2_bundle/stage_proof.hpp"
#include "database/h2_project.hpp"
#include "database_restore/h2_exchange.hpp"
#include "platform/fs.hpp"
#include "process/bounded_output.hpp"
#include "project/zedorizid_project.hpp"
#include "support/fake_java.hpp"
#include "support/loopback_ports.hpp"
#include "support/temp_dir.hpp"

namespace velmora::database_restore {
namespace {

namespace fs = std::filesystem;

// A real H2 store, made once: every backup here is a copy of it.
const std::string& h2_backup_bytes() {
  // The rows hold 1,000 * 3,000 = 3,000,000 characters of names. The store has to be longer than
  // the 5,000 and 8,192 byte prefixes that a later test cuts from it.
  static const std::string bytes =
      testing::h2_store_bytes("CREATE TABLE PC_ACCOUNT (ID BIGINT PRIMARY KEY, NAME VARCHAR(4000));\n"
                              "INSERT INTO PC_ACCOUNT SELECT X, REPEAT('n', 3000) FROM SYSTEM_RANGE(1, 1000);\n");
  return bytes;
}

// A PolicyCenter project whose Application "Server" runs environment "dev" on an H2 file
// db/pc.mv.db (bytes of its own: only the backup is ever opened), the project's H2 JAR, and a
// real H2 backup beside it.
struct RestoreProject {
  // Members are initialised in the order they are declared, so jdk must stay first: root and
  // backup are made from it, and database from root. It is also destroyed last.
  testing::FakeJdk jdk;
  fs::path root = jdk.project("project");
  fs::path database = root / "db/pc.mv.db";
  fs::path backup = jdk.base() / "backup.mv.db";
  std::uint16_t port = testing::free_loopback_port();
  std::vector<nlohmann::json> progress;

  RestoreProject() {
    fs::create_directories(root / ".idea/settings");
    testing::write_file(root / ".idea/settings/idea.properties", "idea.config.path=x\n");
    // The port and environment here are the ones the running-server test gives its child process,
    // so that the guard can match the two.
    testing::write_server_run_configuration(root, fmt::format("-Dgw.port={} -Dgw.pc.env=dev", port));
    // The URL names the database without its .mv.db suffix. Taken from modules/configuration,
    // ../../db/pc is db/pc under the root, which is the file that the database member names.
    testing::write_file_creating_parents(
        root / "modules/configuration/config/database-config.xml",
        R"(<database-config><database env="dev" name="PolicyCenterDatabase" dbtype="h2">)"
        R"(<dbcp-connection-pool jdbc-url="jdbc:h2:file:../../db/pc"/></database></database-config>)");
    // These bytes are not an H2 store, so a test can tell the old database from the restored one
    // by content alone.
    testing::write_file_creating_parents(database, "old database bytes", 0600);
    fs::create_directories(root / "admin/lib");
    fs::copy_file(testing::kDebianH2Jar, root / "admin/lib/h2-2.1.214.jar");
    testing::write_file(backup, h2_backup_bytes());
  }
  // The token decides the mode. Without one this is a dry run with no progress output; with one it
  // is a real run that reports progress. Tests that need a contradictory request change the fields
  // afterwards.
  DatabaseRestoreRequest request(std::optional<std::string> token = std::nullopt) const {
    return {root, "Server", "dev", backup, !token.has_value(), token, token.has_value()};
  }
  // Locks, guard and proof are made anew on each call, so nothing but the files on disk and the
  // progress vector carries over from one run to the next.
  Result<DatabaseRestoreReport> run(const DatabaseRestoreRequest& request) {
    const FileRestoreLockProvider locks;
    const FreshConfiguredServerGuard guard;
    const NoSqlServer backend;
    database::h2_bundle::ShellH2StageProof proof;
    // Each line is parsed as it arrives, so a line that is not valid JSON throws and fails the
    // test. Lines are appended, and a test that runs twice has to clear progress itself.
    DatabaseRestoreProgressReporter reporter(request.progress_json, [this](std::string_view line) {
      progress.push_back(nlohmann::json::parse(line));
    });
    return run_with_dependencies_and_progress(request, locks, guard, backend, proof, reporter);
  }
  // The prefix covers more than stage files, whose names go on with "stage-". Directory order is
  // unspecified, so callers compare the result with an empty list or search it by name.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(database.parent_path())) {
      if (entry.path().filename().string().starts_with(".pc.mv.db.vl-h2-")) names.push_back(entry.path().filename());
    }
    return names;
  }
  // No SQL Server here: an H2 plan never asks.
  struct NoSqlServer final : SqlServerRestoreBackend {
    // Both methods return an error, so an H2 plan that strayed into the SQL Server path would fail
    // its test.
    Result<SqlServerTargetIdentities> inspect(std::uint16_t, std::string_view) const override {
      return VelmoraError::message("no SQL Server");
    }
    Result<std::vector<std::string>> restore_with_progress(const fs::path&, const SqlServerRestoreTarget&,
                                                           std::string_view, const std::function<Status()>&,
                                                           const RestoreProgressSink&) const override {
      return VelmoraError::message("no SQL Server");
    }
  };
};

// Success becomes "ok", so one string comparison covers both outcomes and a failed check prints
// the real error.
std::string error_text(const Result<DatabaseRestoreReport>& result) { return result ? "ok" : result.error().text(); }

TEST(RestoreDatabaseCommand, DryRunThenRealRunRestoresTheH2FileH2RealJvm) {
  RestoreProject project;
  const auto planned = project.run(project.request());
  ASSERT_TRUE(planned) << planned.error().text();
  // The report is converted to JSON so that the checks below see the names and values a reader of
  // the output gets, not the C++ fields.
  nlohmann::ordered_json report = *planned;
  EXPECT_EQ(report["schema_version"], "database_restore.v1");
  EXPECT_EQ(report["phase"], "planned");
  EXPECT_EQ(report["backend"], "h2");
  EXPECT_EQ(report["target_label"], "db/pc.mv.db");
  EXPECT_EQ(report["warnings"], nlohmann::ordered_json::array());
  EXPECT_EQ(report["source_size_bytes"], fs::file_size(project.backup));
  const std::string token = report["confirmation_token"];
  ASSERT_EQ(token.size(), 64u);
  // A dry run asks for no progress and must leave the database as it was; the next two checks hold
  // it to that.
  EXPECT_TRUE(project.progress.empty());
  EXPECT_EQ(testing::read_file(project.database), "old database bytes");

  // A token in upper case is not the token.
  std::string upper = token;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_text(project.run(project.request(upper))),
            "database restore confirmation is stale or does not match the current plan");

  // The refused run above had progress switched on and may have added lines, so they are dropped
  // before the run whose sequence is checked.
  project.progress.clear();
  const auto restored = project.run(project.request(token));
  ASSERT_TRUE(restored) << restored.error().text();
  report = *restored;
  EXPECT_EQ(report["phase"], "completed");
  EXPECT_EQ(report["restored"], true);
  EXPECT_TRUE(report["confirmation_token"].is_null());
  // The restored file must equal the backup byte for byte: opening the backup to prove it must not
  // alter what is installed.
  EXPECT_EQ(testing::read_file(project.database), testing::read_file(project.backup));
  // Masking with all keeps the permission and special bits, so the mode has to be exactly 0600.
  EXPECT_EQ(fs::status(project.database).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(project.leftovers().empty());
  ASSERT_GE(project.progress.size(), 6u);
  // Starting at 0 and moving up with each line, this checks that percent never falls from one
  // phase to the next. Equal values may follow each other when only the phase or message changes.
  unsigned last = 0;
  for (const auto& line : project.progress) {
    EXPECT_EQ(line["schema_version"], "database_restore_progress.v1");
    EXPECT_GE(line["percent"].get<unsigned>(), last);
    last = line["percent"];
  }
  EXPECT_EQ(project.progress.front()["message"], "Validating restore inputs");
  EXPECT_EQ(project.progress.back()["phase"], "completed");
  EXPECT_EQ(project.progress.back()["percent"], 100);
}

TEST(RestoreDatabaseCommand, RefusesStaleTokensLocksAndInexactInputsH2RealJvm) {
  RestoreProject project;
  const std::string token = project.run(project.request())->confirmation_token.value();
  // The same content with a new modification time makes the token stale.
  struct timespec times[2] = {{0, UTIME_NOW}, {1'000'000, 0}};
  // The second entry sets the modification time to 1,000,000 s after the epoch, and the first sets
  // the access time to now. The bytes are untouched, so the time alone must make the token stale.
  ASSERT_EQ(::utimensat(AT_FDCWD, project.backup.c_str(), times, 0), 0);
  EXPECT_EQ(error_text(project.run(project.request(token))),
            "database restore confirmation is stale or does not match the current plan");
  EXPECT_EQ(testing::read_file(project.database), "old database bytes");

  // Other bytes of the same size under the same modification time: the digest the copy takes is
  // not the planned one, and the copy goes again.
  const std::string before = project.run(project.request())->confirmation_token.value();
  struct stat st{};
  // The time is read before the write below, which changes it, so that it can be put back
  // afterwards.
  ASSERT_EQ(::stat(project.backup.c_str(), &st), 0);
  std::string other = h2_backup_bytes();
  // Flipping one bit in the middle changes the digest but not the size.
  other[other.size() / 2] ^= 1;
  testing::write_file(project.backup, other);
  // UTIME_OMIT leaves the access time alone, and st_mtim carries the nanoseconds, so the
  // modification time goes back exactly. Size and time now match the plan, and only the content
  // differs.
  const struct timespec same[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, project.backup.c_str(), same, 0), 0);
  EXPECT_EQ(error_text(project.run(project.request(before))),
            "database restore confirmation is stale or does not match the current plan");
  EXPECT_EQ(testing::read_file(project.database), "old database bytes");
  EXPECT_EQ(project.leftovers(), std::vector<std::string>{});

  // The backup has changed since the last plan, so a new token is needed here; otherwise the run
  // below could be refused as stale and not because of the lock.
  const auto fresh = project.run(project.request())->confirmation_token.value();
  const FileRestoreLockProvider locks;
  // The lock is held until the end of the test, so the refusals further down are returned while it
  // is taken. They must name the bad input and not the active restore.
  const auto held = locks.acquire(project.request(fresh));
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(error_text(project.run(project.request(fresh))), "another restore is already active for this database target");
  const char* home = std::getenv("HOME");
  // The file name comes from the canonical project root, so two spellings of one path lead to the
  // same lock.
  EXPECT_TRUE(fs::exists(fs::path(home) / ".velmora/database-restore-locks" /
                         (restore_lock_key(fs::canonical(project.root)) + ".lock")));

  auto both = project.request(fresh);
  both.dry_run = true;
  EXPECT_EQ(error_text(project.run(both)), "database restore dry-run cannot include a confirmation token");
  auto neither = project.request();
  // request() without a token sets dry_run; clearing it leaves neither a dry run nor a token.
  neither.dry_run = false;
  EXPECT_EQ(error_text(project.run(neither)), "database restore requires the dry-run confirmation token");
  auto spaced = project.request();
  // The trailing space must not be trimmed away: the name has to match "Server" exactly.
  spaced.application_name = "Server ";
  EXPECT_EQ(error_text(project.run(spaced)), "database restore requires an exact case-sensitive Application name");
  auto other_env = project.request();
  // The Application runs dev, so asking for local has to fail even though the Application name is
  // right.
  other_env.env = "local";
  EXPECT_EQ(error_text(project.run(other_env)),
            "selected Application environment does not match the requested database environment");
}

TEST(RestoreDatabaseCommand, TheRunningServerBlocksTheRestore) {
  RestoreProject project;
  const std::string token = project.run(project.request())->confirmation_token.value();
  // The child starts after planning and no input file changes, so the token still fits and the
  // running server is the reason for the refusal. Its port, environment and root are those of the
  // project, and it lives until the end of the test.
  const testing::ReportingChild server(
      testing::java_argv(project.jdk, {"-Dgw.port=" + std::to_string(project.port), "-Dgw.pc.env=dev",
                                       "-Dgw.devroot.dir=" + project.root.string(), testing::kServerMain}),
      std::vector<std::string>{fmt::format("FAKE_LISTEN=127.0.0.1:{}", project.port)});
  EXPECT_EQ(error_text(project.run(project.request(token))),
            "database restore is blocked while the selected Application server is running");
  EXPECT_EQ(testing::read_file(project.database), "old database bytes");
}

TEST(RestoreDatabaseCommand, LockFilesMustBePrivate) {
  RestoreProject project;
  const fs::path locks = fs::path(std::getenv("HOME")) / ".velmora/database-restore-locks";
  const fs::path lock = locks / (restore_lock_key(fs::canonical(project.root)) + ".lock");
  const FileRestoreLockProvider provider;
  // An acquire with nothing arranged succeeds, which ties the refusals below to what each case
  // does to the lock file.
  ASSERT_TRUE(provider.acquire(project.request()));
  // Each arrange breaks one property of the lock file. Mode 0644 lets others read it, the hard
  // link raises its link count to 2, and the symbolic link puts something other than a regular
  // file under its name.
  const struct {
    std::string what;
    std::function<void()> arrange;
    std::string expected;
  } cases[] = {
      {"mode 0644", [&] { fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read); },
       "database restore lock file ownership is invalid"},
      {"second link", [&] { fs::create_hard_link(lock, locks / "other"); }, "database restore lock file ownership is invalid"},
      {"symbolic link", [&] { fs::create_symlink(locks / "elsewhere", lock); }, "database restore lock file is invalid"},
  };
  for (const auto& [what, arrange, expected] : cases) {
    // Both names are removed in each round, because what the previous case arranged would
    // otherwise decide the next result. For a symbolic link, remove takes the link and not its
    // target.
    fs::remove(lock);
    fs::remove(locks / "other");
    // The first two cases alter an existing lock file, so one is made here. The symbolic link
    // needs the name to be free, since create_symlink fails when it is taken.
    if (what != "symbolic link") {
      ASSERT_TRUE(provider.acquire(project.request())) << what;
    }
    arrange();
    const auto held = provider.acquire(project.request());
    EXPECT_EQ(held ? "ok" : held.error().text(), expected) << what;
  }
}

// The H2 exchange disturbed at its named moments leaves the old or the new database, never neither.
std::string stage_name(const RestoreProject& project) {
  // This returns the first match, which is enough while a project has one stage, and an empty
  // string when there is none.
  for (const auto& entry : fs::directory_iterator(project.root / "db")) {
    if (entry.path().filename().string().starts_with(".pc.mv.db.vl-h2-stage-")) return entry.path().filename();
  }
  return "";
}

struct AlwaysStopped final : ServerStopGuard {
  // Taking the server check out of play leaves the hook as the one source of trouble in the
  // exchange tests.
  Status ensure_stopped(const fs::path&, std::string_view) const override { return ok(); }
};

TEST(H2StagedExchange, DisturbedMomentsLeaveOneWholeDatabaseH2RealJvm) {
  // A hook is called with the name of each moment and acts on its own, ignoring the others.
  // Besides "old" and "new", database_holds can be "moved old", meaning the old database is looked
  // for under db-moved.
  const struct {
    std::string what;
    std::function<void(RestoreProject&, std::string_view)> hook;
    std::string expected;
    std::string database_holds;  // "old" or "new"
  } cases[] = {
      {"parent replaced before commit",
       [](RestoreProject& p, std::string_view moment) {
         // The path db still exists afterwards but is another, empty directory. A check of the
         // path alone would miss this, so the commit has to notice that the directory itself
         // changed.
         if (moment != "immediately before H2 commit") return;
         fs::rename(p.root / "db", p.root / "db-moved");
         fs::create_directory(p.root / "db");
       },
       "H2 target parent changed immediately before H2 commit", "moved old"},
      {"lock file during commit",
       [](RestoreProject& p, std::string_view moment) {
         // H2 names its lock file after the database, so pc.lock.db belongs to pc.mv.db. It
         // appears once the commit is under way, after any earlier look for it.
         if (moment == "during H2 commit") testing::write_file(p.root / "db/pc.lock.db", "");
       },
       "H2 restore is blocked by an active lock file", "old"},
      {"second link to the database",
       [](RestoreProject& p, std::string_view moment) {
         // The content stays the same and only the link count rises to 2, which must be enough to
         // refuse the commit.
         if (moment == "immediately before H2 commit") fs::create_hard_link(p.database, p.root / "pc-link");
       },
       "H2 target must be a current-user-owned, single-link regular file", "old"},
      {"stage mode changed during the copy",
       [](RestoreProject& p, std::string_view moment) {
         // The mode goes from 0600 to 0400. It is stricter than before but no longer exact, and
         // the stage is refused.
         if (moment != "during H2 staging copy") return;
         for (const auto& entry : fs::directory_iterator(p.root / "db")) {
           if (entry.path().filename().string().starts_with(".pc.mv.db.vl-h2-stage-")) fs::permissions(entry.path(), fs::perms::owner_read);
         }
       },
       "H2 staging must retain exact owner-only mode 0600", "old"},
      {"names swapped back right after the exchange",
       [](RestoreProject& p, std::string_view moment) {
         // After the exchange pc.mv.db is the new file and the stage name is the old one. The hook
         // swaps them back, and the restore's own undo swaps them once more, so the error comes
         // with the new database in place.
         if (moment != "immediately after H2 exchange") return;
         const int dir = ::open((p.root / "db").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_TRUE(platform::rename_in_directory(dir, stage_name(p), "pc.mv.db", platform::RenameMode::exchange));
         ::close(dir);
       },
       "H2 restore namespace changed during commit; the exchanged entries were restored", "new"},
      {"second link to the old database before its removal",
       [](RestoreProject& p, std::string_view moment) {
         // By now the old database sits under the stage name. A second link to it stops its
         // removal, but the new database is already verified, so the restore succeeds with a
         // warning.
         if (moment == "after H2 commit verification") fs::create_hard_link(p.root / "db" / stage_name(p), p.root / "old-link");
       },
       "ok", "new"},
      {"parent moved away after verification and back before the rollback",
       [](RestoreProject& p, std::string_view moment) {
         // The failure is found while db is an empty substitute, and the real directory is back
         // before the rollback starts. The rollback can then reach both files and return the old
         // database to its name.
         if (moment == "after H2 commit verification") {
           fs::rename(p.root / "db", p.root / "db-moved");
           fs::create_directory(p.root / "db");
         }
         if (moment == "immediately before H2 rollback") {
           // remove deletes a directory only if it is empty and throws otherwise, so this also
           // fails if anything was written into the substitute.
           fs::remove(p.root / "db");
           fs::rename(p.root / "db-moved", p.root / "db");
         }
       },
       "H2 target parent changed after H2 commit verification", "old"},
  };
  for (const auto& [what, hook, expected, holds] : cases) {
    // A new project for each case keeps moved directories and extra links from reaching the next
    // one.
    RestoreProject project;
    DatabaseRestoreProgressReporter reporter(false);
    // The inputs are built by hand, going round the token, the lock and the server guard. Each
    // result is dereferenced unchecked, as this setup is expected to resolve.
    const auto source = *inspect_restore_source(project.backup);
    const auto target = *backup::resolve_database_target(project::ZedorizidProject(fs::canonical(project.root)), "dev");
    const auto h2 = *resolve_h2_target(fs::canonical(project.root), fs::canonical(project.root), target.connection);
    const H2RestoreInputs inputs{fs::canonical(project.root), "Server", source, h2, {}};
    database::h2_bundle::ShellH2StageProof proof;
    // The proof is prepared with the project root, where the H2 JAR lies, before the exchange is
    // given it.
    ASSERT_TRUE(proof.prepare(inputs.project_root, ""));
    const auto result = execute_h2_restore_with_exchange_hooks_and_progress(
        inputs, AlwaysStopped{}, proof, reporter, [&](std::string_view moment) { hook(project, moment); });
    EXPECT_EQ(result ? "ok" : result.error().text(), expected) << what;
    // The result holds warnings only on success, so it is tested before it is dereferenced. The
    // pending cleanup must be reported because the old file is still there.
    if (result && what == "second link to the old database before its removal") {
      EXPECT_EQ(*result, std::vector<std::string>{"H2 restore completed; owned rollback cleanup remains pending"});
    }
    const fs::path database = holds == "moved old" ? project.root / "db-moved/pc.mv.db" : project.database;
    // The content is checked after failures as well as success: an error text alone does not say
    // which database was left in place.
    EXPECT_EQ(testing::read_file(database), holds == "new" ? testing::read_file(project.backup) : "old database bytes") << what;
  }
}

}  // namespace
}  // namespace velmora::database_restore

namespace velmora::database_restore {
namespace {

// A backup with the right name that is not a whole H2 database never replaces the database.
TEST(RestoreDatabaseCommand, ABackupThatDoesNotOpenIsRefusedH2RealJvm) {
  const std::string whole = h2_backup_bytes();
  std::string other_version = whole;
  for (std::size_t at = other_version.find("format:2"); at != std::string::npos;
       at = other_version.find("format:2", at + 1)) {
    // In "format:2" the digit is at offset 7. Changing it to 3 keeps the file length and leaves
    // nothing at this spot for the next search to find.
    other_version[at + 7] = '3';
  }
  // The inputs fail at different depths. 5,000 bytes end partway through the second 4,096-byte
  // block, while 8,192 bytes are exactly the two header blocks of an H2 store with no data after
  // them.
  const struct {
    std::string what;
    std::string bytes;
  } cases[] = {
      {"truncated", whole.substr(0, 5000)},
      {"random bytes", [] {
         // The content differs on each run, so the refusal can't depend on one particular pattern
         // of bytes.
         std::string random(70'000, '\0');
         std::FILE* source = std::fopen("/dev/urandom", "rb");
         EXPECT_EQ(std::fread(random.data(), 1, random.size(), source), random.size());
         std::fclose(source);
         return random;
       }()},
      {"headers without a body", whole.substr(0, 8192)},
      {"another format version", other_version},
  };
  for (const auto& [what, bytes] : cases) {
    RestoreProject project;
    // The bad bytes are written before planning, so the token fits them and the real run can't be
    // refused as stale.
    testing::write_file(project.backup, bytes);
    const auto planned = project.run(project.request());
    // The dry run accepts each of these backups: that they don't open comes out in the real run,
    // which has to stop before it touches the database.
    ASSERT_TRUE(planned) << what << ": " << planned.error().text();
    EXPECT_EQ(error_text(project.run(project.request(planned->confirmation_token))),
              fmt::format("H2 restore source `{}` does not open as an H2 database; the database was not changed: use "
                          "a complete backup made with this project's H2 version",
                          fs::canonical(project.backup).string()))
        << what;
    EXPECT_EQ(testing::read_file(project.database), "old database bytes") << what;
    EXPECT_EQ(project.leftovers(), std::vector<std::string>{}) << what;
  }
}

// A project without its H2 JAR can't prove a backup: the dry run says so.
TEST(RestoreDatabaseCommand, TheDryRunNeedsTheProjectsH2Jar) {
  RestoreProject project;
  // The rest of the project is as in the tests whose dry run succeeds, so the missing JAR accounts
  // for the refusal.
  fs::remove(project.root / "admin/lib/h2-2.1.214.jar");
  EXPECT_EQ(error_text(project.run(project.request())),
            "H2 restore needs the project's H2 JAR and a Java runtime to prove the backup opens: a project-local "
            "admin/lib/h2-*.jar was not found");
}

// The restore killed at each of its moments: the next run (a dry run) resolves what it left from
// its record, the old database in place, and the restore then completes.
TEST(H2StagedExchange, TheNextRunResolvesWhatAKilledRestoreLeftH2RealJvm) {
  const struct {
    std::string moment;
    int count;
  } kills[] = {
      {"after H2 restore record written", 1}, {"after staging created", 1},
      {"during H2 staging copy", 2},          {"during H2 stage proof", 1},
      {"immediately before H2 commit", 1},    {"immediately after H2 exchange", 1},
      {"after H2 commit verification", 1},
  };
  for (const auto& [moment, count] : kills) {
    SCOPED_TRACE(moment);
    RestoreProject project;
    process::CommandSpec spec(testing::helper_path("h2_restore_crash_driver").string());
    // The driver takes its arguments by position: project root, backup, moment, count.
    spec.args = {project.root.string(), project.backup.string(), moment, std::to_string(count)};
    // The driver gets 60 s, and 1 << 16 limits each captured output to 65,536 bytes.
    auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(60), 1 << 16, 1 << 16);
    ASSERT_TRUE(ran) << ran.error().text();
    // An ordinary exit status lies between 0 and 255, so -1 marks a driver that did not exit by
    // itself. One that ran to the end of the restore would fail here.
    ASSERT_EQ(ran->exit_code, -1) << ran->stderr_bytes;
    // Something must be left behind, or the checks below would pass with nothing to resolve.
    EXPECT_FALSE(project.leftovers().empty());

    // For a kill after the exchange, pc.mv.db holds the new file and the stage name the old one,
    // so this dry run has to swap them back. For the earlier moments it has only to remove what
    // was left.
    const auto planned = project.run(project.request());
    ASSERT_TRUE(planned) << planned.error().text();
    EXPECT_EQ(testing::read_file(project.database), "old database bytes");
    EXPECT_EQ(project.leftovers(), std::vector<std::string>{});
    // The token comes from the plan made after the leftovers were resolved, so it fits the old
    // database that is now back in place.
    const auto restored = project.run(project.request(planned->confirmation_token));
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(testing::read_file(project.database), h2_backup_bytes());
  }
}

// What no record describes, or a replaced database that changed since, is named and kept.
TEST(H2StagedExchange, WhatTheRecordCannotProveIsNamedH2RealJvm) {
  RestoreProject project;
  // The name has the stage prefix and 24 more characters, so it looks like a stage, but no record
  // was written for it. The 19 bytes in the expected message are the length of the text written
  // here.
  const fs::path stray = project.root / "db/.pc.mv.db.vl-h2-stage-0123456789abcdefghijklmn";
  testing::write_file(stray, "from an old version");
  // The messages print resolved paths, so the expected text is built from the canonical directory.
  const std::string dir = fs::canonical(project.root / "db").string();
  EXPECT_EQ(error_text(project.run(project.request())),
            fmt::format("H2 restore could not resolve what an earlier restore left beside `{0}/pc.mv.db`: "
                        "`{0}/.pc.mv.db.vl-h2-stage-0123456789abcdefghijklmn` (19 bytes), which no H2 restore record "
                        "describes; move those files out of `{0}` or remove them, then restore again",
                        dir));
  EXPECT_EQ(testing::read_file(stray), "from an old version");
  // Other commands name it too, and say what resolves it.
  EXPECT_EQ(validate_supported_h2_cleanup_configuration(project.root, "dev").error().text(),
            fmt::format("H2 restore has unresolved operation-owned artifacts: "
                        "`{0}/.pc.mv.db.vl-h2-stage-0123456789abcdefghijklmn`; restore-database resolves what it can "
                        "prove on its next run, or move them out of `{0}`",
                        dir));
  // The stray file would block the runs below with the same refusal, so it goes before the second
  // half begins.
  fs::remove(stray);

  // Killed after the exchange, then the replaced database (now under the stage's name) written to.
  process::CommandSpec spec(testing::helper_path("h2_restore_crash_driver").string());
  spec.args = {project.root.string(), project.backup.string(), "immediately after H2 exchange", "1"};
  auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(60), 1 << 16, 1 << 16);
  ASSERT_TRUE(ran && ran->exit_code == -1);
  std::string stage;
  for (const auto& name : project.leftovers()) {
    // The prefix used by leftovers is shorter and can match other restore files too, so the stage
    // is picked out by its longer one.
    if (name.starts_with(".pc.mv.db.vl-h2-stage-")) stage = name;
  }
  ASSERT_FALSE(stage.empty());
  // The text is longer than the 18 bytes of the old database, so the file no longer matches what
  // was replaced. The mode stays 0600, which leaves the content as the difference.
  testing::write_file(project.root / "db" / stage, "old database bytes, changed", 0600);
  const std::string refused = error_text(project.run(project.request()));
  // Only the part that names the file and the reason is compared, so the rest of the message may
  // change without breaking this test.
  EXPECT_NE(refused.find(fmt::format("`{}/{}` holds the database an interrupted restore replaced, changed since",
                                     dir, stage)),
            std::string::npos)
      << refused;
  // Neither file may be touched: the changed old database stays under the stage name and the
  // restored one under pc.mv.db, so the refusal loses no data.
  EXPECT_EQ(testing::read_file(project.root / "db" / stage), "old database bytes, changed");
  EXPECT_EQ(testing::read_file(project.database), h2_backup_bytes());
}

}  // namespace
}  // namespace velmora::database_restore
