// Open IDE, its window watch and Close IDE on the fake engine: one engine run per press, the row
// opening until the same Studio pid shows twice, the runtime progress of the current open only,
// Close through "dispatch stop-ide" after the row's open has ended, and the refusals of the gate.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using testing::StoreHarness;

// The entry, the open report and the process scan share this path, so that the watch can tie the
// scanned process to the row that was opened.
constexpr const char* kIDE = "/opt/ide";

// With no app path the runtime metadata is left out altogether, which is how a row without a known
// IDE app looks. The root can be replaced to get a row whose project is missing.
IdeDiscoveryEntry studioEntry(std::optional<std::string> ideAppPath = std::string(kIDE), std::string root = "/w/p") {
  auto fields = testing::ide("p", std::move(root), "Server", {"Server"}).fields();
  if (ideAppPath) {
    IdeDiscoveryRuntimeMetadata metadata;
    metadata.ide = IdeRuntimeMetadata{};
    metadata.ide->appPath = *ideAppPath;
    fields.runtimeMetadata = metadata;
  }
  return IdeDiscoveryEntry(fields);
}

// Builds the engine's answer to an open. The launch kind and the dry run flag decide whether a
// window watch follows, and the app path must be non-blank for the open to count as resolved.
std::string openReport(const std::string& launchKind, bool dryRun = false, const std::string& ideAppPath = kIDE) {
  return R"({"schema_version":"open_ide.v1","dry_run":)" + std::string(dryRun ? "true" : "false") +
         R"(,"launched":true,"project_root":"/w/p","ide_app_path":")" + ideAppPath + R"(","launch_kind":")" +
         launchKind + R"("})";
}

// Passing no pid gives a scan in which Studio is not running yet.
std::string studioScan(std::optional<std::uint32_t> pid) { return testing::studioScanSnapshotJSON(pid, "/w/p", kIDE); }

// Reads the environment that the fake engine recorded for one run. Runs are counted from 1, so the
// first open is in "open-ide.env.1".
std::string environmentOf(const StoreHarness& h, const std::string& subcommand, int call) {
  return testing::readFile(h.scripts / (subcommand + ".env." + std::to_string(call)));
}

TEST(StoreIDESessions, AnOpenRunsOnceAndTheRowStaysOpeningUntilTheSameStudioShowsTwice) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = studioEntry();
  h.answer("open-ide", openReport("launch_new_ide"));
  // A numbered answer serves that call only, and the unnumbered one below serves the calls after
  // them. Pid 42 is seen once and then replaced by 43, so it must not end the opening.
  h.answer("scan-processes", studioScan(std::nullopt), 1);
  h.answer("scan-processes", studioScan(42), 2);
  h.answer("scan-processes", studioScan(43));  // Studio relaunched itself: stable from here on
  h.answer("prepare-ide-monitoring", R"({})");
  store.ideSessions().openIDE(entry, false);
  // The project root is the key of the opening set, and it is there as soon as the call returns,
  // before the engine has answered.
  EXPECT_TRUE(store.ideSessions().openingIDEKeys().contains("/w/p"));
  EXPECT_TRUE(store.ideSessions().isIDEOpenOperationActive(entry));
  // A second press does nothing and says nothing; the gate reports the running open.
  store.ideSessions().openIDE(entry, false);
  // Here the gate returns true without raising an alert, unlike the gates for pending saves.
  EXPECT_TRUE(store.ideSessions().blockIDEOpenOperation(entry));
  EXPECT_FALSE(store.serverActionSafetyAlert());
  // The watch waits between polls, so time has to be moved forward for the later scans to happen
  // at all.
  ASSERT_TRUE(h.runUntilAdvancing([&] { return !store.ideSessions().openingIDEKeys().contains("/w/p"); },
                                  std::chrono::milliseconds(300), 60));
  EXPECT_EQ(h.calls("open-ide"), 1);
  EXPECT_EQ(h.arguments("open-ide", 1),
            (std::vector<std::string>{"open-ide", "--pretty", "--project-root", "/w/p", "--application-name", "Server",
                                      "--ide-app-path", kIDE, "--power-save-mode", "off", "--lightweight-ide", "on",
                                      "--build-accelerator", "off"}));
  // The variable asks the engine for progress lines in JSON. A real open sets it, a dry run does
  // not.
  EXPECT_NE(environmentOf(h, "open-ide", 1).find("VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON=1"), std::string::npos);
  // No pid, 42, 43, 43: the watch completed on the fourth poll, then one preparation.
  EXPECT_GE(h.calls("scan-processes"), 4);
  // Later polls are made with as many arguments as the first one, so the watch does not change the
  // shape of its request as it goes on.
  EXPECT_EQ(h.arguments("scan-processes", 4).size(), h.arguments("scan-processes", 1).size());
  EXPECT_EQ(h.calls("prepare-ide-monitoring"), 1);
  EXPECT_FALSE(store.serverActionSafetyAlert());
  EXPECT_FALSE(store.ideSessions().isIDEOpenOperationActive(entry));
}

TEST(StoreIDESessions, ADryRunOrAFocusedStudioEndsTheOpeningAtOnce) {
  // Each round has its own reason to skip the watch. The dry run reports "launch_new_ide" but
  // starts nothing, so no pid can be waited for; the real open only focused a Studio that was
  // already running.
  for (const bool dryRun : {true, false}) {
    StoreHarness h;
    auto& store = h.make();
    h.answer("open-ide", openReport(dryRun ? "launch_new_ide" : "activate_existing_ide", dryRun));
    store.ideSessions().openIDE(studioEntry(), dryRun);
    ASSERT_TRUE(h.runUntil([&] { return store.ideSessions().openingIDEKeys().empty(); })) << dryRun;
    EXPECT_EQ(h.calls("scan-processes"), 0);
    const auto environment = environmentOf(h, "open-ide", 1);
    // Compares two booleans: the variable must be absent exactly when the run is dry.
    EXPECT_EQ(environment.find("VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON=1") == std::string::npos, dryRun);
    const auto arguments = h.arguments("open-ide", 1);
    EXPECT_EQ(std::ranges::count(arguments, "--dry-run"), dryRun ? 1 : 0);
  }
}

TEST(StoreIDESessions, AFailedOpenShowsTheEngineTextAndProgressOnlyWhileCurrent) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = studioEntry();
  // The two raw literals join into a single line, a marker followed by one JSON object. It must
  // stay on one line, since the engine's error stream is read as progress line by line.
  const std::string progress =
      R"(VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON:{"schema_version":"portable_runtime_progress.v1","phase":)"
      R"("downloading","message":"Downloading JBR","runtime_name":"jbr-17","percent":40})";
  // The sleep between the progress line and the failure leaves a moment in which the open is still
  // current and its 40 percent can be observed.
  h.script("open-ide", {"err:" + progress + "\\n", "sleep:400", "err:open-ide is not wired yet\\n", "exit:1"});
  store.ideSessions().openIDE(entry, false);
  ASSERT_TRUE(h.runUntil([&] { return store.ideSessions().runtimeInstallProgress(entry).has_value(); }));
  EXPECT_EQ(store.ideSessions().runtimeInstallProgress(entry)->percent, 40);
  ASSERT_TRUE(h.runUntil([&] { return store.ideSessions().openingIDEKeys().empty(); }));
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Open IDE failed");
  ASSERT_TRUE(store.serverActionSafetyAlert()->details);
  const auto& output = store.serverActionSafetyAlert()->details->fullOutput;
  EXPECT_NE(output.find("not wired"), std::string::npos);
  // Progress lines are taken out of the text kept for the alert, so the details show only what the
  // engine said about the failure.
  EXPECT_EQ(output.find("PROGRESS_JSON"), std::string::npos);
  // Progress belongs to the running open and goes away when it ends, even though the last report
  // stood at 40 percent.
  EXPECT_FALSE(store.ideSessions().runtimeInstallProgress(entry));
  // The failed launch leaves the Build Accelerator unconfirmed, with its warning.
  EXPECT_TRUE(store.buildAccelerator().buildAcceleratorMessage(entry).has_value());

  // A report without the resolved IDE app.
  h.answer("open-ide", openReport("launch_new_ide", false, " "));
  // A single blank counts as no app path, so this open fails although the engine exits normally
  // and reports "launched" as true.
  store.ideSessions().openIDE(entry, false);
  // The call count is part of the condition so that the wait ends only after this second open has
  // really reached the engine.
  ASSERT_TRUE(h.runUntil([&] { return store.ideSessions().openingIDEKeys().empty() && h.calls("open-ide") == 2; }));
  h.settle();
  EXPECT_EQ(store.serverActionSafetyAlert()->message,
            "Engine completed Open IDE without reporting the resolved IntelliJ app.");
}

TEST(StoreIDESessions, CloseRunsStopIDEForTheRowsStudioOnce) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = studioEntry();
  // Keeps the close running while a second close and an open are tried against it.
  h.script("dispatch", {"sleep:200", "exit:0"});
  store.ideSessions().closeIDE(entry, "", false);
  EXPECT_EQ(store.statusText(), "Closing IDE");
  EXPECT_TRUE(store.ideSessions().closingIDEKeys().contains("/w/p"));
  // The repeated close is ignored without a message. The single "dispatch" run counted below shows
  // that it was not queued either.
  store.ideSessions().closeIDE(entry, "", false);
  // An open while the row closes is refused.
  store.ideSessions().openIDE(entry, false);
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->message, "Wait for this IDE to finish closing, then try opening it again.");
  ASSERT_TRUE(h.runUntil([&] { return store.ideSessions().closingIDEKeys().empty(); }));
  EXPECT_EQ(h.calls("dispatch"), 1);
  EXPECT_EQ(h.calls("open-ide"), 0);
  // Force close is on unless the setting is changed, and it is passed as an explicit "true" and
  // not as a bare flag.
  EXPECT_EQ(h.arguments("dispatch", 1),
            (std::vector<std::string>{"dispatch", "stop-ide", "--project-root", "/w/p", "--application-name", "Server",
                                      "--force-close-ide-on-timeout", "true", "--ide-app-path", kIDE}));
  // The script prints nothing, and a successful run without output is shown as this fixed text.
  EXPECT_EQ(store.output(), "Completed.");
  // The elapsed time differs from run to run, so only the words before it and the unit after it
  // are compared.
  EXPECT_TRUE(store.statusText().starts_with("IDE close completed in ")) << store.statusText();
  EXPECT_TRUE(store.statusText().ends_with("s"));

  // Force close off, a dry run, a failure.
  store.forceCloseIDEOnTimeout.set(false);
  h.script("dispatch", {"err:Studio did not stop", "exit:2"});
  // The last argument makes this a dry run, which changes the status to planning and adds one flag
  // but still goes through the engine and can fail.
  store.ideSessions().closeIDE(entry, "", true);
  EXPECT_EQ(store.statusText(), "Planning IDE close");
  ASSERT_TRUE(h.runUntil([&] { return store.ideSessions().closingIDEKeys().empty(); }));
  const auto arguments = h.arguments("dispatch", 2);
  // Index 7 is the value after the force close option: "dispatch" is 0, "stop-ide" 1, the root
  // pair 2 and 3, the Application pair 4 and 5, the option 6.
  EXPECT_EQ(arguments[7], "false");
  EXPECT_EQ(std::ranges::count(arguments, "--dry-run"), 1);
  EXPECT_EQ(store.statusText(), "IDE close failed");
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "IDE close failed");
  EXPECT_NE(store.output().find("Studio did not stop"), std::string::npos);

  // Without an IntelliJ app nothing is closed.
  store.ideSessions().closeIDE(studioEntry(std::nullopt), "", false);
  // This refusal comes before any engine run, so the "dispatch" count below stays at the two
  // earlier closes.
  EXPECT_EQ(store.statusText(), "IDE app is missing");
  h.settle();
  EXPECT_EQ(h.calls("dispatch"), 2);
}

TEST(StoreIDESessions, CloseCancelsTheRowsOpenAndRunsAfterItEnded) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = studioEntry();
  // The file appears once the fake engine is running. Waiting for it makes sure the close meets a
  // live open and not one that is still queued.
  const auto marker = h.home.path() / "open-ide.pid";
  // The sleep is far longer than the test needs, so the open can end only by being stopped. If the
  // close waited for it to finish by itself, the wait below would not succeed in time.
  h.script("open-ide", {"pid-file:" + marker.string(), "sleep:20000", "exit:0"});
  h.script("dispatch", {"exit:0"});
  store.ideSessions().openIDE(entry, false);
  ASSERT_TRUE(h.runUntil([&] { return std::filesystem::exists(marker); }));
  store.ideSessions().closeIDE(entry, "", false);
  // The open is gone at once; its task ends (its engine run stopped) before "stop-ide" starts.
  EXPECT_FALSE(store.ideSessions().isIDEOpenOperationActive(entry));
  EXPECT_EQ(h.calls("dispatch"), 0);
  ASSERT_TRUE(h.runUntil([&] { return store.ideSessions().closingIDEKeys().empty(); }));
  EXPECT_EQ(h.calls("dispatch"), 1);
  // An open stopped by a close is not a failure, so it ends without the "Open IDE failed" alert.
  EXPECT_FALSE(store.serverActionSafetyAlert());
  EXPECT_TRUE(store.ideSessions().openingIDEKeys().empty());
}

TEST(StoreIDESessions, TheGateNamesTheBusyOperation) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = studioEntry();
  // One case of the gate: how to make the row busy, the status expected then, and the alert text,
  // where no value means that the refusal shows a status but no alert.
  struct Row {
    std::function<void()> busy;
    std::string status;
    std::optional<std::string> message;
  };
  const std::string projectBusy = "Wait for the current operation for p to finish, then try opening the IDE again.";
  const std::vector<Row> rows{
      {[&] { store.projectClone().cloningProjectKeys.set({"/w/p"}); }, "Wait for the project operation", projectBusy},
      {[&] {
         store.ideMaintenance().ideMaintenanceProgress.set({{"/w/p", IDEMaintenanceProgressState{}}});
       },
       "Wait for the project operation", projectBusy},
      {[&] { store.minimalUITheme().minimalUIThemeUpdatingProjectKeys.set({"/w/p"}); }, "Wait for Web Resources",
       std::nullopt},
  };
  for (const auto& row : rows) {
    // Status and alert are cleared first, so what is read after the refused open was set in this
    // round and not left by the row before.
    store.statusText.set("");
    store.serverActionSafetyAlert.set(std::nullopt);
    row.busy();
    // The overview's check and the open itself have to agree: a row reported as not openable is
    // also refused when the open is called directly.
    EXPECT_FALSE(store.ideSessions().canOpenIDEFromOverview(entry));
    store.ideSessions().openIDE(entry, false);
    EXPECT_EQ(store.statusText(), row.status);
    // Turns "no alert" into an empty optional, so that rows with and without an alert can be
    // checked by one comparison.
    EXPECT_EQ(store.serverActionSafetyAlert() ? std::optional(store.serverActionSafetyAlert()->message) : std::nullopt,
              row.message);
    // All three busy states are cleared whichever one was set, so each round has a single reason
    // for its refusal.
    store.projectClone().cloningProjectKeys.set({});
    store.ideMaintenance().ideMaintenanceProgress.set({});
    store.minimalUITheme().minimalUIThemeUpdatingProjectKeys.set({});
  }
  EXPECT_TRUE(store.ideSessions().openingIDEKeys().empty());

  // A blank root; a row that is neither a member nor remembered.
  store.ideSessions().openIDE(studioEntry(kIDE, " "), false);
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Project is missing");
  // The entry was not handed to the store as a discovery result, and no busy state is left, so the
  // lookup of the row is what fails here.
  store.ideSessions().openIDEFromOverview(entry, false);
  EXPECT_EQ(store.serverActionSafetyAlert()->message,
            "The saved project or IntelliJ IDEA location is no longer available. Wait for project discovery to finish "
            "and try again.");
  // Refused opens must not start later either, so pending work is drained before the count is
  // taken.
  h.settle();
  EXPECT_EQ(h.calls("open-ide"), 0);
}

}  // namespace
}  // namespace velmora::mac
