// The record of the Build a Start runs before its launch, through the store on the fake engine:
// the remote intent window, post-Build Stop eligibility, the low-memory warning, the first terminal
// phase kept, the finish; the rule that turns a Build's outcome into a Stop's result; and the
// Application a project is projected with while a lifecycle action runs.

#include <gtest/gtest.h>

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

const std::string kRoot = "/w/p";
const std::string kKey = "/w/p\0Server"s;

std::string event(const std::string& phase, const std::string& extra = "") {
  // The fake engine turns \\n into the line end.
  return "err:VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"" + phase +
         "\"" + extra + "}\\n";
}

std::optional<std::string> eligible(const std::map<std::string, std::string>& byKey) {
  const auto found = byKey.find(kKey);
  return found == byKey.end() ? std::nullopt : std::optional(found->second);
}

struct Fixture {
  std::vector<std::string> results;
  StoreHarness h;
  AppStore* store = nullptr;

  Fixture() {
    EXPECT_TRUE(h.makePollingProject(kRoot, discoveryEntryJSON("p", kRoot)));
    store = h.store.get();
  }
  void start() {
    OverviewServerActionRequest request;
    request.executionCompletion = [this](const OverviewServerActionDispatchResult& result) {
      results.push_back(result.kind() == Kind::rejected ? "rejected:" + result.message() : "accepted");
    };
    ASSERT_EQ(store->serverLifecycle()
                  .runOverviewServerAction(OverviewServerAction::start, store->ideDiscoveryEntries().front(),
                                           std::move(request))
                  .kind(),
              Kind::accepted);
  }
  const AppOwnedBuildLifecycleCommand* record() const {
    const auto& commands = store->projectBuilds().appOwnedBuildLifecycleCommands();
    return commands.size() == 1 ? &commands.begin()->second : nullptr;
  }
};

TEST(AppOwnedBuilds, ACompletedBuildMarksTheLaunchEligibleUntilTheCommandEnds) {
  Fixture f;
  auto& store = *f.store;
  f.h.script("dispatch", {event("started"), event("completed"), event("failed"), "sleep:800", "exit:0"});
  f.start();
  ASSERT_TRUE(f.h.runUntil([&] { return f.record() && f.record()->observedTerminalPhase; }));
  const auto record = *f.record();
  // The later "failed" is refused: the first terminal phase stays.
  f.h.runUntil([] { return false; }, 0);
  EXPECT_EQ(f.record()->observedTerminalPhase, Phase::completed);
  ASSERT_TRUE(record.lifecyclePhaseID);
  EXPECT_EQ(eligible(store.serverLifecycle().overviewServerLifecyclePhases().postBuildStopEligiblePhaseIDs),
            record.lifecyclePhaseID);
  EXPECT_EQ(eligible(store.serverLifecycle().overviewServerLifecyclePhases().postBuildStopEligibleOwnerIDs),
            record.owner.id);
  const auto windows = store.projectBuilds().appOwnedBuildRemoteIntentWindows(kKey);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].ownerID, record.owner.id);
  ASSERT_TRUE(windows[0].endedAtUnixMs);
  EXPECT_GE(*windows[0].endedAtUnixMs, windows[0].startedAtUnixMs);
  EXPECT_EQ(windows[0].terminalPhase, Phase::completed);
  EXPECT_TRUE(store.serverStartMemoryWarnings().empty());
  ASSERT_TRUE(record.cancelFileURL);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*record.cancelFileURL).parent_path()));

  // The finish removes the record, the eligibility and the marker folder; the ended window stays.
  ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 1; }));
  EXPECT_EQ(f.results.front(), "accepted");
  EXPECT_TRUE(store.projectBuilds().appOwnedBuildLifecycleCommands().empty());
  EXPECT_FALSE(eligible(store.serverLifecycle().overviewServerLifecyclePhases().postBuildStopEligiblePhaseIDs));
  EXPECT_FALSE(eligible(store.serverLifecycle().overviewServerLifecyclePhases().postBuildStopEligibleOwnerIDs));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*record.cancelFileURL).parent_path()));
  EXPECT_EQ(store.projectBuilds().appOwnedBuildRemoteIntentWindows(kKey), windows);
}

TEST(AppOwnedBuilds, ABuildSkippedForLowMemoryWarnsOnceAndABuildThatNeverEndedClosesItsWindow) {
  Fixture f;
  auto& store = *f.store;
  // The launch then fails, so the next Start is not refused as already starting.
  f.h.script("dispatch",
             {event("started"), event("not_required", ",\"reason\":\"low_memory\""), "sleep:300", "exit:1"});
  f.start();
  ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 1; }));
  ASSERT_EQ(store.serverStartMemoryWarnings().size(), 1u);
  EXPECT_EQ(store.serverStartMemoryWarnings()[0].title, "Starting with existing compiled output");
  EXPECT_EQ(store.serverStartMemoryWarnings()[0].message,
            "Before-launch Build for Server in /w/p was skipped because memory is insufficient. Server startup will "
            "use existing compiled output, which may be stale.");

  // A command that ends without any Build event: its window ends with no phase.
  f.h.script("dispatch", {"exit:1"});
  f.start();
  ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 2; }));
  const auto windows = store.projectBuilds().appOwnedBuildRemoteIntentWindows(kKey);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].terminalPhase, Phase::notRequired);
  EXPECT_TRUE(windows[1].endedAtUnixMs);
  EXPECT_FALSE(windows[1].terminalPhase);
  EXPECT_EQ(store.serverStartMemoryWarnings().size(), 1u);
  EXPECT_TRUE(store.projectBuilds().appOwnedBuildLifecycleCommands().empty());
}

TEST(AppOwnedBuilds, RemoteIntentWindowsKeepOpenOnesAndTheNewest32) {
  Fixture f;
  auto& store = *f.store;
  // Starts in the future, so each window ends at its start (an end is never before its start).
  const auto now = static_cast<std::int64_t>(testing::nowUnixMilliseconds()) + 3'600'000;
  const auto buildEvent = [](Phase phase) {
    AppOwnedBuildExecutionEvent e;
    e.schemaVersion = AppOwnedBuildExecutionEvent::schemaVersionValue;
    e.phase = phase;
    return e;
  };
  // One open window, then 40 ended ones: only the open one and the newest ended ones stay.
  store.projectBuilds().beginAppOwnedBuildRemoteIntentWindow("open", kRoot, " Server ", now);
  for (int i = 0; i < 40; ++i) {
    AppOwnedBuildExecutionOwner owner{"o" + std::to_string(i), kRoot, "Server", OverviewServerAction::start};
    ASSERT_TRUE(store.projectBuilds().registerAppOwnedBuildExecutionOwner(owner));
    EXPECT_FALSE(store.projectBuilds().registerAppOwnedBuildExecutionOwner(owner));
    store.projectBuilds().beginAppOwnedBuildRemoteIntentWindow(owner.id, kRoot, "Server", now + i * 1000);
    // The started event finds the owner's window and opens no second one.
    store.projectBuilds().acceptAppOwnedBuildExecutionEvents({buildEvent(Phase::started), buildEvent(Phase::failed)},
                                                             owner);
  }
  auto windows = store.projectBuilds().appOwnedBuildRemoteIntentWindows(kKey);
  ASSERT_EQ(windows.size(), 32u);
  EXPECT_EQ(windows.front().ownerID, "open");
  EXPECT_EQ(windows[1].ownerID, "o9");
  EXPECT_EQ(windows.back().ownerID, "o39");
  // Ended windows older than 30 minutes are pruned; open ones never.
  windows = store.projectBuilds().pruneAppOwnedBuildRemoteIntentWindows(kKey, now + 20'000 + 1'800'000);
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows.front().ownerID, "open");
  ASSERT_EQ(windows.size(), 21u);
  EXPECT_EQ(windows[1].ownerID, "o20");
  EXPECT_EQ(windows[1].terminalPhase, Phase::failed);
  EXPECT_EQ(store.projectBuilds().appOwnedBuildRemoteIntentWindows(kKey), windows);
}

TEST(AppOwnedBuilds, TheCancellationSettlementFollowsTheBuildsOutcome) {
  struct Case {
    std::optional<Phase> phase;
    bool cancelledBeforeLaunch;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {Phase::started, true, Kind::accepted, ""},
      {Phase::stopped, false, Kind::accepted, ""},
      {Phase::notRequired, false, Kind::completedBeforeCancellation, ""},
      {Phase::completed, false, Kind::completedBeforeCancellation, ""},
      {Phase::cancellationFailed, false, Kind::rejected, "Build cancellation could not be completed safely."},
      {Phase::failed, false, Kind::rejected, "not confirmed"},
      {Phase::started, false, Kind::rejected, "not confirmed"},
      {std::nullopt, false, Kind::rejected, "not confirmed"},
      {std::nullopt, true, Kind::accepted, ""}};
  for (const auto& c : cases) {
    const auto result = appOwnedBuildCancellationSettlement(c.phase, c.cancelledBeforeLaunch, "not confirmed");
    EXPECT_EQ(result.kind(), c.kind);
    EXPECT_EQ(result.message(), c.message);
  }
}

TEST(AppOwnedBuilds, AStopOfTheRunningServerBuildWritesItsMarkerAndHearsTheStoppedPhase) {
  Fixture f;
  auto& store = *f.store;
  using Exact = ProjectBuildsController::ExactAppOwnedBuildCancellationDispatchResult::Kind;
  EXPECT_EQ(store.projectBuilds().cancelExactAppOwnedBuild(kRoot, "Server").kind, Exact::notFound);
  f.h.script("dispatch", {event("started"), "await-cancel", event("stopped"), "err:Build was cancelled\\n", "exit:1"});
  f.start();
  ASSERT_TRUE(f.h.runUntil(
      [&] { return store.projectBuilds().appOwnedBuildExecutionCoordinator().isActive(kRoot, "Server"); }));
  EXPECT_EQ(store.projectBuilds().activeAppOwnedBuildApplicationName(kRoot), "Server");
  EXPECT_TRUE(store.projectBuilds().canCancelProjectBuild(store.ideDiscoveryEntries().front()));
  const auto marker = *f.record()->cancelFileURL;
  std::optional<Kind> settled;
  const auto stop = store.projectBuilds().cancelExactAppOwnedBuild(
      kRoot, "Server", std::nullopt, [&](const OverviewServerActionDispatchResult& r) { settled = r.kind(); });
  EXPECT_EQ(stop.kind, Exact::accepted);
  EXPECT_EQ(testing::readFile(marker), "cancel\n");
  EXPECT_EQ(store.statusText(), "Cancelling server Build");
  EXPECT_TRUE(f.record()->isCancellationRequested);
  EXPECT_TRUE(store.projectBuilds().isExactAppOwnedBuildCancellationPending(kRoot, "Server"));
  EXPECT_FALSE(store.projectBuilds().canCancelProjectBuild(store.ideDiscoveryEntries().front()));
  // A second Stop is refused and its completion not kept.
  const auto again = store.projectBuilds().cancelExactAppOwnedBuild(kRoot, "Server");
  EXPECT_EQ(again.message, "Server Build could not accept another Stop request.");
  ASSERT_TRUE(f.h.runUntil([&] { return settled.has_value(); }));
  EXPECT_EQ(settled, Kind::accepted);
  ASSERT_TRUE(f.h.runUntil([&] { return store.projectBuilds().appOwnedBuildLifecycleCommands().empty(); }));
}

// A Stop that reaches the server actions while the Start's Build runs: with no intent, or one
// naming that Build, it cancels the Build and settles with its outcome, running no command of its
// own; an intent for the server alone, or an unsure one, is refused and leaves the Build running;
// once the Build named has ended, its outcome answers the Stop.
TEST(AppOwnedBuilds, AStopDuringTheBuildCancelsItOnlyWhenItMeansThatBuild) {
  Fixture f;
  auto& store = *f.store;
  using Intent = RemoteAppOwnedBuildCancellationIntent;
  const auto stop = [&](std::optional<Intent> intent, std::vector<std::string>* progress = nullptr) {
    OverviewServerActionRequest request;
    request.remoteAppOwnedBuildCancellationIntent = std::move(intent);
    request.executionCompletion = [&f](const OverviewServerActionDispatchResult& result) {
      f.results.push_back(result.kind() == Kind::rejected   ? "rejected:" + result.message()
                          : result.kind() == Kind::accepted ? "accepted"
                                                            : "completedBeforeCancellation");
    };
    if (progress)
      request.lifecycleProgress = [progress](const RemoteLifecycleActionProgress& p,
                                             const std::optional<std::string>&) {
        progress->push_back(RemoteLifecycleProgressPresentation::message("Stop", p));
      };
    return store.serverLifecycle().runOverviewServerAction(OverviewServerAction::stop,
                                                           store.ideDiscoveryEntries().front(), std::move(request));
  };
  const auto building = [&] {
    return store.projectBuilds().appOwnedBuildExecutionCoordinator().isActive(kRoot, "Server");
  };

  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "intent naming the Build" : "no intent");
    f.results.clear();
    f.h.script("dispatch", {event("started"), "await-cancel", event("stopped"), "exit:1"});
    f.start();
    ASSERT_TRUE(f.h.runUntil(building));
    const auto owner = f.record()->owner.id;
    const auto marker = *f.record()->cancelFileURL;
    // Refused, the Build untouched: a Stop sent before this Build began, and one whose sender is unsure.
    EXPECT_EQ(stop(Intent::none()).message(), "A Build started after this Stop request was admitted.");
    EXPECT_EQ(stop(Intent::ambiguous()).message(), "Build ownership could not be verified for this Stop request.");
    EXPECT_EQ(stop(Intent::exact("another-owner")).message(), "Server Build could not accept another Stop request.");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(building());

    std::vector<std::string> progress;
    EXPECT_EQ(stop(remote ? std::optional(Intent::exact(owner)) : std::nullopt, &progress).kind(), Kind::accepted);
    EXPECT_EQ(progress, std::vector<std::string>{"Stop queued — waiting for the current Velmora operation."});
    EXPECT_EQ(testing::readFile(marker), "cancel\n");
    // The Stop settles with the Build's "stopped", then the Start ends cancelled; nothing else was
    // dispatched.
    ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 2; })) << f.results.size();
    EXPECT_EQ(f.results,
              (std::vector<std::string>{"accepted", "rejected:The server launch was cancelled during Build."}));
    EXPECT_EQ(f.h.calls("dispatch"), remote ? 2 : 1);
    ASSERT_TRUE(f.h.runUntil([&] { return store.projectBuilds().appOwnedBuildLifecycleCommands().empty(); }));

    if (remote) {
      // The same Stop again, now that its Build has ended: answered from the Build's outcome.
      std::optional<OverviewServerActionDispatchResult> settled;
      OverviewServerActionRequest late;
      late.remoteAppOwnedBuildCancellationIntent = Intent::exact(owner);
      late.finalAdmission = [&](const OverviewServerActionDispatchResult& r) { settled = r; };
      (void)store.serverLifecycle().runOverviewServerAction(OverviewServerAction::stop,
                                                            store.ideDiscoveryEntries().front(), std::move(late));
      ASSERT_TRUE(settled);
      EXPECT_EQ(settled->kind(), Kind::accepted);
      EXPECT_EQ(stop(Intent::exact("unknown-owner")).message(),
                "Build ownership could not be verified for this Stop request.");
      EXPECT_EQ(f.h.calls("dispatch"), 2);
    }
  }
}

TEST(AppOwnedBuilds, AnActiveLifecycleActionProjectsItsApplicationForTheProject) {
  StoreHarness h;
  testing::DiscoveryEntryJSON project;
  project.id = "p";
  project.root = kRoot;
  project.applications = {"Server", "Other"};
  ASSERT_TRUE(h.makePollingProject(kRoot, discoveryEntryJSON(project)));
  auto& store = *h.store;
  const auto entry = store.ideDiscoveryEntries().front();
  EXPECT_FALSE(store.serverLifecycle().projectedActiveLifecycleApplicationName(kRoot));
  EXPECT_EQ(store.serverLifecycle().overviewLifecycleProjectionIdentity(entry).first, "Server");

  h.script("dispatch", {"sleep:400", "exit:1"});
  OverviewServerActionRequest request;
  request.applicationNameOverride = "Other";
  ASSERT_EQ(
      store.serverLifecycle().runOverviewServerAction(OverviewServerAction::start, entry, std::move(request)).kind(),
      Kind::accepted);
  // While the Start of "Other" runs, the project is shown and acted on with that Application.
  EXPECT_EQ(store.serverLifecycle().projectedActiveLifecycleApplicationName(kRoot + "/"), "Other");
  EXPECT_EQ(store.serverLifecycle().overviewLifecycleProjectionIdentity(entry), std::pair("Other"s, "/w/p\0Other"s));
  ASSERT_TRUE(h.runUntil([&] { return store.serverLifecycle().overviewStartingServerKeys().empty(); }));
  EXPECT_FALSE(store.serverLifecycle().projectedActiveLifecycleApplicationName(kRoot));
  EXPECT_EQ(store.serverLifecycle().overviewLifecycleProjectionIdentity(entry).first, "Server");
}

}  // namespace
}  // namespace velmora::mac
