// A project's Build, Clean and Full clean through the store on the fake engine: the engine's
// arguments, the output and the status line at each end, the private marker folder, the Stop after
// launch (the marker holds "cancel", the engine reports stopped) and before it (no engine run), the
// Stop's answer for each terminal phase, the runner's settlement events, the failure alert, the
// refusals, and the ownership queries the lifecycle controls and the row read.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::discoveryEntryJSON;
using testing::StoreHarness;
using Phase = AppOwnedBuildExecutionPhase;
using Kind = OverviewServerActionDispatchResult::Kind;
namespace fs = std::filesystem;

// The one project root the tests build under. It prefixes each task key and is also used on its
// own: as a helper's project hint and as the entry in the set of fenced projects.
const std::string kRoot = "/w/p";
// A task is registered under root, a null byte and the task name. The s suffix matters: a plain
// literal would end at the null and give "/w/p", while this key keeps all 10 characters, 4 for the
// root, 1 null and 5 for "build".
const std::string kBuildKey = "/w/p\0build"s;
const std::string kCleanKey = "/w/p\0clean"s;
const std::string kSub = "run-project-build-task";

// One script step that prints a phase line on the error stream. It ends in a backslash and the
// letter n, two characters and not a line break. The split-chunk test cuts off exactly these two
// and the four of "err:", so a change of this shape must be made there too.
std::string event(const std::string& phase) {
  return "err:VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"" + phase +
         "\"}\\n";
}

// With no value, the option's presence is enough. With a value, the argument right after the
// option's first occurrence must equal it, so {"--task", "build"} matches ("--task", "build") and
// an option standing last does not. An empty value can't be asked for, because it means "don't
// check".
bool has(const std::vector<std::string>& argv, const std::string& option, const std::string& value = "") {
  const auto found = std::ranges::find(argv, option);
  if (found == argv.end()) return false;
  return value.empty() || (std::next(found) != argv.end() && *std::next(found) == value);
}

// A store polling one project, ready for Build, Clean and the maintenance actions. The store
// belongs to the harness and is only borrowed here, so the pointer is good as long as the harness
// keeps that same store. The constructor uses EXPECT because a fatal assertion can't be used in a
// constructor.
struct Fixture {
  StoreHarness h;
  AppStore* store = nullptr;
  Fixture() {
    EXPECT_TRUE(h.makePollingProject(kRoot, discoveryEntryJSON("p", kRoot)));
    store = h.store.get();
  }
  // Takes the first entry, so the list must not be empty; the constructor's polling project
  // provides it. It returns a copy, which stays valid when the list changes.
  IdeDiscoveryEntry entry() const { return store->ideDiscoveryEntries().front(); }
  // Only starts the Build. The command is registered before this returns, which lets tests read
  // the status and the command with no turn of the loop in between; the engine's part needs
  // runUntil.
  void build(bool dryRun = false) {
    store->projectBuilds().runIDEProjectBuildTask(IDEProjectBuildTask::build, entry(), dryRun);
  }
  // Null when no task is registered under the key. The pointer leads into the live task map and
  // the entry goes when the task ends, so tests ask again after each wait and copy what they need
  // later, such as the marker path.
  const IDEProjectBuildCommand* command(const std::string& key = kBuildKey) const {
    const auto found = store->projectBuilds().ideProjectBuildTasks().find(key);
    return found == store->projectBuilds().ideProjectBuildTasks().end() ? nullptr : &found->second;
  }
  // Both halves are needed: the task must have left the map and the foreground must be free. Tests
  // wait for this before they read the final status, the output or the alert.
  bool idle() const {
    return store->projectBuilds().ideProjectBuildTasks().empty() && !store->foreground().isRunning();
  }
};

TEST(ProjectBuilds, ARealBuildRunsWithItsMarkerAndAuthorityAndEndsCompleted) {
  Fixture f;
  auto& store = *f.store;
  // The pause between started and completed is the window in which the checks of a running Build
  // are made.
  f.h.script(kSub, {event("started"), "sleep:400", "out:compiled 3 files\\n", event("completed"), "exit:0"});
  f.build();
  // Read before the loop has run, so the status comes from the press itself and not from the
  // engine.
  EXPECT_EQ(store.statusText(), "Building project");
  ASSERT_TRUE(f.command());
  // Copied now because the command is gone from the map once the Build ends, while the argument
  // and folder checks below still need the path.
  const auto marker = *f.command()->cancelFileURL;
  EXPECT_TRUE(store.foreground().isRunning());
  EXPECT_TRUE(store.projectBuilds().buildingProjectKeys().contains(kBuildKey));
  // A second press while the first is registered does nothing.
  f.build();
  ASSERT_TRUE(f.h.runUntil([&] { return f.command() && f.command()->hasObservedStarted; }));
  // Nobody could press a remote Stop (no account, no Telegram): the launch was not held.
  ASSERT_TRUE(f.command()->controlProjectionFence);
  EXPECT_FALSE(f.command()->controlProjectionFence->isPending());
  EXPECT_FALSE(store.deviceSnapshot().hasPendingAppOwnedBuildControlProjectionFence());
  EXPECT_TRUE(store.projectBuilds().isBuildPresentationActive(f.entry()));
  EXPECT_EQ(store.projectBuilds().activeAppOwnedBuildApplicationName(kRoot), "Server");
  EXPECT_TRUE(store.projectBuilds().canCancelProjectBuild(f.entry()));
  EXPECT_FALSE(store.projectBuilds().canStartIDEProjectBuild(f.entry()));
  ASSERT_TRUE(f.h.runUntil([&] { return f.idle(); }));

  // build() was called twice, so a count of one shows the second press reached no engine run.
  EXPECT_EQ(f.h.calls(kSub), 1);
  const auto argv = f.h.arguments(kSub, 1);
  EXPECT_TRUE(has(argv, "--task", "build"));
  EXPECT_TRUE(has(argv, "--project-root", kRoot));
  EXPECT_TRUE(has(argv, "--application-name", "Server"));
  EXPECT_TRUE(has(argv, "--build-accelerator", "off"));
  EXPECT_TRUE(has(argv, "--block-build-on-low-memory", "false"));
  EXPECT_TRUE(has(argv, "--cancel-file", marker));
  EXPECT_TRUE(has(argv, "--project-name"));
  EXPECT_TRUE(has(argv, "--lifecycle-session"));
  // The engine is told the process that owns the Build, which here is the test process itself.
  EXPECT_TRUE(has(argv, "--native-parent-pid", std::to_string(::getpid())));
  EXPECT_FALSE(has(argv, "--dry-run"));
  // The duration differs from run to run, so only the text around it is compared.
  EXPECT_TRUE(store.statusText().starts_with("Build completed in ")) << store.statusText();
  EXPECT_TRUE(store.statusText().ends_with("s"));
  EXPECT_EQ(store.output(), "compiled 3 files\n");
  // The whole folder made for the marker must go, not just the marker file.
  EXPECT_FALSE(fs::exists(fs::path(marker).parent_path()));
  EXPECT_TRUE(store.projectBuilds().buildingProjectKeys().empty());
  // Remote intent windows are kept per root and application name, unlike the tasks, which are kept
  // per root and task name. The window outlives the command: it is read here after the task map is
  // empty.
  const auto windows = store.projectBuilds().appOwnedBuildRemoteIntentWindows("/w/p\0Server"s);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].terminalPhase, Phase::completed);
  EXPECT_TRUE(windows[0].endedAtUnixMs);
  // The Build no longer counts once it ended, and a new Build may start.
  EXPECT_FALSE(store.projectBuilds().isBuildPresentationActive(f.entry()));
  EXPECT_TRUE(store.projectBuilds().canStartIDEProjectBuild(f.entry()));
}

// A dry run is registered like a Build but owns nothing that could be stopped. The ownership
// queries must therefore answer no even while its command is in the map.
TEST(ProjectBuilds, ADryRunPlansWithoutMarkerOrAuthorityAndSaysCompletedWhenSilent) {
  Fixture f;
  auto& store = *f.store;
  f.h.script(kSub, {"sleep:200", "exit:0"});
  f.build(true);
  EXPECT_EQ(store.statusText(), "Planning build");
  ASSERT_TRUE(f.command());
  EXPECT_FALSE(f.command()->cancelFileURL);
  EXPECT_FALSE(f.command()->controlProjectionFence);
  // The command is still registered at this point, so these three answers can't come from an empty
  // task map.
  EXPECT_FALSE(store.projectBuilds().isExactIDEProjectBuildActive(kRoot, "Server"));
  EXPECT_FALSE(store.projectBuilds().activeAppOwnedBuildApplicationName(kRoot));
  EXPECT_FALSE(store.projectBuilds().canCancelProjectBuild(f.entry()));
  ASSERT_TRUE(f.h.runUntil([&] { return f.idle(); }));
  const auto argv = f.h.arguments(kSub, 1);
  EXPECT_TRUE(has(argv, "--dry-run"));
  EXPECT_FALSE(has(argv, "--cancel-file"));
  EXPECT_FALSE(has(argv, "--lifecycle-session"));
  EXPECT_FALSE(has(argv, "--config"));
  // The script prints nothing, and the store fills the output with this text instead of leaving it
  // blank.
  EXPECT_EQ(store.output(), "Completed.");
}

TEST(ProjectBuilds, CancelBuildWritesTheMarkerAndTheEngineEndsTheBuildStopped) {
  Fixture f;
  auto& store = *f.store;
  // The engine waits for the marker, then reports stopped and exits as a cancelled Build does.
  f.h.script(kSub,
             {event("started"), "await-cancel", "sleep:150", event("stopped"), "err:Build was cancelled\\n", "exit:1"});
  f.build();
  ASSERT_TRUE(f.h.runUntil([&] { return f.command() && f.command()->hasObservedStarted; }));
  const auto marker = *f.command()->cancelFileURL;
  // A list and not a single value, so a completion called twice would show as two entries.
  std::vector<std::string> results;
  // A Stop has two answers. The returned one says at once whether the request was taken; the
  // completion gets the other when the Build has settled.
  const auto stop = store.projectBuilds().cancelExactAppOwnedBuild(
      kRoot, "Server", std::nullopt, [&](const OverviewServerActionDispatchResult& result) {
        results.push_back(result.kind() == Kind::accepted ? "accepted" : result.message());
      });
  EXPECT_EQ(stop.kind, ProjectBuildsController::ExactAppOwnedBuildCancellationDispatchResult::Kind::accepted);
  // The marker is already there when the call returns. The scripted engine sits at await-cancel
  // until it appears, so nothing in the rest of the test could move without it.
  EXPECT_EQ(testing::readFile(marker), "cancel\n");
  EXPECT_EQ(store.statusText(), "Cancelling Build Project");
  EXPECT_TRUE(store.projectBuilds().cancellingProjectBuildKeys().contains(kBuildKey));
  EXPECT_TRUE(store.projectBuilds().isExactAppOwnedBuildCancellationPending(kRoot, "Server"));
  EXPECT_FALSE(store.projectBuilds().canCancelProjectBuild(f.entry()));
  // A second Stop while the first settles is refused and keeps the first status.
  const auto again = store.projectBuilds().cancelExactAppOwnedBuild(kRoot, "Server");
  EXPECT_EQ(again.message, "Project Build could not accept another Stop request.");
  EXPECT_EQ(store.statusText(), "Cancelling Build Project");
  ASSERT_TRUE(f.h.runUntil([&] { return f.idle(); }));
  EXPECT_EQ(store.statusText(), "Build cancelled");
  // Exactly one answer, from the first Stop. The refused second Stop neither adds one nor uses up
  // the first one's completion.
  EXPECT_EQ(results, std::vector<std::string>{"accepted"});
  // The engine exits with 1, yet a Build stopped on request is no failure and raises no alert.
  EXPECT_FALSE(store.serverActionSafetyAlert());
  EXPECT_FALSE(fs::exists(fs::path(marker).parent_path()));
  EXPECT_TRUE(store.projectBuilds().cancellingProjectBuildKeys().empty());
}

TEST(ProjectBuilds, AStopBeforeTheFenceOpensEndsTheBuildWithoutAnEngineRun) {
  Fixture f;
  auto& store = *f.store;
  f.h.script(kSub, {"exit:0"});
  f.build();
  // The fence is still pending because the loop has not run since the press. A wait placed before
  // this line would let the launch go ahead and turn the test into a Stop after launch.
  ASSERT_TRUE(f.command() && f.command()->controlProjectionFence && f.command()->controlProjectionFence->isPending());
  const auto marker = *f.command()->cancelFileURL;
  std::optional<Kind> result;
  store.projectBuilds().cancelProjectBuild(f.entry());
  ASSERT_TRUE(f.command()->wasCancelledBeforeLaunch);
  EXPECT_FALSE(fs::exists(marker));  // no marker: the engine never starts
  // The completion of a Stop taken before launch hears accepted at the finish.
  auto commands = store.projectBuilds().ideProjectBuildTasks();
  // cancelProjectBuild takes no completion, so one is added by hand. The map is changed as a copy
  // and set back whole below, with the loop not run in between, so no other change is overwritten.
  commands.at(kBuildKey).cancellationSettlementCompletions.push_back(
      [&](const OverviewServerActionDispatchResult& r) { result = r.kind(); });
  store.projectBuilds().ideProjectBuildTasks.set(std::move(commands));
  ASSERT_TRUE(f.h.runUntil([&] { return f.idle(); }));
  EXPECT_EQ(store.statusText(), "Build cancelled");
  EXPECT_EQ(result, Kind::accepted);
  // Leaves room for a late launch to show up before the runs are counted; without it, a zero could
  // merely mean that the launch had not happened yet.
  f.h.settle();
  EXPECT_EQ(f.h.calls(kSub), 0);
  EXPECT_FALSE(fs::exists(fs::path(marker).parent_path()));
  // The window still records a terminal phase although no engine reported one; the store settles
  // it as stopped by itself.
  EXPECT_EQ(store.projectBuilds().appOwnedBuildRemoteIntentWindows("/w/p\0Server"s).at(0).terminalPhase,
            Phase::stopped);
}

TEST(ProjectBuilds, AStopsAnswerFollowsTheTerminalPhaseTheEngineReports) {
  // What the engine reports after the marker, its exit status, and the final answer the Stop's
  // completion must then hear.
  struct Case {
    std::string phase;
    int status;
    Kind kind;
    std::string message;
  };
  // The phase decides, not the exit status: stopped and failed both exit with 1, but the first
  // gives accepted and the second rejected. A Build that completed, or needed no work, before the
  // Stop took hold has an answer of its own.
  const std::vector<Case> cases{
      {"stopped", 1, Kind::accepted, ""},
      {"completed", 0, Kind::completedBeforeCancellation, ""},
      {"not_required", 0, Kind::completedBeforeCancellation, ""},
      {"cancellation_failed", 1, Kind::rejected, "Build cancellation could not be completed safely."},
      {"failed", 1, Kind::rejected, "Project Build cancellation was not confirmed."}};
  // One store serves all the cases, so each round must wait for idle before the next: a press
  // while a Build is registered does nothing.
  Fixture f;
  auto& store = *f.store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    f.h.script(kSub, {event("started"), "await-cancel", event(c.phase), "exit:" + std::to_string(c.status)});
    f.build();
    ASSERT_TRUE(f.h.runUntil([&] { return f.command() && f.command()->hasObservedStarted; }));
    std::optional<OverviewServerActionDispatchResult> result;
    // The request is accepted in each case, even those whose final answer is a rejection, because
    // at this moment the terminal phase is not known.
    ASSERT_EQ(store.projectBuilds()
                  .cancelExactAppOwnedBuild(kRoot, "Server", std::nullopt,
                                            [&](const OverviewServerActionDispatchResult& r) { result = r; })
                  .kind,
              ProjectBuildsController::ExactAppOwnedBuildCancellationDispatchResult::Kind::accepted);
    ASSERT_TRUE(f.h.runUntil([&] { return f.idle(); }));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind(), c.kind);
    EXPECT_EQ(result->message(), c.message);
    // This holds for the failed phase too. Once a Stop was asked for, the outcome goes to its
    // completion and no failure alert is raised, unlike the failed Build in the next test.
    EXPECT_FALSE(store.serverActionSafetyAlert());
  }
}

TEST(ProjectBuilds, AFailedBuildRaisesItsAlertAndMarksTheCard) {
  Fixture f;
  auto& store = *f.store;
  f.h.script(kSub, {event("started"), event("failed"), "err:error: Foo.gs:3 cannot resolve symbol\\n", "exit:1"});
  f.build();
  // No Stop is asked for here, so the failed phase and exit status 1 take the alert path.
  ASSERT_TRUE(f.h.runUntil([&] { return f.idle(); }));
  ASSERT_TRUE(store.serverActionSafetyAlert());
  const auto& alert = *store.serverActionSafetyAlert();
  EXPECT_EQ(alert.title, "Build failed");
  ASSERT_TRUE(alert.details);
  EXPECT_EQ(alert.details->exitStatus, 1);
  EXPECT_NE(alert.details->fullOutput.find("cannot resolve symbol"), std::string::npos);
  EXPECT_EQ(store.statusText(), "Build failed");
  // The mark is kept under root and application name, the same form of key as the remote intent
  // windows and not the Build's task key.
  EXPECT_TRUE(store.serverLifecycle().overviewServerFailureState().isFailed("/w/p\0Server"s));
  // The next Build clears the mark as it starts.
  f.h.script(kSub, {"exit:0"});
  f.build();
  // Checked before the loop runs, so it is the press that clears the mark and not the successful
  // end of the second Build.
  EXPECT_FALSE(store.serverLifecycle().overviewServerFailureState().isFailed("/w/p\0Server"s));
  ASSERT_TRUE(f.h.runUntil([&] { return f.idle(); }));
}

TEST(ProjectBuilds, EventsSplitAcrossChunksAreReadOnceAndNothingAfterTheTerminalPhaseCounts) {
  Fixture f;
  auto& store = *f.store;
  const auto lines = f.h.home.path() / "events";
  std::string text;
  for (const auto& phase : {"started", "started", "completed", "failed"}) {
    // Turns the script step back into the raw line: the four characters of "err:" go from the
    // front, the backslash and n from the end, and a real line break is added.
    auto line = event(phase).substr(4);
    text += line.substr(0, line.size() - 2) + "\n";
  }
  // The prefix up to the JSON is 29 characters and a whole started line is 94, plus its line
  // break. The first cut, at 40, is thus 11 characters into the JSON; the second, at 100, is 5
  // characters into the next line's prefix; the third, at 130, falls in that line's JSON.
  testing::writeFile(lines, text);
  // Cut inside the first line's JSON and inside the marker of the second.
  f.h.script(kSub, {"err-chunks:" + lines.string() + ":40,60,30", "sleep:200", "exit:0"});
  f.build();
  ASSERT_TRUE(f.h.runUntil([&] { return f.command() && f.command()->observedTerminalPhase; }));
  EXPECT_TRUE(f.command()->hasObservedStarted);
  // The failed line comes after completed in the same text and must not replace it; the first
  // terminal phase stands.
  EXPECT_EQ(f.command()->observedTerminalPhase, Phase::completed);
  ASSERT_TRUE(f.h.runUntil([&] { return f.idle(); }));
  EXPECT_TRUE(store.statusText().starts_with("Build completed in "));
}

TEST(ProjectBuilds, SettlementEventsOfTheRunnerMoveTheStopsState) {
  Fixture f;
  auto& store = *f.store;
  f.h.script(kSub, {event("started"), "await-cancel", event("stopped"), "exit:1"});
  f.build();
  ASSERT_TRUE(f.h.runUntil([&] { return f.command() && f.command()->hasObservedStarted; }));
  // Owner and marker are copied while the command exists. The owner tells this run from another
  // one under the same task key, which the key alone can't do.
  const auto owner = f.command()->ownerID;
  const auto marker = *f.command()->cancelFileURL;
  using Event = EngineCommandCooperativeSettlementEvent;
  // Hands an event straight to the controller in the runner's place. It takes effect before the
  // call returns, so each check can follow its event without a wait.
  const auto send = [&](Event::Kind kind, const std::string& ownerID) {
    Event e;
    e.kind = kind;
    e.fileURL = marker;
    store.projectBuilds().acceptIDEProjectBuildCooperativeSettlementEvent(e, kBuildKey, ownerID);
  };
  // Not cancelling: a late report changes nothing; an older run's events change nothing.
  send(Event::Kind::settlementDelayed, owner);
  EXPECT_TRUE(store.projectBuilds().delayedIDEProjectBuildSettlementOwners().empty());
  send(Event::Kind::markerRequested, "another-run");
  // The key is right but the owner is not, so the event is dropped. Otherwise a report from an
  // earlier run could put the current Build into cancelling.
  EXPECT_TRUE(store.projectBuilds().cancellingProjectBuildKeys().empty());
  send(Event::Kind::markerRequested, owner);
  EXPECT_TRUE(store.projectBuilds().cancellingProjectBuildKeys().contains(kBuildKey));
  send(Event::Kind::settlementDelayed, owner);
  // The delay is accepted now only because markerRequested came first; the same event changed
  // nothing before it. The map stores the owner, which ties the delay to this one run.
  EXPECT_EQ(store.projectBuilds().delayedIDEProjectBuildSettlementOwners().at(kBuildKey), owner);
  EXPECT_EQ(store.statusText(), "Velmora is still checking the safe Build stop");
  // The runner could not create the marker: the app writes it, and the engine ends the Build.
  send(Event::Kind::markerWriteFailed, owner);
  EXPECT_EQ(store.statusText(), "Cancelling Build Project");
  // The events sent by hand wrote no file, and the script waits at await-cancel. Reaching the end
  // therefore proves that markerWriteFailed made the app write the marker.
  ASSERT_TRUE(f.h.runUntil([&] { return f.idle(); }));
  // The delay is dropped with the run, so the next Build under this key does not start as already
  // delayed.
  EXPECT_TRUE(store.projectBuilds().delayedIDEProjectBuildSettlementOwners().empty());
  EXPECT_EQ(store.statusText(), "Build cancelled");
}

TEST(ProjectBuilds, TheMarkerWriteRepairsOnlyAnEmptyFolderOrALinkInItsPlace) {
  StoreHarness h;
  auto& store = h.make();
  // What stands at the marker's path before the write, and whether the write may clear it away.
  // Something that holds data is never removed.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> occupy;
    bool written;
  };
  const std::vector<Case> cases{{"free", [](const fs::path&) {}, true},
                                {"empty folder", [](const fs::path& p) { fs::create_directory(p); }, true},
                                {"link", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }, true},
                                {"folder with a file",
                                 [](const fs::path& p) {
                                   fs::create_directory(p);
                                   testing::writeFile(p / "kept", "x");
                                 },
                                 false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new marker for each case, so nothing left by the one before can affect the result.
    const auto marker = store.newProjectBuildCancelFileURL();
    ASSERT_TRUE(marker);
    // Only the owner may enter the folder: masked with perms::all, the bits must be exactly 0700.
    // A process of another ordinary user thus can't place a marker and stop the Build.
    EXPECT_EQ(fs::status(fs::path(*marker).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    c.occupy(*marker);
    EXPECT_EQ(store.projectBuilds().writeProjectBuildCancellationMarkerRepairingOwnedLeaf(*marker).has_value(),
              c.written);
    if (c.written) {
      EXPECT_EQ(testing::readFile(*marker), "cancel\n");
      // Reading "cancel" back would also succeed through a link. This check shows that the link
      // itself was replaced and its target not written to.
      EXPECT_FALSE(fs::is_symlink(*marker));
    } else {
      // The refused write leaves the folder as it was, with its file.
      EXPECT_TRUE(fs::exists(fs::path(*marker) / "kept"));
    }
  }
  // A marker whose folder is a link is never repaired (nor written through).
  const auto marker = store.newProjectBuildCancelFileURL();
  ASSERT_TRUE(marker);
  // The folder is removed and a link put in its place. Behind it lies an empty folder, the very
  // thing the repair clears away in the cases above, so the refusal has to come from the link and
  // not from what it leads to.
  const auto folder = fs::path(*marker).parent_path();
  fs::remove_all(folder);
  const auto elsewhere = h.home.path() / "elsewhere";
  fs::create_directories(elsewhere / "cancel.marker");
  fs::create_directory_symlink(elsewhere, folder);
  EXPECT_FALSE(store.projectBuilds().writeProjectBuildCancellationMarkerRepairingOwnedLeaf(*marker));
  // The folder behind the link survives, so the refusal came before anything was removed there.
  EXPECT_TRUE(fs::is_directory(elsewhere / "cancel.marker"));
}

// Clean holds the foreground command as well as a task entry. Both must be released on success and
// on failure, or no later task could start.
TEST(ProjectBuilds, CleanRunsAloneAndAlwaysEndsTheForegroundCommand) {
  Fixture f;
  auto& store = *f.store;
  f.h.script(kSub, {"out:removed build output\\n", "sleep:300", "exit:0"});
  store.projectBuilds().runIDEProjectBuildTask(IDEProjectBuildTask::clean, f.entry(), false);
  EXPECT_EQ(store.statusText(), "Cleaning project");
  // Already held when the call returns, which is what turns away the Full clean and the Build
  // below.
  EXPECT_TRUE(store.foreground().hasCurrentTask());
  EXPECT_TRUE(store.projectBuilds().isCleaningProject(f.entry()));
  EXPECT_FALSE(store.projectBuilds().canStartIDEProjectBuild(f.entry()));
  // Nothing else starts while it runs.
  store.projectBuilds().runIDEProjectBuildTask(IDEProjectBuildTask::fullClean, f.entry(), false);
  f.build();
  EXPECT_EQ(store.projectBuilds().ideProjectBuildTasks().size(), 1u);
  ASSERT_TRUE(f.h.runUntil([&] { return f.idle(); }));
  EXPECT_FALSE(store.foreground().hasCurrentTask());
  EXPECT_FALSE(store.projectBuilds().isCleaningProject(f.entry()));
  EXPECT_TRUE(store.statusText().starts_with("Clean completed in "));
  const auto argv = f.h.arguments(kSub, 1);
  EXPECT_TRUE(has(argv, "--task", "clean"));
  EXPECT_FALSE(has(argv, "--cancel-file"));
  EXPECT_FALSE(has(argv, "--build-accelerator"));
  // Neither refused press was queued: after Clean ended, no further run followed.
  EXPECT_EQ(f.h.calls(kSub), 1);

  // A failing Full clean: its own alert, and the foreground command ends all the same.
  f.h.script(kSub, {"err:permission denied\\n", "exit:1"}, 2);
  store.projectBuilds().runIDEProjectBuildTask(IDEProjectBuildTask::fullClean, f.entry(), false);
  EXPECT_EQ(store.statusText(), "Full cleaning project");
  ASSERT_TRUE(f.h.runUntil([&] { return f.idle(); }));
  // Checked after a failure on purpose: the release must not depend on the engine's exit status.
  EXPECT_FALSE(store.foreground().hasCurrentTask());
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Full Clean failed");
  EXPECT_TRUE(has(f.h.arguments(kSub, 2), "--task", "full-clean"));
}

// A process that counts as build activity for the project. The instance id is a separate argument
// because a pid can be reused by the system: 41 with "i41" and 41 with "i41-b" are two different
// helpers.
ProcessScanEntry buildHelper(std::uint32_t pid, const std::string& instance) {
  ProcessScanEntry helper;
  helper.pid = pid;
  helper.kind = ProcessScanKind::of(ProcessScanKind::Case::ideBuildHelper);
  helper.projectHint = kRoot;
  helper.evidence = {{"gradle_worker", ProcessEvidenceStrength::strong, "cmdline"},
                     {"process_instance_id", ProcessEvidenceStrength::strong, instance}};
  return helper;
}
// The time is given by hand, so a test can present a scan as older or newer than the one shown
// whatever the order of its calls.
ProcessScanSnapshot scanOf(std::uint64_t observedAtUnixMs, std::vector<ProcessScanEntry> processes) {
  ProcessScanSnapshot snapshot;
  snapshot.observedAtUnixMs = observedAtUnixMs;
  snapshot.processes = std::move(processes);
  return snapshot;
}

TEST(ProjectBuilds, AFencedHelperNoLongerCountsUntilAScanShowsItGoneOrReplaced) {
  Fixture f;
  auto& store = *f.store;
  // The starting scan, at time 100. Later scans are compared with it: 200 and 300 are newer, 50 is
  // older.
  const auto shown = scanOf(100, {buildHelper(41, "i41")});
  store.processPresentation.set(OverviewProcessPresentation(shown));
  store.setIsProcessTopologyAuthoritative(true);
  // No Build was started in this test; the helper alone, in an authoritative scan, makes the
  // project count as building.
  EXPECT_TRUE(store.projectBuilds().isBuildPresentationActive(f.entry()));

  // The Build ended while its helper still shows: hidden and not counted at once.
  store.projectBuilds().fenceBuildPresentationProcessEvidenceAfterTerminal(kRoot);
  EXPECT_FALSE(store.projectBuilds().isBuildPresentationActive(f.entry()));
  // The filtered view is empty although the stored presentation still holds the helper. The fence
  // hides evidence and does not delete it.
  EXPECT_TRUE(store.projectBuilds().processSnapshotForBuildPresentation()->processes.empty());
  // The same helper again, and an older scan: the fence stays.
  store.projectBuilds().acceptFreshBuildPresentationProcessEvidence(shown, scanOf(200, {buildHelper(41, "i41")}));
  store.projectBuilds().acceptFreshBuildPresentationProcessEvidence(shown, scanOf(50, {}));
  // Each scan fails one condition. The one at 200 is newer but still has "i41"; the one at 50
  // lacks the helper but was taken before the one shown.
  EXPECT_TRUE(store.projectBuilds().buildPresentationProcessEvidenceFencedProjectKeys().contains(kRoot));
  // A new helper (another instance of the same pid) and not the fenced one: the project builds again.
  const auto replaced = scanOf(300, {buildHelper(41, "i41-b")});
  store.projectBuilds().acceptFreshBuildPresentationProcessEvidence(shown, replaced);
  EXPECT_TRUE(store.projectBuilds().buildPresentationProcessEvidenceFencedProjectKeys().empty());
  store.processPresentation.set(OverviewProcessPresentation(replaced));
  EXPECT_TRUE(store.projectBuilds().isBuildPresentationActive(f.entry()));
  // The fence was for "i41" alone, so the helper with the same pid and a new instance id is
  // visible again.
  EXPECT_EQ(store.projectBuilds().processSnapshotForBuildPresentation()->processes.size(), 1u);
  // Without an authoritative topology the scans say nothing.
  store.setIsProcessTopologyAuthoritative(false);
  EXPECT_FALSE(store.projectBuilds().isBuildPresentationActive(f.entry()));
}

TEST(ProjectBuilds, OneBuildMonitorFollowsTheProjectsAndRestartsOnlyWhenItsRequestChanges) {
  StoreHarness h;
  const std::string monitor = "monitor-idea-builds-batch";
  // A long sleep keeps the monitor process alive, so a further call means a restart and not a
  // monitor that ended by itself.
  h.script(monitor, {"sleep:20000"});
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  h.answer("discover-ides",
           testing::discoverySnapshotJSON({discoveryEntryJSON("a", "/w/a"), discoveryEntryJSON("b", "/w/b")}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  auto& store = h.make();
  store.startProcessPolling("/w/a", "Server");
  // Waits for the second project to be actionable as well as listed, because the monitor is
  // expected to have two targets further down.
  ASSERT_TRUE(h.runUntilAdvancing([&] {
    return store.ideDiscoveryEntries().size() == 2 && store.discovery().isIDEActionable(store.ideDiscoveryEntries()[1]);
  }));
  // No notification configuration (blank): no monitor.
  auto binding = store.telegramBinding();
  binding.configPath = "  ";
  store.telegramBinding.set(binding);
  store.projectBuilds().reconcileIdeaBuildMonitors();
  EXPECT_FALSE(store.projectBuilds().ideaBuildMonitorCohort().desired());
  // A configuration the binding names but has not written (no channel on): no monitor either, the
  // engine's batch monitor needs that file. Once it is written, the monitor runs.
  const auto config = h.home.path() / "Notifications/notification-config.generated.toml";
  binding.configPath = config.string();
  store.telegramBinding.set(binding);
  store.projectBuilds().reconcileIdeaBuildMonitors();
  EXPECT_FALSE(store.projectBuilds().ideaBuildMonitorCohort().desired());
  testing::writeFile(config, "[monitoring]\n");
  store.projectBuilds().reconcileIdeaBuildMonitors();
  ASSERT_TRUE(store.projectBuilds().ideaBuildMonitorCohort().desired());
  // Both projects share one monitor process; the single call checked next belongs with these two
  // targets.
  EXPECT_EQ(store.projectBuilds().ideaBuildMonitorCohort().desired()->targets().size(), 2u);
  ASSERT_TRUE(h.runUntil(
      [&] { return h.calls(monitor) == 1 && store.projectBuilds().ideaBuildMonitorCohort().activeRequest(); }));
  // The same state again: the running monitor keeps its request (the store's own loops may stop and
  // start it when a scan fails under load, so the check is on the request, not on the count).
  const auto running = *store.projectBuilds().ideaBuildMonitorCohort().activeRequest();
  store.projectBuilds().reconcileIdeaBuildMonitors();
  EXPECT_EQ(store.projectBuilds().ideaBuildMonitorCohort().activeRequest(), running);
  EXPECT_TRUE(store.projectBuilds().ideaBuildMonitorCohort().isRunning());
  // A renamed project is a different request: one restart.
  auto names = store.idePreferences().customIDEDisplayNames();
  names["a"] = "Renamed";
  store.idePreferences().customIDEDisplayNames.set(names);
  // Counted just before the change, so restarts made earlier by the store's own loops don't
  // disturb the check for one more.
  const int before = h.calls(monitor);
  store.projectBuilds().reconcileIdeaBuildMonitors();
  ASSERT_TRUE(h.runUntil([&] { return h.calls(monitor) == before + 1; }));
  EXPECT_EQ(store.projectBuilds().ideaBuildMonitorCohort().desired()->targets().front().projectName, "Renamed");
  store.stopProcessPolling();
  // Stopping the polling withdraws the desired request at once, with no turn of the loop.
  EXPECT_FALSE(store.projectBuilds().ideaBuildMonitorCohort().desired());
}

TEST(ProjectBuilds, MaintenanceCleanShowsItsStepsAndAFailedFullCleanItsAlert) {
  Fixture f;
  auto& store = *f.store;
  using Action = IDEProjectMaintenanceAction;
  f.h.script(kSub, {"sleep:300", "exit:0"});
  // The same engine task through the maintenance path, as a dry run. It shows a status and
  // progress per step, where the direct Clean shows only one status.
  store.ideMaintenance().runIDEMaintenanceAction(Action::clean, f.entry(), true);
  EXPECT_EQ(store.statusText(), "Planning Clean");
  // Before the first step the count is 0 of 1; when the cleaning step begins it becomes 1 of 1, so
  // the number is the step being run and not the steps finished.
  EXPECT_EQ(store.ideMaintenance().maintenanceProgress(f.entry()),
            (IDEMaintenanceProgressState{Action::clean, "Starting", 0, 1}));
  EXPECT_TRUE(store.foreground().isRunning());
  EXPECT_FALSE(store.projectBuilds().canStartIDEProjectBuild(f.entry()));
  // Nothing else starts meanwhile.
  store.ideMaintenance().runIDEMaintenanceAction(Action::fullClean, f.entry(), false);
  // The cleaning key appears only when the step begins, so this wait separates the "Starting"
  // state from the step's own status and progress.
  ASSERT_TRUE(f.h.runUntil([&] { return store.projectBuilds().cleaningProjectKeys().contains(kCleanKey); }));
  EXPECT_EQ(store.statusText(), "Clean: Cleaning project");
  EXPECT_EQ(store.ideMaintenance().maintenanceProgress(f.entry()),
            (IDEMaintenanceProgressState{Action::clean, "Cleaning project", 1, 1}));
  ASSERT_TRUE(f.h.runUntil(
      [&] { return !store.foreground().isRunning() && store.projectBuilds().cleaningProjectKeys().empty(); }));
  EXPECT_TRUE(store.statusText().starts_with("Clean completed in ")) << store.statusText();
  EXPECT_EQ(store.output(), "Completed.");
  EXPECT_FALSE(store.ideMaintenance().maintenanceProgress(f.entry()));
  EXPECT_FALSE(store.foreground().hasCurrentTask());
  // The Full Clean pressed during the run was dropped and not kept for later.
  EXPECT_EQ(f.h.calls(kSub), 1);
  const auto argv = f.h.arguments(kSub, 1);
  EXPECT_TRUE(has(argv, "--task", "clean"));
  EXPECT_TRUE(has(argv, "--dry-run"));
  EXPECT_TRUE(has(argv, "--application-name", "Server"));
  EXPECT_FALSE(has(argv, "--config"));
  EXPECT_FALSE(has(argv, "--cancel-file"));

  f.h.script(kSub, {"err:cannot delete build output\\n", "exit:1"}, 2);
  store.ideMaintenance().runIDEMaintenanceAction(Action::fullClean, f.entry(), false);
  EXPECT_EQ(store.statusText(), "Full Clean");
  ASSERT_TRUE(f.h.runUntil([&] { return !store.foreground().isRunning(); }));
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Full Clean failed");
  EXPECT_EQ(store.statusText(), "Full Clean failed");
  EXPECT_TRUE(store.projectBuilds().cleaningProjectKeys().empty());
  // The alert is raised but the card is not marked. That mark belongs to a failed Build, so a
  // failed Full Clean must not leave the server shown as failed.
  EXPECT_FALSE(store.serverLifecycle().overviewServerFailureState().isFailed("/w/p\0Server"s));
  EXPECT_TRUE(has(f.h.arguments(kSub, 2), "--task", "full-clean"));
}

}  // namespace
}  // namespace velmora::mac
