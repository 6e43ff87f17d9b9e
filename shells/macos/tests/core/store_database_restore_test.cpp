// Database restore from the app: plan, confirmation, the run with the plan's token and its
// progress, the refusals before any run, plans that must not be offered, and the guard.

#include <gtest/gtest.h>

#include "ide_config/database_access.hpp"
#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using testing::StoreHarness;

// Drives the restore from its first request to its outcome against an engine command with canned
// replies. A dry run returns a plan, the plan waits for confirmation, and the confirmed run calls
// the same command again with the plan's token. RestoreStore sets up a polled store and confirms
// database access, without which a request stops before it looks at the backup path. The tests
// call the store's database controller, run the harness until a phase or status appears, then
// check the row's state, the alert and the command's arguments. One report builder serves both
// runs, its flag flipping the phase and the result fields together.
std::string restoreReport(bool plan, const std::string& backup, const std::string& token = "tok-1",
                          const std::string& warnings = "[]") {
  // The arguments are spliced in unescaped: backup and token land between quotes, so neither may
  // hold a quote or backslash, and warnings must already be the text of a JSON array.
  return std::string(R"({"schema_version":"database_restore.v1","phase":")") + (plan ? "planned" : "completed") +
         R"(","dry_run":)" + (plan ? "true" : "false") + R"(,"completed":)" + (plan ? "false" : "true") +
         R"(,"restored":)" + (plan ? "false" : "true") +
         R"(,"rolled_back":false,"project_root":"/w/p","application_name":"Server","environment":"local",)"
         R"("backend":"h2","target_label":"db","backup_path":")" +
         backup + R"(","source_size_bytes":10,"confirmation_token":")" + token + R"(","warnings":)" + warnings + "}";
}

// Call make() before the other members, since store() dereferences the harness's store and they
// all reach it that way.
struct RestoreStore {
  StoreHarness h;
  bool make(const std::vector<std::string>& roots = {"/w/p"}) {
    std::vector<std::string> entries;
    for (const auto& root : roots) {
      testing::DiscoveryEntryJSON json;
      // The id is the last part of the root, so "/w/p" becomes "p". A root without a slash is kept
      // whole, because npos + 1 wraps to 0.
      json.id = root.substr(root.rfind('/') + 1);
      json.root = root;
      json.environment = "local";
      json.h2RestoreOnly = true;
      entries.push_back(testing::discoveryEntryJSON(json));
    }
    return h.makePollingProjects(roots.front(), entries);
  }
  AppStore& store() { return *h.store; }
  IdeDiscoveryEntry entry(std::size_t i = 0) { return store().ideDiscoveryEntries().at(i); }
  // A live answer of the database check for the entry.
  bool confirmAccess(const IdeDiscoveryEntry& e) {
    h.answer("check-database-access", R"({"schema_version":1,"project_root":")" + e.projectRoot() +
                                          R"(","application_name":"Server","environment":"local",)"
                                          R"("backend":"h2_file","available":true})");
    (void)store().database().refreshDatabaseAccess(e, "");
    // The answer arrives later, on the actor, so the state is polled until it exists and says
    // available. The result is false if that does not happen, which lets the caller assert on it.
    return h.runUntil([&] {
      const auto state = store().database().databaseAccessState(e);
      return state && state->isAvailable();
    });
  }
  // An empty result means the row has no restore state at all. The tests use it to tell a cleared
  // row from one that ended in some phase.
  std::optional<DatabaseRestoreOperationPhase> phase(const IdeDiscoveryEntry& e) {
    const auto state = store().database().databaseRestoreState(e);
    return state ? std::optional(state->phase) : std::nullopt;
  }
  std::string alertMessage() {
    const auto& alert = store().serverActionSafetyAlert();
    return alert ? alert->message : "";
  }
};

TEST(StoreDatabaseRestore, APlanIsConfirmedThenRestoredWithItsTokenWhileProgressReachesTheRow) {
  RestoreStore s;
  ASSERT_TRUE(s.make());
  auto& store = s.store();
  const auto entry = s.entry();
  ASSERT_TRUE(s.confirmAccess(entry));
  store.database().setDatabaseRestoreBackupPath("  /b/x.h2.zip \n", entry);
  EXPECT_EQ(store.database().databaseRestoreBackupPath(entry), "/b/x.h2.zip");
  // The last argument is the number of the call being answered: the first call gets the plan, the
  // second plays the script below. That is how one command name yields both a dry run and an
  // execution.
  s.h.answer("restore-database", restoreReport(true, "/b/x.h2.zip"), 1);
  const auto progress = [](const std::string& message, int percent) {
    return R"(err:{"schema_version":"database_restore_progress.v1","phase":"copying","message":")" + message +
           R"(","percent":)" + std::to_string(percent) + "}\\n";
  };
  // The pauses leave each progress line standing long enough for runUntil to see its status before
  // the next replaces it. The percentages are out of range on purpose of the check: 150 has to
  // show as 100% and -5 as 0%. Of the three warnings, one needs trimming and one is empty.
  s.h.script("restore-database",
             {progress("Copying backup", 150), "sleep:400", progress("Checking", -5), "sleep:400",
              "out:" + restoreReport(false, "/b/x.h2.zip", "tok-1", R"(["  Index rebuilt  ","","Stats stale"])"),
              "exit:0"},
             2);
  store.database().requestIDEProjectDatabaseRestore(entry);
  // The actor has not run since the request, so the status and the preparing phase must be set
  // inside the request call itself.
  EXPECT_EQ(store.statusText(), "Preparing database restore");
  EXPECT_EQ(s.phase(entry), DatabaseRestoreOperationPhase::preparing);
  ASSERT_TRUE(s.h.runUntil([&] { return store.database().databaseRestoreToConfirm().has_value(); }));
  EXPECT_EQ(s.h.arguments("restore-database", 1),
            (std::vector<std::string>{"restore-database", "--project-root", "/w/p", "--application-name", "Server",
                                      "--env", "local", "--backup-path", "/b/x.h2.zip", "--dry-run", "--pretty"}));
  EXPECT_EQ(store.statusText(), "Database restore needs confirmation");
  EXPECT_EQ(store.database().databaseRestoreState(entry)->message, "Ready for confirmation");
  // The path cannot change under a prepared plan, and the row's other actions are refused.
  store.database().setDatabaseRestoreBackupPath("/b/other.h2", entry);
  EXPECT_EQ(store.database().databaseRestoreBackupPath(entry), "/b/x.h2.zip");
  // A trailing slash on the root and a blank second argument still find the busy row, so the
  // lookup cannot be a plain comparison of the strings given.
  EXPECT_TRUE(store.database().blockActiveDatabaseRestore("/w/p/", std::string("  "), "Start"));
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Start unavailable");
  EXPECT_EQ(s.alertMessage(), "Wait for the database restore for this project to finish.");

  store.database().runConfirmedDatabaseRestore(*store.database().databaseRestoreToConfirm());
  // Confirming takes the pending plan away and enters the restoring phase at once, before the
  // actor gets a turn. The same plan is therefore no longer on offer while its run is under way.
  EXPECT_FALSE(store.database().databaseRestoreToConfirm().has_value());
  EXPECT_EQ(s.phase(entry), DatabaseRestoreOperationPhase::restoring);
  ASSERT_TRUE(s.h.runUntil([&] { return store.statusText() == "Restoring database: 100%"; }));
  EXPECT_EQ(store.database().databaseRestoreState(entry)->message, "Copying backup");
  ASSERT_TRUE(s.h.runUntil([&] { return store.statusText() == "Restoring database: 0%"; }));
  store.database().dismissDatabaseRestoreConfirmation();  // the dialog closing after the confirmation changes nothing
  EXPECT_EQ(s.phase(entry), DatabaseRestoreOperationPhase::restoring);
  // Waits for the phase to leave restoring instead of for success, so a failed run shows up as a
  // wrong phase below and not as a timeout.
  ASSERT_TRUE(s.h.runUntil([&] { return s.phase(entry) != DatabaseRestoreOperationPhase::restoring; }));
  EXPECT_EQ(s.h.arguments("restore-database", 2),
            (std::vector<std::string>{"restore-database", "--project-root", "/w/p", "--application-name", "Server",
                                      "--env", "local", "--backup-path", "/b/x.h2.zip", "--confirmation-token", "tok-1",
                                      "--progress-json", "--pretty"}));
  EXPECT_EQ(s.phase(entry), DatabaseRestoreOperationPhase::succeededWithWarnings);
  // The blank warning is dropped and the other two are trimmed. The row joins them with a bullet,
  // the alert with a line break.
  EXPECT_EQ(store.database().databaseRestoreState(entry)->message,
            "Database restored with warnings: Index rebuilt \u2022 Stats stale");
  EXPECT_EQ(store.statusText(), "Database restored with warnings");
  EXPECT_EQ(s.alertMessage(), "Index rebuilt\nStats stale");
  // The row keeps its finished state, but a finished phase no longer blocks other actions.
  EXPECT_FALSE(store.database().blockActiveDatabaseRestore("/w/p", std::nullopt, "Start"));
}

TEST(StoreDatabaseRestore, RefusalsComeBeforeAnyRunInTheirOrder) {
  RestoreStore s;
  ASSERT_TRUE(s.make({"/w/p", "/w/q"}));
  auto& store = s.store();
  const auto p = s.entry(0), q = s.entry(1);
  // The live check comes before the backup path: without it the database is "unavailable".
  store.database().requestIDEProjectDatabaseRestore(p);
  EXPECT_EQ(store.statusText(), "Database unavailable");
  ASSERT_TRUE(s.confirmAccess(p));
  store.database().setDatabaseRestoreBackupPath("   ", p);
  // A path of blanks leaves no entry in the map, so the next request is answered as if no file had
  // been chosen.
  EXPECT_TRUE(store.database().databaseRestoreBackupPaths().empty());
  store.database().requestIDEProjectDatabaseRestore(p);
  EXPECT_EQ(store.statusText(), "Backup file required");
  EXPECT_EQ(s.alertMessage(), "Choose an H2 or MSSQL backup file before preparing the restore.");
  // "Batch" with an empty list of applications cannot be resolved to a choice. The backup path is
  // still blank here, so this answer also shows that the application is checked before the path.
  auto unselectable = p.fields();
  unselectable.applicationName = "Batch";
  unselectable.availableApplications = {};
  store.database().requestIDEProjectDatabaseRestore(IdeDiscoveryEntry(unselectable));
  EXPECT_EQ(store.statusText(), "Application required");
  EXPECT_EQ(s.alertMessage(), "Choose an Application before restoring the database for p.");
  // Same order again: the path is still blank, yet the environment's lack of restore support is
  // what gets reported.
  auto notRestorable = p.fields();
  notRestorable.databaseCapabilities["local"].restoreSupported = false;
  store.database().requestIDEProjectDatabaseRestore(IdeDiscoveryEntry(notRestorable));
  EXPECT_EQ(store.statusText(), "Database restore unavailable");

  // A plan waiting for p's confirmation holds q back, though q has no state at all.
  store.database().setDatabaseRestoreBackupPath("/b/x.h2", p);
  s.h.answer("restore-database", restoreReport(true, "/b/x.h2"));
  store.database().requestIDEProjectDatabaseRestore(p);
  ASSERT_TRUE(s.h.runUntil([&] { return store.database().databaseRestoreToConfirm().has_value(); }));
  // q has neither a confirmed check nor a backup path, so the pending plan must be looked at
  // before either of them.
  store.database().requestIDEProjectDatabaseRestore(q);
  EXPECT_EQ(store.statusText(), "Restore confirmation pending");
  EXPECT_EQ(s.phase(q), std::nullopt);
  // Now two reasons hold, the running operation and p's pending plan, and the running operation is
  // reported first.
  store.foreground().setIsRunning(true);
  store.database().requestIDEProjectDatabaseRestore(q);
  EXPECT_EQ(s.alertMessage(), "Wait for the current project operation to finish before preparing a restore.");
  store.foreground().setIsRunning(false);
  // Dismissed: the token is never sent and the row is clear again.
  store.database().dismissDatabaseRestoreConfirmation();
  EXPECT_EQ(store.statusText(), "Database restore cancelled");
  EXPECT_EQ(s.phase(p), std::nullopt);
  // The one call is p's dry run. The four refusals before it and the two for q started no command.
  EXPECT_EQ(s.h.calls("restore-database"), 1);
}

TEST(StoreDatabaseRestore, PlansThatAreNotThisSelectionsAreNeverOffered) {
  RestoreStore s;
  ASSERT_TRUE(s.make());
  auto& store = s.store();
  const auto entry = s.entry();
  ASSERT_TRUE(s.confirmAccess(entry));
  store.database().setDatabaseRestoreBackupPath("/b/x.h2", entry);
  // Each report is well formed and comes with exit code 0, so the refusal has to come from
  // comparing its contents with the request: the token, the backup path and the phase.
  const struct {
    const char* name;
    std::vector<std::string> actions;
    std::string message;
  } cases[] = {
      {"blank token", {"out:" + restoreReport(true, "/b/x.h2", "  "), "exit:0"},
       "Engine returned an invalid database restore plan. Nothing was restored."},
      {"another backup", {"out:" + restoreReport(true, "/b/y.h2"), "exit:0"},
       "Engine returned an invalid database restore plan. Nothing was restored."},
      {"execution report", {"out:" + restoreReport(false, "/b/x.h2"), "exit:0"},
       "Engine returned an invalid database restore plan. Nothing was restored."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.h.script("restore-database", c.actions);
    store.database().requestIDEProjectDatabaseRestore(entry);
    // From the second case on, the row is still failed from the case before. Waiting for failed
    // works because the request itself first moves the row to preparing.
    ASSERT_TRUE(s.h.runUntil([&] { return s.phase(entry) == DatabaseRestoreOperationPhase::failed; }));
    EXPECT_FALSE(store.database().databaseRestoreToConfirm().has_value());
    EXPECT_EQ(store.statusText(), "Database restore preparation failed");
    EXPECT_EQ(store.database().databaseRestoreState(entry)->message, c.message);
    EXPECT_EQ(s.alertMessage(), c.message);
  }
  // A non-zero exit: the alert carries the command's failure details.
  s.h.fail("restore-database", "backup file is not an H2 archive");
  store.database().requestIDEProjectDatabaseRestore(entry);
  ASSERT_TRUE(s.h.runUntil([&] { return store.statusText() == "Database restore preparation failed"; }));
  ASSERT_TRUE(store.serverActionSafetyAlert()->details.has_value());
  EXPECT_NE(store.serverActionSafetyAlert()->details->fullOutput.find("backup file is not an H2 archive"),
            std::string::npos);
  EXPECT_EQ(store.serverActionSafetyAlert()->details->exitStatus, 1);

  // A confirmation that is not the pending one has expired.
  s.h.answer("restore-database", restoreReport(true, "/b/x.h2"));
  store.database().requestIDEProjectDatabaseRestore(entry);
  ASSERT_TRUE(s.h.runUntil([&] { return store.database().databaseRestoreToConfirm().has_value(); }));
  // Only the id differs from the pending plan, so the id alone makes this copy expired. The
  // refusal also discards the real pending plan.
  auto stale = *store.database().databaseRestoreToConfirm();
  stale.id = "another";
  store.database().runConfirmedDatabaseRestore(stale);
  EXPECT_EQ(store.statusText(), "Restore plan expired");
  EXPECT_EQ(store.database().databaseRestoreState(entry)->message, "Restore plan expired; prepare it again");
  EXPECT_FALSE(store.database().databaseRestoreToConfirm().has_value());
  s.h.settle();
  // Three table cases, one failing command and one valid plan make five dry runs. Settling first
  // gives a wrongly started execution time to be counted.
  EXPECT_EQ(s.h.calls("restore-database"), 5);  // no execution ran
}

// A line is dropped for its exact schema version, not for looking like progress: the v0 line has
// the same fields and stays. Blank lines go too, and when nothing is left a fixed sentence takes
// the place of the empty text.
TEST(StoreDatabaseRestore, DiagnosticsLeaveOutOnlyTheCurrentProgressLines) {
  const std::string current =
      R"({"schema_version":"database_restore_progress.v1","phase":"copying","message":"m","percent":5})";
  const std::string other = R"({"schema_version":"database_restore_progress.v0","phase":"copying","message":"m","percent":5})";
  EXPECT_EQ(databaseRestoreDiagnostics(current + "\n\n" + current + "\n"), "No diagnostic output was captured.");
  EXPECT_EQ(databaseRestoreDiagnostics(current + "\nerror: locked\n\n" + other), "error: locked\n" + other);
}

}  // namespace
}  // namespace velmora::mac
