// The store's server memory inspections, monitors and adaptive memory reset on the manual actor
// with the fake engine: the states a view reads, the refresh's schedule, batches and guards, scan
// failures, a missing engine, the monitor hand-over, and the reset with its outcomes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScannedServer;
using testing::StoreHarness;
using Target = ServerMemoryInspectionTarget;
using State = ServerMemoryInspectionState;
using P = ServerLaunchProfile::Case;

const Target kTarget{"/w/p", "Server", "dev"};

// The reason is put in as raw JSON, hence the quotes added by hand. The tests use it as a label:
// "learning" comes from a batch run and "reset" from the inspection after a reset, so a state
// tells which answer produced it.
std::string reportJSON(const Target& target, const std::string& reason = "learning") {
  return testing::serverMemoryInspectionJSON(target.projectRoot, target.applicationName, target.environment,
                                             {{"reason", "\"" + reason + "\""}});
}
// A batch answer for the one target of a run.
std::string batchLine(const Target& target, const std::string& reason = "learning") {
  return testing::serverMemoryBatchEntryLine(0, reportJSON(target, reason));
}

State unavailable(std::string message) { return State{State::Unavailable{std::move(message)}}; }
const State kLoading{State::Loading{}};

// The reason of the target's available state, or nothing.
std::optional<std::string> availableReason(const AppStore& store, const Target& target = kTarget) {
  // A missing entry, a loading state and an unavailable one all give nothing here. That suits
  // waiting for a report; use stateOf where these cases must be told apart.
  const auto& states = store.serverMemory().serverMemoryInspectionStates();
  const auto found = states.find(target.id());
  if (found == states.end()) return std::nullopt;
  const auto* available = std::get_if<State::Available>(&found->second.value);
  if (!available) return std::nullopt;
  return available->inspection.reason;
}
// This reads the stored map directly. The view's serverMemoryInspection differs on purpose: it
// shows a valid target without an entry as loading, where this returns nothing.
std::optional<State> stateOf(const AppStore& store, const Target& target = kTarget) {
  const auto& states = store.serverMemory().serverMemoryInspectionStates();
  const auto found = states.find(target.id());
  if (found == states.end()) return std::nullopt;
  return found->second;
}

// The environment defaults to "dev". Passing {} gives an empty optional, which makes an entry that
// has no target to inspect.
std::string discovered(const std::string& id, const std::string& root, std::optional<std::string> environment = "dev") {
  testing::DiscoveryEntryJSON entry;
  entry.id = id;
  entry.root = root;
  entry.environment = std::move(environment);
  return testing::discoveryEntryJSON(entry);
}

// The one running server of "/w/p" that the monitor coordinator can identify exactly.
ScannedServer runningServer() {
  ScannedServer s(41, "/w/p");
  // 62 letters and the two digits of the pid make an id of 64 characters, the same one the
  // monitor's arguments are checked against.
  s.instance = std::string(62, 'a') + "41";
  s.status = "running";
  // The part after "=" must equal the environment of the discovered entry, "dev", for the server
  // to be matched to that target.
  s.evidence = {{"gw_env", "gw.pc.env=dev"}};
  return s;
}

// A polling store that knows the discovered entries and scans `scan` every second.
AppStore& pollingStore(StoreHarness& h, const std::vector<std::string>& entries,
                       const std::vector<ScannedServer>& scan = {},
                       std::optional<AppStoreDependencies> dependencies = std::nullopt) {
  // The answers are in place before polling starts, since polling is what runs these commands. For
  // the same reason a test scripts its first inspection or monitor run before it calls this
  // helper.
  h.answer("discover-ides", testing::discoverySnapshotJSON(entries));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), scan));
  auto& store = h.make(dependencies ? std::move(*dependencies) : h.dependencies());
  store.startProcessPolling("/w/p", "Server");
  return store;
}

// The function returns a value, so it cannot use a fatal ASSERT. It records the failure and
// returns a blank entry, which means that the calling test goes on running.
IdeDiscoveryEntry entryOf(const AppStore& store, const std::string& id) {
  for (const auto& entry : store.discovery().overviewIDEs())
    if (entry.id() == id) return entry;
  ADD_FAILURE() << "no entry " << id;
  return testing::ide(id, "", "", {});
}

// Argument 0 is the command, 1 is "--targets-json" and 2 is the JSON. Each target has one
// project_root key, so counting that word counts the targets, as long as no test path contains it.
int targetCount(const std::vector<std::string>& arguments) {
  int count = 0;
  const auto& json = arguments.at(2);
  for (auto at = json.find("project_root"); at != std::string::npos; at = json.find("project_root", at + 1)) ++count;
  return count;
}

TEST(StoreServerMemory, TargetsAndTheStateAViewReads) {
  StoreHarness h;
  auto& store = h.make();
  // One complete set of fields is copied for each case and a single aspect is spoiled in the copy,
  // so each message can be traced to its cause.
  auto fields = testing::ide("p", "/w/p", "Server", {"Server"}).fields();
  fields.availableEnvironments = {"dev"};
  fields.applicationEnvironments = {{"Server", "dev"}};
  const IdeDiscoveryEntry entry(fields);
  auto blank = fields;
  blank.projectRoot = "  ";
  auto otherApplication = fields;
  // "Other" is not among the available Applications, which only hold "Server", so the choice
  // counts as not made.
  otherApplication.applicationName = "Other";
  auto noEnvironment = fields;
  noEnvironment.applicationEnvironments.clear();
  noEnvironment.availableEnvironments.clear();
  const std::vector<std::pair<IdeDiscoveryEntry, State>> cases{
      {IdeDiscoveryEntry(blank), unavailable("Project unavailable")},
      {IdeDiscoveryEntry(otherApplication), unavailable("Select an Application")},
      {IdeDiscoveryEntry(noEnvironment), unavailable("Select an environment")},
      {entry, kLoading},
  };
  for (const auto& [e, state] : cases) {
    // No inspection has been stored yet, so these answers come from the entry alone. A complete
    // entry reads as loading.
    EXPECT_EQ(store.serverMemory().serverMemoryInspection(e), state) << e.projectRoot() << " " << e.applicationName();
    // Only the complete entry yields a target. The others are explained to the user but never
    // become something to inspect.
    EXPECT_EQ(store.serverMemory().serverMemoryInspectionTarget(e).has_value(), state == kLoading);
  }
  EXPECT_EQ(store.serverMemory().serverMemoryInspectionTarget(entry), kTarget);
  // Once a state is stored under the target's id, the view gets that state in place of the default
  // loading.
  store.serverMemory().serverMemoryInspectionStates.set({{kTarget.id(), unavailable("Process scan unavailable")}});
  EXPECT_EQ(store.serverMemory().serverMemoryInspection(entry), unavailable("Process scan unavailable"));
}

TEST(StoreServerMemory, RefreshesOnceForEqualTargetsThenEvery30SecondsKeepingTheStates) {
  StoreHarness h;
  h.answer("inspect-server-memory-batch", batchLine(kTarget));
  // The same project spelled with a trailing "/", and one without an environment.
  auto& store = pollingStore(h, {discovered("p", "/w/p"), discovered("p2", "/w/p/"), discovered("q", "/w/q", {})});
  ASSERT_TRUE(h.runUntilAdvancing([&] { return availableReason(store) == "learning"; }));
  // The report can be visible before the refresh task has ended. Waiting for the end keeps the
  // first run from overlapping with the schedule checks below.
  ASSERT_TRUE(h.runUntil([&] { return !store.serverMemory().hasServerMemoryInspectionRefreshTask(); }));
  ASSERT_EQ(h.calls("inspect-server-memory-batch"), 1);
  // Three entries give one target: "/w/p" and "/w/p/" are the same, and "q" has no environment.
  EXPECT_EQ(targetCount(h.arguments("inspect-server-memory-batch", 1)), 1);
  EXPECT_EQ(store.serverMemory().serverMemoryInspectionStates().size(), 1u);
  EXPECT_EQ(store.serverMemory().serverMemoryInspection(entryOf(store, "q")), unavailable("Select an environment"));

  // A scan 25 s after the start refreshes nothing; the first one past 30 s does, and the old state
  // stays while the new run goes on.
  const int scans = h.calls("scan-processes");
  h.advance(25s);
  ASSERT_TRUE(h.runUntil([&] { return h.calls("scan-processes") > scans; }));
  h.settle();
  EXPECT_EQ(h.calls("inspect-server-memory-batch"), 1);
  // The second run is held by the sleep, so that the state can be looked at while a refresh is
  // under way.
  h.script("inspect-server-memory-batch", {"sleep:60000"}, 2);
  // The clock is already 25 s on, so about five more steps of one second pass the 30 s mark.
  ASSERT_TRUE(h.runUntilAdvancing([&] { return h.calls("inspect-server-memory-batch") == 2; }, 1s, 20));
  h.settle();
  EXPECT_EQ(availableReason(store), "learning");
  EXPECT_TRUE(store.serverMemory().hasServerMemoryInspectionRefreshTask());

  // Stopping polling clears the states; the cancelled run's late answers change nothing.
  store.stopProcessPolling();
  h.settle();
  EXPECT_TRUE(store.serverMemory().serverMemoryInspectionStates().empty());
  EXPECT_FALSE(store.serverMemory().hasServerMemoryInspectionRefreshTask());
}

// The engine run is held so that generation and signature stay current, and the test publishes
// results by hand in its place.
TEST(StoreServerMemory, ResultsCountOnlyForTheCurrentGenerationAndSignature) {
  StoreHarness h;
  h.script("inspect-server-memory-batch", {"sleep:60000"});
  auto& store = pollingStore(h, {discovered("p", "/w/p")});
  ASSERT_TRUE(h.runUntilAdvancing([&] { return h.calls("inspect-server-memory-batch") == 1; }));
  EXPECT_EQ(stateOf(store), kLoading);
  const auto generation = store.serverMemory().serverMemoryInspectionRefreshGeneration();
  const auto signature = store.serverMemory().serverMemoryInspectionTargetSignature();
  // With a single target the signature is simply that target's id.
  EXPECT_EQ(signature, kTarget.id());
  const auto report = decodeDocument(reportJSON(kTarget), ServerMemoryTargetInspection::decode);
  ASSERT_TRUE(report);
  // The two calls each spoil one guard: first an old generation with the right signature, then the
  // right generation with a wrong signature. Either mismatch must be enough to drop the report.
  store.serverMemory().publishServerMemoryInspection(kTarget, report.value(), generation - 1, signature);
  store.serverMemory().publishServerMemoryInspection(kTarget, report.value(), generation, signature + "x");
  EXPECT_EQ(stateOf(store), kLoading);
  // A current result without a report is not dropped. It turns the state into unavailable, so the
  // target does not stay loading.
  store.serverMemory().publishServerMemoryInspection(kTarget, std::nullopt, generation, signature);
  EXPECT_EQ(stateOf(store), unavailable("Exact profile could not be resolved"));
  // Unavailable is not final: a report for the same generation and signature still replaces it.
  store.serverMemory().publishServerMemoryInspection(kTarget, report.value(), generation, signature);
  EXPECT_EQ(availableReason(store), "learning");
}

// A batch holds at most 32 targets, so 33 are split into 32 and 1. One target fewer would not show
// the split.
TEST(StoreServerMemory, ThirtyThreeTargetsTakeTwoEngineRuns) {
  StoreHarness h;
  std::vector<std::string> entries;
  for (int i = 0; i < 33; ++i) entries.push_back(discovered("p" + std::to_string(i), "/w/p" + std::to_string(i)));
  // The engine answers nothing: every target is left without a report.
  auto& store = pollingStore(h, entries);
  // The count alone is not enough, because targets already have an entry while they load. The
  // ended task shows that both runs are done.
  ASSERT_TRUE(h.runUntilAdvancing([&] {
    return store.serverMemory().serverMemoryInspectionStates().size() == 33 &&
           !store.serverMemory().hasServerMemoryInspectionRefreshTask();
  }));
  ASSERT_EQ(h.calls("inspect-server-memory-batch"), 2);
  // The sizes are compared as a multiset, so the test does not depend on which of the two batches
  // runs first.
  std::multiset<int> sizes{targetCount(h.arguments("inspect-server-memory-batch", 1)),
                           targetCount(h.arguments("inspect-server-memory-batch", 2))};
  EXPECT_EQ(sizes, (std::multiset<int>{32, 1}));
  for (const auto& [id, state] : store.serverMemory().serverMemoryInspectionStates())
    EXPECT_EQ(state, unavailable("Exact profile could not be resolved"));
}

TEST(StoreServerMemory, ScanFailuresMarkTheTargetsAndTheNextScanRefreshesAtOnce) {
  StoreHarness h;
  h.answer("inspect-server-memory-batch", batchLine(kTarget));
  auto& store = pollingStore(h, {discovered("p", "/w/p")});
  ASSERT_TRUE(h.runUntilAdvancing([&] { return availableReason(store).has_value(); }));
  // The first refresh must be over before scans begin to fail, or its late report could mix with
  // the failure states.
  ASSERT_TRUE(h.runUntil([&] { return !store.serverMemory().hasServerMemoryInspectionRefreshTask(); }));
  // The JSON is compared as text, so the order of the keys and the escaped slashes are part of
  // what is expected.
  EXPECT_EQ(
      h.arguments("inspect-server-memory-batch", 1),
      (std::vector<std::string>{"inspect-server-memory-batch", "--targets-json",
                                R"([{"project_root":"\/w\/p","application_name":"Server","environment":"dev"}])"}));
  const int scans = h.calls("scan-processes");
  // Only the next two scans fail. Later ones fall back to the snapshot that pollingStore set, and
  // the first of these is the recovering scan.
  h.fail("scan-processes", "scan broke", scans + 1);
  h.fail("scan-processes", "scan broke", scans + 2);
  ASSERT_TRUE(h.runUntilAdvancing([&] { return stateOf(store) == unavailable("Process scan unavailable"); }));
  // The failure replaces the target's state under the same id, so the map still holds exactly one
  // entry.
  EXPECT_EQ(store.serverMemory().serverMemoryInspectionStates().size(), 1u);
  // The recovering scan comes well within 30 s of the last refresh.
  ASSERT_TRUE(h.runUntilAdvancing([&] { return h.calls("inspect-server-memory-batch") == 2; }));
  ASSERT_TRUE(h.runUntil([&] { return availableReason(store).has_value(); }));
}

TEST(StoreServerMemory, AMissingEngineLeavesTheInspectorUnavailableAndStopsTheMonitors) {
  StoreHarness h;
  // The engine is copied into the harness's own directory because the test deletes it later, and
  // the shared fake must remain for the other tests.
  const fs::path engine = h.home.path() / "engine/Velmora";
  fs::create_directories(engine.parent_path());
  fs::copy_file(testing::fakeEngine(), engine);
  auto dependencies = h.dependencies();
  // The path must be set before the store is made, so that the store runs the copy and is affected
  // when it goes.
  dependencies.environment["VELMORA_CLI_PATH"] = engine.string();
  h.answer("inspect-server-memory-batch", batchLine(kTarget));
  h.script("monitor-server-memory", {"sleep:60000"});
  auto& store = pollingStore(h, {discovered("p", "/w/p")}, {runningServer()}, std::move(dependencies));
  // A report and an active monitor must both exist before the engine is removed. Otherwise the
  // final checks would hold without anything having been taken away.
  ASSERT_TRUE(h.runUntilAdvancing([&] {
    return availableReason(store).has_value() &&
           !store.serverMemory().serverMemoryMonitorCoordinator().activeTargets().empty();
  }));
  ASSERT_TRUE(store.processPresentation().snapshot);
  fs::remove(engine);
  // Passing true forces the refresh although the last one was less than 30 s ago. Both calls are
  // made by hand, so the test need not wait for the next scan.
  store.serverMemory().scheduleServerMemoryInspectionRefreshIfNeeded(true);
  store.serverMemory().reconcileServerMemoryMonitors(store.processPresentation().snapshot);
  ASSERT_TRUE(h.runUntil([&] { return stateOf(store) == unavailable("Memory inspector unavailable"); }));
  EXPECT_FALSE(store.serverMemory().hasServerMemoryInspectionRefreshTask());
  // The snapshot still lists the running server, so it is the missing engine that ends its
  // monitor, not a change in the scan.
  EXPECT_TRUE(store.serverMemory().serverMemoryMonitorCoordinator().activeTargets().empty());
}

TEST(StoreServerMemory, EachExactServerGetsOneMonitorUntilPollingStops) {
  StoreHarness h;
  h.script("monitor-server-memory", {"sleep:60000"});
  auto& store = pollingStore(h, {discovered("p", "/w/p")}, {runningServer()});
  ASSERT_TRUE(h.runUntilAdvancing([&] { return h.calls("monitor-server-memory") == 1; }));
  // The environment "dev" comes from "gw.pc.env=dev". The store runs inside the test process,
  // which is why the parent pid is the test's own.
  EXPECT_EQ(h.arguments("monitor-server-memory", 1),
            (std::vector<std::string>{"monitor-server-memory", "--project-root", "/w/p", "--application-name", "Server",
                                      "--environment", "dev", "--server-pid", "41", "--process-instance-id",
                                      std::string(62, 'a') + "41", "--parent-pid", std::to_string(::getpid())}));
  // Each further scan reports the same server. The coordinator must recognise that it is already
  // monitored, or the count would grow with each round.
  for (int i = 0; i < 3; ++i) {
    h.advance(1s);
    h.settle();
  }
  EXPECT_EQ(h.calls("monitor-server-memory"), 1);
  EXPECT_EQ(store.serverMemory().serverMemoryMonitorCoordinator().activeTargets().size(), 1u);
  store.stopProcessPolling();
  // The monitor's process ends asynchronously after polling stops, so the test waits for the empty
  // list and does not check it at once.
  ASSERT_TRUE(
      h.runUntil([&] { return store.serverMemory().serverMemoryMonitorCoordinator().activeTargets().empty(); }));
}

TEST(StoreServerMemory, LeavingAdaptiveMemoryResetsTheTargetOnceWithItsMonitorsPaused) {
  StoreHarness h;
  h.answer("inspect-server-memory-batch", batchLine(kTarget));
  h.script("monitor-server-memory", {"sleep:60000"});
  // The half second keeps the reset running long enough for the checks made in the middle of it.
  h.script("reset-server-memory",
           {"sleep:500", R"(out:{"removed_profiles":1,"removed_launches":2,"remaining_profiles":0})"});
  // This answers the single inspection that follows the reset. Its reason differs from the batch
  // answer's "learning", so the two sources cannot be confused.
  h.answer("inspect-server-memory", reportJSON(kTarget, "reset"));
  auto& store = pollingStore(h, {discovered("p", "/w/p")}, {runningServer()});
  ASSERT_TRUE(h.runUntilAdvancing([&] {
    return availableReason(store).has_value() && !store.serverMemory().hasServerMemoryInspectionRefreshTask() &&
           !store.serverMemory().serverMemoryMonitorCoordinator().activeTargets().empty();
  }));
  const auto entry = entryOf(store, "p");
  // The reset depends on leaving this profile. If the default were another one, the change below
  // would start nothing and the rest would fail for an unclear reason.
  ASSERT_EQ(store.idePreferences().serverLaunchProfile(entry).kind(), P::lightweight);

  store.idePreferences().setServerLaunchProfile(P::normal, entry);
  // The task and the loading state are there as soon as the setter returns, before any engine
  // command has been waited for.
  EXPECT_TRUE(store.serverMemory().hasServerMemoryResetTask(kTarget.id()));
  EXPECT_EQ(stateOf(store), kLoading);
  // Back and forth while it runs starts no second reset.
  store.idePreferences().setServerLaunchProfile(P::lightweight, entry);
  // This leaves the lightweight profile a second time, but the target already has a reset task
  // under its id. The single reset call counted further down confirms that it was not repeated.
  store.idePreferences().setServerLaunchProfile(P::normal, entry);
  ASSERT_TRUE(h.runUntil([&] { return h.calls("reset-server-memory") == 1; }));
  // The monitor of the target's server ended before the engine forgot the profile.
  EXPECT_TRUE(store.serverMemory().serverMemoryMonitorCoordinator().activeTargets().empty());
  // Refreshes and scan failures leave the target loading, and it is not inspected.
  store.serverMemory().scheduleServerMemoryInspectionRefreshIfNeeded(true);
  h.settle();
  EXPECT_EQ(stateOf(store), kLoading);
  // A failed scan would normally turn the state into "Process scan unavailable". A target that is
  // being reset is passed over.
  store.serverMemory().invalidateServerMemoryInspectionsForScanFailure();
  EXPECT_EQ(stateOf(store), kLoading);
  // The only target is being reset, so the forced refresh had nothing to inspect and the engine
  // was not run again.
  EXPECT_EQ(h.calls("inspect-server-memory-batch"), 1);
  // A finish of another operation changes nothing.
  store.serverMemory().finishAdaptiveMemoryReset(kTarget.id(), "another operation",
                                                 std::unexpected(CancellationError{}));
  // The finish named the right target but an operation that is not the running one. Had it been
  // accepted, the task would be gone and the target would show a failure while its reset was still
  // going on.
  EXPECT_TRUE(store.serverMemory().hasServerMemoryResetTask(kTarget.id()));

  // The forced refresh after the reset is held, so the reset's own state shows.
  h.script("inspect-server-memory-batch", {"sleep:60000"}, 2);
  ASSERT_TRUE(h.runUntil([&] { return !store.serverMemory().hasServerMemoryResetTask(kTarget.id()); }));
  EXPECT_EQ(h.arguments("reset-server-memory", 1),
            (std::vector<std::string>{"reset-server-memory", "--project-root", "/w/p", "--application-name", "Server",
                                      "--environment", "dev"}));
  // This state comes from inspect-server-memory, the inspection made after the reset, and not from
  // the batch.
  EXPECT_EQ(availableReason(store), "reset");
  EXPECT_EQ(store.statusText(), "Adaptive memory reset");
  EXPECT_EQ(h.calls("reset-server-memory"), 1);
  // A second batch run shows that the target may be inspected again as soon as its reset has
  // ended.
  ASSERT_TRUE(h.runUntil([&] { return h.calls("inspect-server-memory-batch") == 2; }));
  // The server that ran during the reset is not monitored again.
  const int scans = h.calls("scan-processes");
  h.advance(1s);
  // A new scan has to be seen before the monitor count means anything. It lists pid 41 again, and
  // the count must still be 1.
  ASSERT_TRUE(h.runUntil([&] { return h.calls("scan-processes") > scans; }));
  h.settle();
  EXPECT_EQ(h.calls("monitor-server-memory"), 1);
}

TEST(StoreServerMemory, AFailedResetShowsItsAlert) {
  // Each case sets the reset command's script, the answer of the inspection after it, and a text
  // that the alert's details must contain.
  struct Case {
    std::string name;
    std::vector<std::string> reset;
    std::string inspection;
    std::string message;
  };
  // Zero removed profiles is still a successful reset. The two cases that use it can therefore
  // fail only through the inspection that follows.
  const std::string resetReport = R"(out:{"removed_profiles":0,"removed_launches":0,"remaining_profiles":0})";
  const std::vector<Case> cases{
      {"engine failure", {"err:profile store locked", "exit:1"}, reportJSON(kTarget), "profile store locked"},
      {"other target",
       {resetReport},
       reportJSON({"/w/other", "Server", "dev"}),
       "Engine returned adaptive-memory state for a different target."},
      {"unreadable state", {resetReport}, "{}", "unreadable memory state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own harness, so call counts, scripts and the alert of one case cannot
    // satisfy the checks of the next.
    StoreHarness h;
    h.answer("inspect-server-memory-batch", batchLine(kTarget));
    h.script("reset-server-memory", c.reset);
    h.answer("inspect-server-memory", c.inspection);
    auto& store = pollingStore(h, {discovered("p", "/w/p")});
    ASSERT_TRUE(h.runUntilAdvancing([&] { return availableReason(store).has_value(); }));
    // Later batch runs are held from here on. A refresh after the reset would otherwise bring back
    // "learning" and hide the failed state.
    h.script("inspect-server-memory-batch", {"sleep:60000"});
    store.idePreferences().setServerLaunchProfile(P::normal, entryOf(store, "p"));
    ASSERT_TRUE(h.runUntil([&] { return !store.serverMemory().hasServerMemoryResetTask(kTarget.id()); }));
    // State, status text and alert title share the same general words in all three cases. The
    // cause is found only in the alert's details.
    EXPECT_EQ(stateOf(store), unavailable("Adaptive memory reset failed"));
    EXPECT_EQ(store.statusText(), "Adaptive memory reset failed");
    ASSERT_TRUE(store.serverActionSafetyAlert());
    EXPECT_EQ(store.serverActionSafetyAlert()->title, "Adaptive memory reset failed");
    ASSERT_TRUE(store.serverActionSafetyAlert()->details);
    // The message is searched for within the full output, so other text may stand around it.
    EXPECT_NE(store.serverActionSafetyAlert()->details->fullOutput.find(c.message), std::string::npos)
        << store.serverActionSafetyAlert()->details->fullOutput;
  }
}

}  // namespace
}  // namespace velmora::mac
