// Project delete from the app and the removal of a deleted project: the confirmation and its
// guards, the engine run with its marker and progress, the result's consistency rules, cancel, the
// outcomes (purge or the row put back), and what the purge forgets and keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "overview/overview_process_grouping.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::StoreHarness;

// Builds the engine's final answer to a deletion. The four flags can be combined freely, including
// combinations that contradict each other, which the consistency test needs. Root and message are
// inserted without escaping, so they must not contain quotes or backslashes.
std::string deleteResult(const std::string& root, bool dryRun, bool cancelled, bool removed, bool cleanupComplete,
                         const std::string& message = "done") {
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  return std::string(R"({"schema_version":"project_delete_result.v1","dry_run":)") + flag(dryRun) +
         R"(,"cancelled":)" + flag(cancelled) + R"(,"project_removed":)" + flag(removed) + R"(,"cleanup_complete":)" +
         flag(cleanupComplete) + R"(,"server_stop_attempted":false,"project_root":")" + root +
         R"(","message":")" + message + R"("})";
}

// Builds one progress action for stderr. The message is derived from the phase, "deleting" giving
// "deleting files", and `cancellable` decides whether the row may be cancelled at that point.
std::string progressLine(const std::string& phase, bool cancellable, int percent) {
  return R"(err:{"schema_version":"project_delete_progress.v1","phase":")" + phase + R"(","message":")" + phase +
         R"( files","cancellable":)" + (cancellable ? "true" : "false") + R"(,"percent":)" + std::to_string(percent) +
         "}\\n";
}

// Holds the store with two projects, "p" to delete and "q" as the bystander that has to survive.
// Set `applications` before make(), because they are written into the discovery answer there.
struct DeleteStore {
  StoreHarness h;
  IdeDiscoveryEntry entry = IdeDiscoveryEntry(IdeDiscoveryEntry::Fields{});
  std::vector<std::string> applications{"Server"};  // of "p"; "Server" is the selected one
  bool make(const std::string& root = "/w/p") {
    testing::DiscoveryEntryJSON p;
    p.id = "p";
    p.root = root;
    p.applications = applications;
    if (!h.makePollingProjects(root, {testing::discoveryEntryJSON(p), testing::discoveryEntryJSON("q", "/w/q")}))
      return false;
    // Picks the row by its id, so the helper does not depend on the order in which discovery lists
    // the two projects.
    entry = *std::ranges::find_if(h.store->ideDiscoveryEntries(), [&](const auto& e) { return e.id() == "p"; });
    return true;
  }
  // Requests and confirms, as the window does.
  void confirm(bool dryRun) {
    h.store->projectDelete().requestIDEProjectDelete(entry, "", dryRun);
    ASSERT_TRUE(h.store->projectDelete().projectDeleteToConfirm().has_value());
    // A copy, because the published value is cleared two lines further on while the run is already
    // under way.
    const auto confirmation = *h.store->projectDelete().projectDeleteToConfirm();
    h.store->projectDelete().runConfirmedProjectDelete(confirmation);
    h.store->projectDelete().projectDeleteToConfirm.set(std::nullopt);
  }
  // The run is over only when the foreground flag is released and the row's progress is gone. The
  // tests wait for both before they read the outcome.
  bool idle() const {
    return !h.store->foreground().isRunning() && !h.store->projectDelete().projectDeleteProgress(entry);
  }
  bool listed(const std::string& id) const {
    return std::ranges::any_of(h.store->ideDiscoveryEntries(), [&](const auto& e) { return e.id() == id; });
  }
  // The folder lies under the test's own home directory, so markers of other runs cannot disturb
  // the checks.
  fs::path markerFolder() const { return h.home.path() / "Library/Caches/Velmora/CancelMarkers/ProjectDeleteCancel"; }
  // The folder may never have been created, and asking whether a missing folder is empty would
  // throw, so existence is tested first.
  bool markersGone() const { return !fs::exists(markerFolder()) || fs::is_empty(markerFolder()); }
};

// Covers the guards on both steps: the request needs a project folder and an idle store, and the
// confirmation checks again that the store is idle.
TEST(StoreProjectDelete, TheRequestAsksOnlyWhenTheRowHasAFolderAndNothingElseRuns) {
  DeleteStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  auto blank = s.entry.fields();
  // Spaces and a line break alone count as no folder, so the root is trimmed before it is tested.
  blank.projectRoot = "  \n";
  store.projectDelete().requestIDEProjectDelete(IdeDiscoveryEntry(blank), "", false);
  EXPECT_EQ(store.statusText(), "Project is missing");
  EXPECT_EQ(store.serverActionSafetyAlert()->message, "This IDE row does not have a project folder.");
  EXPECT_FALSE(store.projectDelete().projectDeleteToConfirm().has_value());

  // With the foreground busy the request is dropped and no question is published.
  store.foreground().setIsRunning(true);
  store.projectDelete().requestIDEProjectDelete(s.entry, "", false);
  EXPECT_FALSE(store.projectDelete().projectDeleteToConfirm().has_value());
  store.foreground().setIsRunning(false);

  // The config path comes back without its surrounding spaces, and the application name is taken
  // from the row's selected one.
  store.projectDelete().requestIDEProjectDelete(s.entry, " /etc/velmora.toml ", true);
  ASSERT_TRUE(store.projectDelete().projectDeleteToConfirm().has_value());
  const auto& c = *store.projectDelete().projectDeleteToConfirm();
  EXPECT_EQ(c.ideID, "p");
  EXPECT_EQ(c.projectRoot, "/w/p");
  EXPECT_EQ(c.applicationName, "Server");
  EXPECT_EQ(c.configPath, "/etc/velmora.toml");
  EXPECT_TRUE(c.dryRun);

  // Confirming while another operation holds the store starts nothing.
  const auto confirmation = c;
  // The store can become busy between the question and the answer, so confirming has to check
  // again. No progress and no marker folder show that it stopped before preparing a run.
  store.foreground().setIsRunning(true);
  store.projectDelete().runConfirmedProjectDelete(confirmation);
  EXPECT_FALSE(store.projectDelete().projectDeleteProgress(s.entry).has_value());
  EXPECT_FALSE(fs::exists(s.markerFolder()));
  store.foreground().setIsRunning(false);
}

// Follows a complete deletion: request, progress, removal of the row, the record of absent device
// instances, and the discovery that runs afterwards.
TEST(StoreProjectDelete, ARemovedProjectIsForgottenAndTheStoreIsIdleAgain) {
  DeleteStore s;
  // The second name carries spaces on purpose. The expected absent ids belong to "Batch" without
  // them, so names are trimmed before an id is derived.
  s.applications = {"Server", " Batch "};
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  // The result names the root with a trailing slash, and the deletion still counts as being for
  // "/w/p". The 300 ms sleep leaves time to try a second request while the first run is active.
  s.h.script("dispatch", {progressLine("deleting", true, 40), "sleep:300", "out:" + deleteResult("/w/p/", false, false, true, true, "Deleted /w/p"), "exit:0"});
  // The polling's first complete pass runs on from the start-up one: it finds both projects. Only
  // then does the folder go, so the only pass that misses it is the one after the deletion.
  ASSERT_TRUE(s.h.runUntil([&] { return s.h.calls("discover-ides") >= 2; }));
  s.h.settle();
  s.h.answer("discover-ides", testing::discoverySnapshotJSON({testing::discoveryEntryJSON("q", "/w/q")}));
  // Taken after the earlier passes have settled, so any higher count later belongs to the
  // discovery after the deletion.
  const auto discoveries = s.h.calls("discover-ides");
  s.confirm(false);
  EXPECT_EQ(store.statusText(), "Deleting project");
  EXPECT_TRUE(store.foreground().isRunning());
  EXPECT_EQ(store.projectDelete().projectDeleteProgress(s.entry)->message, "Preparing project deletion");
  ASSERT_TRUE(s.h.runUntil([&] {
    const auto progress = store.projectDelete().projectDeleteProgress(s.entry);
    return progress && progress->phase == "deleting";
  }));
  EXPECT_EQ(store.projectDelete().projectDeleteProgress(s.entry)->displayPercent, 40);
  // While it runs, neither a new request nor a second confirmation starts anything.
  store.projectDelete().requestIDEProjectDelete(s.entry, "", false);
  EXPECT_FALSE(store.projectDelete().projectDeleteToConfirm().has_value());
  // The foreground flag is lowered by hand so that it cannot be what stops the second
  // confirmation; the running deletion itself has to refuse it. The flag is raised again
  // afterwards, because the real run still holds the store.
  store.foreground().setIsRunning(false);
  store.projectDelete().runConfirmedProjectDelete(
      ProjectDeleteConfirmation{"again", s.entry, "p", "p", "/w/p", "Server", "", false});
  store.foreground().setIsRunning(true);
  // Waits for the end of the one real run; the single dispatch call below shows that the second
  // confirmation never reached the engine.
  ASSERT_TRUE(s.h.runUntil([&] { return s.idle(); }));
  EXPECT_EQ(s.h.calls("dispatch"), 1);
  EXPECT_EQ(store.statusText(), "Project deleted");
  EXPECT_EQ(store.output(), "Deleted /w/p");
  // The row is already gone when the run ends, before the follow-up discovery has been waited for.
  EXPECT_FALSE(s.listed("p"));
  EXPECT_TRUE(s.listed("q"));
  const auto arguments = s.h.arguments("dispatch", 1);
  // Nine fixed arguments, the cancel flag, its path and the result flag make 12. The size is
  // asserted first because the checks below use indexes up to 11. The project root appears twice:
  // as the target and again as the confirmation.
  ASSERT_EQ(arguments.size(), 12u);
  EXPECT_EQ(std::vector(arguments.begin(), arguments.begin() + 9),
            (std::vector<std::string>{"dispatch", "delete-project", "--project-root", "/w/p", "--application-name",
                                      "Server", "--confirm-project-delete", "/w/p", "--progress-json"}));
  EXPECT_EQ(arguments[9], "--cancel-file");
  EXPECT_TRUE(arguments[10].starts_with(s.markerFolder().string() + "/")) << arguments[10];
  EXPECT_EQ(arguments[11], "--result-json");
  // The marker of the run is cleaned up even though nobody cancelled.
  EXPECT_TRUE(s.markersGone());
  // Its instances under both Applications count as absent for the device list, now and after a relaunch
  // (ids of "/w/p" with "Server" and with "Batch", computed outside the app).
  const std::set<std::string> absent{"ide-7fab7563d4b26dab", "ide-fa7637ef5283e1e7"};
  const auto recorded = [&](const std::set<std::string>& ids) {
    // Checks that the ids are contained both in the live set and in what a new start would load
    // from the defaults. Extra ids would pass here; the exact comparison comes at the end of the
    // test.
    return std::ranges::includes(store.accountDeviceServices().locallyConfirmedAbsentAccountDeviceIDEInstanceIDs(),
                                 ids) &&
           std::ranges::includes(AccountDeviceConfirmedAbsencePersistence::load(*s.h.defaults), ids);
  };
  EXPECT_TRUE(recorded(absent));
  // Discovery runs again at once and no longer finds the folder.
  EXPECT_TRUE(s.h.hooked("startBestEffortIDEDiscoveryAfterProjectDelete"));
  ASSERT_TRUE(s.h.runUntil([&] { return s.h.calls("discover-ides") > discoveries; }));
  // Lets the new pass publish its result before the rows are looked at again.
  s.h.settle();
  EXPECT_FALSE(s.listed("p"));
  EXPECT_TRUE(s.listed("q"));
  // The deleted row was gone before that pass, so its root never left the membership as a listed
  // row: the markers stay those of the deletion.
  EXPECT_EQ(store.accountDeviceServices().locallyConfirmedAbsentAccountDeviceIDEInstanceIDs(), absent);
  EXPECT_EQ(AccountDeviceConfirmedAbsencePersistence::load(*s.h.defaults), absent);
}

// A dry run uses the same request and confirmation but must leave no trace: the row stays, no
// discovery is started and no instance is recorded as absent.
TEST(StoreProjectDelete, ADryRunPlansOnlyAndRefreshesNothing) {
  DeleteStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  s.h.answer("dispatch", deleteResult("/w/p", true, false, false, true));
  s.confirm(true);
  EXPECT_EQ(store.statusText(), "Planning project deletion");
  ASSERT_TRUE(s.h.runUntil([&] { return s.idle(); }));
  EXPECT_EQ(store.statusText(), "Project deletion plan completed");
  EXPECT_TRUE(s.listed("p"));
  const auto arguments = s.h.arguments("dispatch", 1);
  EXPECT_EQ(arguments.back(), "--dry-run");
  // The confirmation argument is left out, so a planning run never carries the consent to a real
  // deletion.
  EXPECT_EQ(std::ranges::count(arguments, "--confirm-project-delete"), 0);
  // Gives a wrongly started discovery time to show up; checking at once could miss it.
  s.h.settle();
  EXPECT_FALSE(s.h.hooked("startBestEffortIDEDiscoveryAfterProjectDelete"));
  EXPECT_TRUE(store.accountDeviceServices().locallyConfirmedAbsentAccountDeviceIDEInstanceIDs().empty());
  // The key must not exist at all; even an empty stored list would count as a write.
  EXPECT_FALSE(s.h.defaults->object(AccountDeviceConfirmedAbsencePersistence::userDefaultsKey));
}

// Feeds decoded results straight to the validator. A real run that was not cancelled must report
// the project as removed, though cleanup may remain. A dry run must report nothing removed and
// nothing left to clean. A cancelled run may have removed the project only if cleanup is
// unfinished. Root, mode and schema have to match in every case.
TEST(StoreProjectDelete, OnlyAResultConsistentWithTheConfirmationIsAccepted) {
  ProjectDeleteConfirmation real{"id", IdeDiscoveryEntry(IdeDiscoveryEntry::Fields{}), "p", "P", "/w/p", "Server", "", false};
  auto dry = real;
  dry.dryRun = true;
  const struct {
    const char* name;
    // The table refers to `real` and `dry` instead of copying them, so both must stay alive and
    // unchanged while the loop runs.
    const ProjectDeleteConfirmation& confirmation;
    std::string result;
    bool valid;
  } cases[] = {
      {"trailing slash", real, deleteResult("/w/p/", false, false, true, true), true},
      {"dot segments", real, deleteResult("/w/x/../p/.", false, false, true, false), true},
      {"another folder", real, deleteResult("/w/q", false, false, true, true), false},
      {"the other mode", real, deleteResult("/w/p", true, false, false, true), false},
      {"not removed", real, deleteResult("/w/p", false, false, false, true), false},
      {"removed in a dry run", dry, deleteResult("/w/p", true, false, true, true), false},
      {"dry run left work", dry, deleteResult("/w/p", true, false, false, false), false},
      {"cancelled, removed, cleanup stopped", real, deleteResult("/w/p", false, true, true, false), true},
      {"cancelled, nothing removed", real, deleteResult("/w/p", false, true, false, true), true},
      {"cancelled, removed and clean", real, deleteResult("/w/p", false, true, true, true), false},
      {"other schema", real,
       R"({"schema_version":"project_delete_result.v2","dry_run":false,"cancelled":false,"project_removed":true,"cleanup_complete":true,"server_stop_attempted":false,"project_root":"/w/p","message":""})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row has to decode, including the one with the other schema version. The refusal
    // therefore comes from the validator and not from the decoder.
    const auto decoded = decodeProjectDeleteResult(c.result);
    ASSERT_TRUE(decoded.has_value());
    // Roots are compared after normalization: "/w/x/../p/." becomes "/w/p" and is accepted, while
    // "/w/q" is a different folder and is not.
    const auto verdict = ProjectDeleteController::validateProjectDeleteResult(*decoded, c.confirmation);
    EXPECT_EQ(verdict.has_value(), c.valid);
    if (!verdict) {
      EXPECT_EQ(describe(verdict.error()),
                "Engine returned an inconsistent project deletion result. The project list will be refreshed before "
                "the outcome is inferred.");
    }
  }
}

// "Cancel Running Command" during a deletion stops the deletion, not the foreground task it holds.
TEST(StoreProjectDelete, CancelRunningCommandStopsTheDeletionFirst) {
  DeleteStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  // The progress line comes first so the run is known to be cancellable; the script then waits for
  // the marker. If the command cancelled the foreground task instead, the marker would not be the
  // thing that ends this run.
  s.h.script("dispatch", {progressLine("deleting", true, 30), "await-cancel",
                          "out:" + deleteResult("/w/p", false, true, false, true, "Stopped"), "exit:0"});
  s.confirm(false);
  ASSERT_TRUE(s.h.runUntil([&] {
    const auto progress = store.projectDelete().projectDeleteProgress(s.entry);
    return progress && progress->phase == "deleting";
  }));
  // Makes sure there is a foreground task that could have been cancelled, otherwise the test would
  // not show which of the two is chosen.
  ASSERT_TRUE(store.foreground().hasCurrentTask());
  store.foreground().cancelRunningCommand();
  EXPECT_EQ(store.statusText(), "Stopping project cleanup");
  EXPECT_TRUE(store.projectDelete().projectDeleteProgress(s.entry)->isCancelling);
  ASSERT_TRUE(s.h.runUntil([&] { return s.idle(); }));
  // The final status comes from the engine's own report of a cancelled run, after the temporary
  // "Stopping project cleanup".
  EXPECT_EQ(store.statusText(), "Project deletion cancelled");
}

// Takes one run through a phase that cannot be cancelled, one that can, and a late progress line
// after the cancel, then checks that the row returns.
TEST(StoreProjectDelete, CancelStopsTheRunOnceAndTheRowComesBackWhenNothingWasRemoved) {
  DeleteStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  // The first sleep keeps the 5 percent phase visible long enough for the ignored cancel. The 35
  // percent line comes after the marker and still says cancellable, and the second sleep keeps
  // that state visible before the result ends the run.
  s.h.script("dispatch", {progressLine("preparing", false, 5), "sleep:200", progressLine("deleting", true, 30),
                          "await-cancel", progressLine("deleting", true, 35), "sleep:200",
                          "out:" + deleteResult("/w/p", false, true, false, true, "Stopped"), "exit:0"});
  s.confirm(false);
  ASSERT_TRUE(s.h.runUntil([&] { return store.projectDelete().projectDeleteProgress(s.entry)->displayPercent == 5; }));
  const auto key = store.projectDeleteKey(s.entry);
  store.projectDelete().cancelProjectDelete(key);  // not cancellable yet: ignored
  EXPECT_FALSE(store.projectDelete().projectDeleteProgress(s.entry)->isCancelling);
  ASSERT_TRUE(s.h.runUntil([&] { return store.projectDelete().projectDeleteProgress(s.entry)->phase == "deleting"; }));
  // Discovery loses the row meanwhile; it must come back where it was.
  auto withoutRow = store.ideDiscoveryEntries();
  // Takes the row out of the published list by hand, as a discovery pass during the deletion could
  // do.
  std::erase_if(withoutRow, [](const auto& e) { return e.id() == "p"; });
  store.setIdeDiscoveryEntries(withoutRow);
  store.projectDelete().cancelProjectDelete(key);
  EXPECT_EQ(store.statusText(), "Stopping project cleanup");
  EXPECT_TRUE(store.projectDelete().projectDeleteProgress(s.entry)->isCancelling);
  ASSERT_TRUE(s.h.runUntil([&] {
    const auto progress = store.projectDelete().projectDeleteProgress(s.entry);
    return progress && progress->displayPercent == 35;
  }));
  // The late line moves the percentage from 30 to 35 but must not reset the cancelling state, nor
  // offer the cancel again although the line itself says it is possible.
  EXPECT_TRUE(store.projectDelete().projectDeleteProgress(s.entry)->isCancelling);
  EXPECT_FALSE(store.projectDelete().projectDeleteProgress(s.entry)->isCancellable);
  ASSERT_TRUE(s.h.runUntil([&] { return s.idle(); }));
  EXPECT_EQ(store.statusText(), "Project deletion cancelled");
  ASSERT_EQ(store.ideDiscoveryEntries().size(), 2u);
  // The row was first before it vanished and is first again, so it is put back at its old position
  // and not appended.
  EXPECT_EQ(store.ideDiscoveryEntries().front().id(), "p");
  EXPECT_TRUE(s.markersGone());
}

// Each case gives the engine's answer, the status that follows, whether a new alert appears and
// whether the row stays. Once the project is removed the row goes even if cleanup is unfinished. A
// result for another folder or a failed command removes nothing.
TEST(StoreProjectDelete, OutcomesOfTheEngineSayWhatHappened) {
  const struct {
    std::string actions;
    std::string status;
    bool alert;
    bool listed;
  } cases[] = {
      {"out:" + deleteResult("/w/p", false, false, true, false, "quarantine left"), "Project removed; cleanup pending", true, false},
      {"out:" + deleteResult("/w/p", false, true, true, false, "cleanup stopped"), "Project removed; cleanup stopped", true, false},
      {"out:" + deleteResult("/w/q", false, false, true, true), "Project deletion failed", true, true},
      {"err:permission denied\\n", "Project deletion failed", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Every case gets a fresh store, since the first two remove the row that the next one needs.
    DeleteStore s;
    ASSERT_TRUE(s.make());
    auto& store = *s.h.store;
    // An action on stderr is paired with exit code 1, to stand for a failed command; the others
    // exit normally and are judged by their result.
    s.h.script("dispatch", {c.actions, c.actions.starts_with("err:") ? "exit:1" : "exit:0"});
    // The alert is compared with the one from before the run, so an alert that was already there
    // is not taken for a new one.
    const auto before = store.serverActionSafetyAlert();
    s.confirm(false);
    ASSERT_TRUE(s.h.runUntil([&] { return s.idle(); }));
    EXPECT_EQ(store.statusText(), c.status);
    EXPECT_EQ(store.serverActionSafetyAlert() != before, c.alert);
    EXPECT_EQ(s.listed("p"), c.listed);
    if (c.status == "Project deletion failed") {
      EXPECT_EQ(store.serverActionSafetyAlert()->title, "Project deletion failed");
      // A failure must leave something in the output panel, whether the result was rejected or the
      // command itself failed.
      EXPECT_FALSE(store.output().empty());
    }
  }
}

// Fills the per-project stores with entries of the deleted project and of others, runs the purge
// directly and compares what is left. The keys differ by store: row id, root, or root and a second
// part joined by a NUL character.
TEST(StoreProjectDelete, ThePurgeForgetsOnlyTheDeletedProject) {
  DeleteStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  // A sibling whose folder name extends the deleted one, and the remembered row by another spelling.
  const std::string nul(1, '\0');
  store.idePreferences().customIDEDisplayNames.set({{"p", "Mine"}, {"q", "Theirs"}});
  store.idePreferences().idePowerSaveModes.set({{"p", "on"}, {"q", "off"}});
  // "/w/p-2" begins with "/w/p", so matching by plain prefix would remove the sibling too. The NUL
  // after the root is what separates the two keys.
  store.fastServerMode().fastServerModePendingValues.set(
      {{"/w/p" + nul + "Server", true}, {"/w/p-2" + nul + "Server", true}});
  // Both entries under "/w/p" have to go whatever their second part is; only the one under "/w/q"
  // stays.
  store.sql().sqlApplyStatuses.set({{"/w/p" + nul + "nano", SQLApplyJobStatus{}},
                                    {"/w/p" + nul + "mini", SQLApplyJobStatus{}},
                                    {"/w/q" + nul + "mini", SQLApplyJobStatus{}}});
  store.database().databaseRestoreBackupPaths.set(
      {{DatabaseRestoreRowKey("/w/p"), "/b/p.bak"}, {DatabaseRestoreRowKey("/w/q"), "/b/q.bak"}});
  // Both keys belong to the deleted root and differ only in the application, which shows that this
  // set is purged by the exact pair and not by root.
  store.serverLifecycle().overviewStartingServerKeys.set({OverviewProcessGrouping::lifecycleKey("/w/p", "Server"),
                                                          OverviewProcessGrouping::lifecycleKey("/w/p", "Worker")});
  // Each per-project switch keeps only the sibling's own choice.
  const std::vector<Published<std::map<std::string, std::string>>*> switches{
      &store.buildAccelerator().buildAcceleratorProjectOverrides, &store.lightweightIDE().lightweightIDEProjectOverrides,
      &store.minimalUITheme().minimalUIThemeProjectOverrides};
  for (auto* overrides : switches) overrides->set({{"/w/p", "off"}, {"/w/p-2", "on"}});
  auto remembered = store.ideDiscoveryEntries();
  auto spelled = remembered.front().fields();
  // The extra row has another id and a trailing slash in its root, so only a comparison of
  // normalized roots can find it.
  spelled.id = "p-old";
  spelled.projectRoot = "/w/p/";
  remembered.push_back(IdeDiscoveryEntry(spelled));
  store.rememberedIDEDiscoveryEntries.set(remembered);

  const ProjectDeleteConfirmation c{"id", s.entry, "p", "p", "/w/p", "Server", "", false};
  store.removeDeletedIDEProject(c);  // no stored password: its deletion fails and the purge goes on

  EXPECT_FALSE(s.listed("p"));
  EXPECT_TRUE(s.listed("q"));
  // Three rows were remembered: "p", "q" and "p-old". The two that point to the deleted folder are
  // gone.
  EXPECT_EQ(store.rememberedIDEDiscoveryEntries().size(), 1u);
  EXPECT_EQ(store.idePreferences().customIDEDisplayNames(), (std::map<std::string, std::string>{{"q", "Theirs"}}));
  // The stored copy has to shrink with the published one, or the name would return at the next
  // start.
  EXPECT_EQ(s.h.defaults->object("customIDEDisplayNames"),
            UserDefaults::Value(UserDefaults::Dictionary{{"q", std::string("Theirs")}}));
  EXPECT_EQ(store.idePreferences().idePowerSaveModes(), (std::map<std::string, std::string>{{"q", "off"}}));
  EXPECT_EQ(store.fastServerMode().fastServerModePendingValues(),
            (std::map<std::string, bool>{{"/w/p-2" + nul + "Server", true}}));
  EXPECT_EQ(store.sql().sqlApplyStatuses().size(), 1u);
  EXPECT_TRUE(store.sql().sqlApplyStatuses().contains("/w/q" + nul + "mini"));
  EXPECT_EQ(store.database().databaseRestoreBackupPaths().size(), 1u);
  // Only the lifecycle key of the deleted run's Application goes.
  EXPECT_EQ(store.serverLifecycle().overviewStartingServerKeys(),
            (std::set<std::string>{OverviewProcessGrouping::lifecycleKey("/w/p", "Worker")}));
  for (const auto* overrides : switches)
    EXPECT_EQ((*overrides)(), (std::map<std::string, std::string>{{"/w/p-2", "on"}}));
  // Checked in the defaults for one of the three switches; the loop above covers the published
  // values of all three.
  EXPECT_EQ(s.h.defaults->object("buildAcceleratorProjectOverrides.v1"),
            UserDefaults::Value(UserDefaults::Dictionary{{"/w/p-2", std::string("on")}}));
  // The purge also asks for a new device snapshot to be published, so that the account's device
  // list can follow the removal.
  EXPECT_TRUE(s.h.hooked("scheduleAccountDeviceSnapshotPublish"));
}

}  // namespace
}  // namespace velmora::mac
