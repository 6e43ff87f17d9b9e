// Project clone from the app: the engine run with its marker and progress, the admission of the
// new folder, cancelling through the marker, the low-disk confirmation, the output panel text, and
// the source row's settings the new row inherits.

#include <gtest/gtest.h>

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "server_ops/apd_access.hpp"
#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using testing::StoreHarness;

// Builds the engine's final clone report. The two flags `cancelled` and `copied` are set
// separately, so a test can describe a finished copy (false, true) or a stopped one (true, false).
// Both roots are fixed at "/w/p" and "/w/p_1", so a test that expects a new row must have
// discovery return one at "/w/p_1".
std::string cloneReport(bool dryRun, bool cancelled, bool copied) {
  return std::string(R"({"schema_version":"clone_project.v1","dry_run":)") + (dryRun ? "true" : "false") +
         R"(,"cancelled":)" + (cancelled ? "true" : "false") +
         R"(,"source_project_root":"/w/p","target_project_root":"/w/p_1","copied":)" + (copied ? "true" : "false") +
         R"(,"message":"done"})";
}

std::string cloneProgressLine(const std::string& phase, const std::string& message, int percent) {
  return R"(err:{"schema_version":"clone_project_progress.v1","phase":")" + phase + R"(","message":")" + message +
         R"(","percent":)" + std::to_string(percent) + "}\\n";
}

// Holds a running store and the source row "p" that the tests clone. `entry` is built from empty
// fields until make() succeeds, so every test asserts make() before it uses the row.
struct CloneStore {
  StoreHarness h;
  bool make() {
    // Only one project is discovered here, which is why taking the first entry below is enough to
    // get "p".
    if (!h.makePollingProject("/w/p", testing::discoveryEntryJSON("p", "/w/p"))) return false;
    entry = h.store->ideDiscoveryEntries().front();
    return true;
  }
  // Returns a copy of the source row with other disk figures; `entry` itself stays as discovered.
  // The volume test uses it to choose the project's size and the free space freely.
  IdeDiscoveryEntry withDisk(std::uint64_t used, std::uint64_t available) const {
    auto fields = entry.fields();
    fields.diskUsage = IdeDiscoveryDiskUsage{used, 1ULL << 42, available, 1};
    return IdeDiscoveryEntry(fields);
  }
  IdeDiscoveryEntry entry = IdeDiscoveryEntry(IdeDiscoveryEntry::Fields{});
};

// A row like `like` at another root, with APD metadata when `apdManualKey` is set.
IdeDiscoveryEntry rowAt(const IdeDiscoveryEntry& like, const std::string& id, const std::string& root,
                        std::optional<bool> apdManualKey = std::nullopt) {
  auto fields = like.fields();
  fields.id = id;
  fields.displayName = id;
  fields.projectRoot = root;
  // Without a value the APD metadata of the copied row stays as it was. With false the row is an
  // APD row that needs no manual key, which is a different case from having no metadata.
  if (apdManualKey) {
    fields.apd = IdeDiscoveryAPDMetadata{};
    fields.apd->isAPD = true;
    fields.apd->manualAccessKeyURLRequired = *apdManualKey;
  }
  return IdeDiscoveryEntry(fields);
}

// Follows one successful clone from the click to the admitted row. The script prints progress,
// sleeps 300 ms and only then reports, so the running state can be observed before the clone ends.
TEST(StoreProjectClone, ACloneRunsWithItsMarkerAndProgressAndItsRowIsAdmittedAtOnce) {
  CloneStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  s.h.script("clone-project", {cloneProgressLine("copying", "Copying files", 40), "sleep:300",
                               "out:" + cloneReport(false, false, true), "exit:0"});
  // The full discovery lists both projects, so a pass of the store's own that happens during the
  // test does not drop the new row again.
  s.h.answer("discover-ides", testing::discoverySnapshotJSON({testing::discoveryEntryJSON("p", "/w/p"),
                                                              testing::discoveryEntryJSON("p_1", "/w/p_1")}));
  // The new row's own discovery, as the engine answers one exact project.
  s.h.answer("discover-ides.exact", testing::discoverySnapshotJSON({testing::discoveryEntryJSON("p_1", "/w/p_1")}));
  store.projectClone().cloneProject(s.entry, false);
  store.projectClone().cloneProject(s.entry, false);  // a second click while it runs does nothing
  // Status and first progress are checked without running the loop, so cloneProject must set both
  // before it returns, ahead of anything the engine prints.
  EXPECT_EQ(store.statusText(), "Cloning project");
  EXPECT_EQ(store.projectClone().cloneProgress(s.entry)->message, "Preparing clone");
  // The progress is optional, so the condition tests it before reading the message; the engine's
  // own line then replaces the "Preparing clone" text.
  ASSERT_TRUE(s.h.runUntil([&] {
    const auto progress = store.projectClone().cloneProgress(s.entry);
    return progress && progress->message == "Copying files";
  }));
  EXPECT_EQ(store.projectClone().cloneProgress(s.entry)->displayPercent, 40);
  // The status ends with the elapsed time, which differs between runs, so only its fixed beginning
  // is compared.
  ASSERT_TRUE(s.h.runUntil([&] { return store.statusText().starts_with("Project clone completed in "); }));
  // One call in total proves that the second click did not start or queue another run.
  EXPECT_EQ(s.h.calls("clone-project"), 1);
  const auto arguments = s.h.arguments("clone-project", 1);
  // The size is asserted first because the lines below index up to element 6: five fixed
  // arguments, the cancel flag and its path.
  ASSERT_EQ(arguments.size(), 7u);
  EXPECT_EQ(std::vector(arguments.begin(), arguments.begin() + 5),
            (std::vector<std::string>{"clone-project", "--pretty", "--project-root", "/w/p", "--progress-json"}));
  EXPECT_EQ(arguments[5], "--cancel-file");
  // The folder of the marker is chosen at run time, so only the file name at the end is fixed.
  EXPECT_TRUE(arguments[6].ends_with("/cancel")) << arguments[6];
  EXPECT_TRUE(std::ranges::any_of(store.ideDiscoveryEntries(), [](const auto& e) { return e.projectRoot() == "/w/p_1"; }));
  // Both the row's progress and the set of running keys must be cleared at the end; a key left
  // behind would keep the row looking busy.
  EXPECT_FALSE(store.projectClone().cloneProgress(s.entry).has_value());
  EXPECT_TRUE(store.projectClone().cloningProjectKeys().empty());
}

// Cancelling a clone does not kill the engine: the store writes the marker file and waits for the
// engine to report that it stopped. The row has to keep showing the cancellation during that time.
TEST(StoreProjectClone, CancellingWritesTheMarkerAndALateProgressLineKeepsCancelling) {
  CloneStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  // "await-cancel" holds the script until the marker exists, so the 60 percent line is certain to
  // arrive after the cancel. The 800 ms sleep keeps the run open while the test looks at the
  // progress.
  s.h.script("clone-project", {"await-cancel", cloneProgressLine("copying", "Copying files", 60), "sleep:800",
                               "err:engine diagnostics\\n\\nsecond line\\n", "out:" + cloneReport(false, true, false),
                               "exit:0"});
  store.projectClone().cloneProject(s.entry, false);
  // Cancel only once the engine has been called, so that the test covers a process already
  // running.
  ASSERT_TRUE(s.h.runUntil([&] { return s.h.calls("clone-project") == 1; }));
  store.projectClone().cancelProjectClone(s.entry);
  EXPECT_EQ(store.statusText(), "Cancelling project clone");
  s.h.settle();  // the late line has arrived by now
  EXPECT_EQ(store.projectClone().cloneProgress(s.entry)->message, "Cancelling clone");
  ASSERT_TRUE(s.h.runUntil([&] { return store.statusText() == "Project clone cancelled"; }));
  // The panel text is stderr followed by stdout. The progress line is gone, while the blank line
  // between the two diagnostics survives.
  EXPECT_EQ(store.output(), "engine diagnostics\n\nsecond line\n" + cloneReport(false, true, false));
  EXPECT_TRUE(store.projectClone().cloningProjectKeys().empty());

  // A dry run has no marker to cancel with.
  s.h.script("clone-project", {"sleep:300", "out:not json", "exit:0"});
  // The second run answers with text that is not JSON. A dry run still ends as completed, so its
  // output need not be a readable report.
  store.projectClone().cloneProject(s.entry, true);
  EXPECT_EQ(store.statusText(), "Planning project clone");
  store.projectClone().cancelProjectClone(s.entry);
  // The refused cancel raises an alert and leaves the run going; the completion status awaited
  // next shows that it was not stopped.
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Project clone cancellation unavailable");
  ASSERT_TRUE(s.h.runUntil([&] { return store.statusText().starts_with("Project clone completed in "); }));
  EXPECT_EQ(s.h.arguments("clone-project", 2).back(), "--dry-run");
}

// Checks the three answers to a clone request: refuse when the copy does not fit, ask when little
// space would remain, start otherwise.
TEST(StoreProjectClone, TheVolumeDecidesBetweenRefusingAskingAndStarting) {
  CloneStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  constexpr std::uint64_t GiB = 1ULL << 30;
  // The project takes 10 GiB and 9 GiB are free, so the copy cannot fit and no confirmation could
  // help.
  store.projectClone().cloneProject(s.withDisk(10 * GiB, 9 * GiB), false);
  EXPECT_EQ(store.statusText(), "Project clone blocked");
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Not enough disk space");
  // The space left is what is available minus the project's size. With 1 GiB used and 16 GiB
  // available, 15 GiB remain and the 15 threshold still applies, so the limit is inclusive. One
  // byte more and the clone starts without asking. With 5 GiB left the lower threshold, 5, is the
  // one reported.
  const struct {
    std::uint64_t leftAfter;
    std::optional<std::uint64_t> threshold;
  } cases[] = {{15 * GiB, 15}, {5 * GiB, 5}, {15 * GiB + 1, std::nullopt}};
  s.h.script("clone-project", {"sleep:200", "out:" + cloneReport(false, true, false), "exit:0"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leftAfter);
    // Clears the question of the previous case; otherwise the last case would find an old
    // confirmation and fail.
    store.projectClone().projectCloneToConfirm.set(std::nullopt);
    store.projectClone().cloneProject(s.withDisk(GiB, GiB + c.leftAfter), false);
    if (c.threshold) {
      ASSERT_TRUE(store.projectClone().projectCloneToConfirm().has_value());
      EXPECT_EQ(store.projectClone().projectCloneToConfirm()->warningThresholdGib, *c.threshold);
      EXPECT_EQ(store.statusText(), "Project clone needs confirmation");
    } else {
      EXPECT_FALSE(store.projectClone().projectCloneToConfirm().has_value());
      EXPECT_EQ(store.statusText(), "Cloning project");
      // Lets the started clone finish before the store goes away at the end of the test.
      ASSERT_TRUE(s.h.runUntil([&] { return store.projectClone().cloningProjectKeys().empty(); }));
    }
  }
}

TEST(StoreProjectClone, TheOutputPanelLeavesOutOnlyProgressLines) {
  EngineCommandResult result;
  // Only the progress object and its own line break are removed. The empty line after it stays,
  // which gives "skipped", a blank line, then "last" in the expected text.
  result.stderr = "warning: link skipped\n" +
                  std::string(R"({"schema_version":"clone_project_progress.v1","phase":"copying","message":"m","percent":5})") +
                  "\n\nlast\n";
  // The spaces before the report and the line break after it are trimmed from the result.
  result.stdout = "  {\"report\":1}\n";
  EXPECT_EQ(ProjectCloneController::projectCloneOutput(result), "warning: link skipped\n\nlast\n{\"report\":1}");
}

// Runs the refresh as a coroutine and stores its result through `outcome`. The outer optional
// stays empty until the refresh has finished, which the caller polls for; the inner value tells
// success from error. `task` and `target` live in the coroutine's frame, but `store` and `outcome`
// are plain pointers that must outlive it.
Async<void> refreshAfterClone(AppStore* store, TaskHandle task, std::optional<std::string> target,
                              std::optional<std::expected<void, EngineCallError>>* outcome) {
  *outcome = co_await store->discovery().refreshIDEDiscoveryAfterProjectCloneAttempt(task, std::move(target), true,
                                                                                     true, std::nullopt, std::nullopt);
}

// Calls the refresh that follows a clone directly, first with an engine that does not return the
// target and then with one that does.
TEST(StoreProjectClone, TheRefreshAfterACloneNamesItsTargetAndSaysWhenTheRowIsMissing) {
  CloneStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  const auto refresh = [&](std::optional<std::string> target) {
    std::optional<std::expected<void, EngineCallError>> outcome;
    // The store's own passes hold the one scanner while they run; another refresh would be refused.
    EXPECT_TRUE(s.h.runUntil([&] { return !store.isRefreshingIDEDiscovery(); }));
    (void)startTask(s.h.actor, [&, target](TaskHandle task) { return refreshAfterClone(&store, task, target, &outcome); });
    EXPECT_TRUE(s.h.runUntil([&] { return outcome.has_value(); }));
    // If the wait ran out, `outcome` is still empty and a cancellation error takes its place, so
    // the caller gets a failed result instead of reading an empty optional.
    return outcome.value_or(std::unexpected(EngineCallError(CancellationError{})));
  };
  // Remembers how many discovery calls came before, so that the search for the named target looks
  // only at later ones.
  const auto before = s.h.calls("discover-ides");
  s.h.answer("discover-ides", testing::discoverySnapshotJSON({testing::discoveryEntryJSON("p", "/w/p")}));
  const auto missing = refresh("/w/p_1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(describe(missing.error()), "Fresh IDE discovery did not return the cloned project row.");
  // The store's own passes may run around it; one call named the target, in membership mode.
  bool named = false;
  // Calls are numbered from 1, so the first new one is `before + 1`. Both arguments must appear in
  // the same call; finding them in two different passes would not count.
  for (int call = before + 1; call <= s.h.calls("discover-ides"); ++call) {
    const auto arguments = s.h.arguments("discover-ides", call);
    named = named || (std::ranges::find(arguments, "/w/p_1") != arguments.end() &&
                      std::ranges::find(arguments, "--membership-only") != arguments.end());
  }
  EXPECT_TRUE(named);

  s.h.answer("discover-ides", testing::discoverySnapshotJSON({testing::discoveryEntryJSON("p", "/w/p"),
                                                              testing::discoveryEntryJSON("p_1", "/w/p_1")}));
  // The same request succeeds once the engine lists "/w/p_1", so the earlier error came from the
  // missing row alone.
  EXPECT_TRUE(refresh("/w/p_1").has_value());
  EXPECT_EQ(store.statusText(), "IDE discovery refreshed");
  EXPECT_TRUE(std::ranges::any_of(store.ideDiscoveryEntries(), [](const auto& e) { return e.id() == "p_1"; }));
  EXPECT_FALSE(store.isRefreshingIDEDiscovery());
}

TEST(StoreProjectClone, TheNewRowInheritsTheSourceRowsSettingsOnce) {
  CloneStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  auto& preferences = store.idePreferences();
  // Each of the source's choices is the opposite of what a newly seen row gets by default.
  preferences.setPowerSaveModePreference(false, s.entry);
  preferences.setDetailedMessagesPreference(true, s.entry);
  preferences.setNotificationDeliveryPreference(false, s.entry);
  // Makes sure the source really has power saving off; without this the check on the new row could
  // pass for the wrong reason.
  ASSERT_FALSE(preferences.openIDEPowerSaveMode(s.entry));
  s.h.script("clone-project", {"out:" + cloneReport(false, false, true), "exit:0"});
  s.h.answer("discover-ides", testing::discoverySnapshotJSON({testing::discoveryEntryJSON("p", "/w/p"),
                                                              testing::discoveryEntryJSON("p_1", "/w/p_1")}));
  s.h.answer("discover-ides.exact", testing::discoverySnapshotJSON({testing::discoveryEntryJSON("p_1", "/w/p_1")}));
  store.projectClone().cloneProject(s.entry, false);
  // The new row comes from the clone's exact admission, or from a pass of the store's own that
  // published it first; either publication hands it its settings.
  const auto cloneRow = [&]() -> std::optional<IdeDiscoveryEntry> {
    for (const auto& entry : store.ideDiscoveryEntries())
      if (entry.projectRoot() == "/w/p_1") return entry;
    return std::nullopt;
  };
  // Waits for both conditions, since the end of the run and the appearance of the row can come in
  // either order.
  ASSERT_TRUE(s.h.runUntilAdvancing(
      [&] { return store.projectClone().cloningProjectKeys().empty() && cloneRow().has_value(); }))
      << store.statusText();
  const IdeDiscoveryEntry row = *cloneRow();
  EXPECT_FALSE(preferences.openIDEPowerSaveMode(row));
  // These two compare an optional with a bool, so a row without any override of its own fails the
  // check; a matching default is not enough.
  EXPECT_EQ(preferences.detailedMessagesOverride(row), true);
  EXPECT_EQ(preferences.notificationDeliveryOverride(row), false);

  // The row took them: a later publication leaves the user's own change of the row alone.
  preferences.setPowerSaveModePreference(true, row);
  // The settings are used up when they are first applied. If the queue still held them, this call
  // would switch power saving off again and undo the choice made on the line above.
  store.projectClone().applyPendingInheritedSettings(store.ideDiscoveryEntries());
  EXPECT_TRUE(preferences.openIDEPowerSaveMode(row));
}

// Uses the queue of inherited settings without running a clone, to show when an entry is applied,
// when it is dropped, and that APD access can wait longer than the other settings.
TEST(StoreProjectClone, QueuedSettingsWaitForTheirRowAndADeletedRootForgetsThem) {
  CloneStore s;
  ASSERT_TRUE(s.make());
  auto& store = *s.h.store;
  auto& preferences = store.idePreferences();
  auto& clones = store.projectClone();
  // Gives the access refresh at the end of the test an engine command that succeeds.
  s.h.script("sync-apd", {"exit:0"});
  const ProjectCloneController::InheritedSettings settings{
      .powerSaveMode = false, .detailedMessages = true, .notificationDelivery = false, .apdAccess = true};
  // Neither row exists yet; the second root's project is deleted before its row appears, and the
  // third root never had anything queued: it shows what a newly seen row gets on its own.
  clones.queueInheritedSettings(settings, "/w/q");
  clones.queueInheritedSettings(settings, "/w/r");
  // Queueing takes the root as given, while forgetting takes the normalized path, so the caller
  // has to normalize it first.
  clones.forgetPendingInheritedSettings(OverviewProcessGrouping::normalizedProjectPath("/w/r"));
  // The engine finds them from now on; the discovery publication that brings their rows attaches
  // what is still queued.
  s.h.answer("discover-ides", testing::discoverySnapshotJSON(
                                  {testing::discoveryEntryJSON("p", "/w/p"), testing::discoveryEntryJSON("q", "/w/q"),
                                   testing::discoveryEntryJSON("r", "/w/r"), testing::discoveryEntryJSON("t", "/w/t")}));
  const auto rowAtRoot = [&](const std::string& root) -> std::optional<IdeDiscoveryEntry> {
    for (const auto& entry : store.ideDiscoveryEntries())
      if (entry.projectRoot() == root) return entry;
    return std::nullopt;
  };
  // All three rows must be present before any is read, because the lookups below dereference the
  // optional directly.
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return rowAtRoot("/w/q") && rowAtRoot("/w/r") && rowAtRoot("/w/t"); },
                                    std::chrono::seconds(1)));
  const auto q = *rowAtRoot("/w/q");
  const auto r = *rowAtRoot("/w/r");
  const auto t = *rowAtRoot("/w/t");
  EXPECT_FALSE(preferences.openIDEPowerSaveMode(q));
  EXPECT_EQ(preferences.detailedMessagesOverride(q), true);
  EXPECT_EQ(preferences.notificationDeliveryOverride(q), false);
  EXPECT_TRUE(preferences.openIDEPowerSaveMode(t));
  // "t" is the control: "r" must match it in all three settings, which shows that nothing of the
  // forgotten entry reached "r".
  EXPECT_EQ(preferences.openIDEPowerSaveMode(r), preferences.openIDEPowerSaveMode(t));
  EXPECT_EQ(preferences.detailedMessagesOverride(r), preferences.detailedMessagesOverride(t));
  EXPECT_EQ(preferences.notificationDeliveryOverride(r), preferences.notificationDeliveryOverride(t));

  // APD access waits for a row of the root that needs a manually entered access key.
  const auto& enabled = store.apdAccess().apdAccessEnabledIDEIDs;
  EXPECT_FALSE(enabled().contains("q"));
  // This row is an APD row but needs no manual key, so the request stays queued. The next call,
  // with the flag set, still finds it.
  clones.applyPendingInheritedSettings({rowAt(q, "q", "/w/q", false)});
  EXPECT_FALSE(enabled().contains("q"));
  // Both rows now qualify, yet only "q" is switched on, because the entry for "/w/r" was forgotten
  // earlier.
  clones.applyPendingInheritedSettings({rowAt(q, "q", "/w/q", true), rowAt(r, "r", "/w/r", true)});
  EXPECT_EQ(enabled(), std::set<std::string>{"q"});
  // The choice is also written to the defaults, as a list of strings, and not only kept in the
  // published set.
  EXPECT_EQ(s.h.defaults->object(APDAccessPreference::enabledIDEIDsUserDefaultsKey),
            UserDefaults::Value(std::vector<std::string>{"q"}));
  // Switched on, the row's access is refreshed at once.
  EXPECT_TRUE(s.h.runUntil([&] { return s.h.calls("sync-apd") == 1; }));
}

}  // namespace
}  // namespace velmora::mac
