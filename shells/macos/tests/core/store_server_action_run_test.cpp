// Server actions through the store on the fake engine: admission's refusals, the dispatched command
// line and environment, the phase and markers of a run, its settlement and what it gives back, the
// start watch that waits for the server (a new instance for a Restart), the safety proofs the scans
// give, and failing closed when the scans fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ide_config/scope_keys.hpp"
#include "runner/command_catalog.hpp"
#include "server_ops/server_action_progress.hpp"
#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::discoveryEntryJSON;
using testing::discoverySnapshotJSON;
using testing::ScannedServer;
using testing::scanSnapshotJSON;
using testing::StoreHarness;
using Action = OverviewServerAction;
using Kind = OverviewServerActionDispatchResult::Kind;

// The project root of the fixtures here. Operation ownership is kept under this bare root, while
// phases, busy marks and safety availabilities are kept under kRunKey, so a check has to use the
// right one of the two.
const std::string kRoot = "/w/p";
// The key of one server: the root, a NUL byte, then the Application name. The s suffix is needed
// because a plain literal would end at the NUL when turned into a string, leaving just "/w/p", and
// lookups would then miss.
const std::string kRunKey = "/w/p\0Server"s;

// One row of a fake scan. With an empty instance and verified false it stands for a server that
// shows up before its exact process is proven, which is the state that makes a Stop queue instead
// of being dispatched.
ScannedServer server(std::uint32_t pid, const std::string& instance, bool verified = true) {
  ScannedServer s(pid, kRoot);
  s.instance = instance;
  s.verified = verified;
  return s;
}

// The snapshot's time is taken when the string is built, so a later change of servers gets a newer
// time than the answer it replaces.
std::string scanOf(const std::vector<ScannedServer>& servers) {
  return scanSnapshotJSON(testing::nowUnixMilliseconds(), servers);
}

// A store that polls and has discovered the project "/w/p" with its Application "Server".
struct Fixture {
  std::vector<std::string> results;  // outlives the store, whose end settles what is still queued
  StoreHarness h;
  AppStore* store = nullptr;

  // The answers are set before the store is made, so its first scan and discovery already find
  // them. The constructor returns once the project is actionable and a snapshot with the expected
  // number of processes is in. With no servers it still waits for a snapshot, because a store that
  // has not scanned yet does not count as showing zero.
  explicit Fixture(const std::vector<ScannedServer>& servers = {}) {
    h.answer("scan-processes", scanOf(servers));
    h.answer("discover-ides", discoverySnapshotJSON({discoveryEntryJSON("p", kRoot)}));
    h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
    store = &h.make();
    store->startProcessPolling(kRoot, "Server");
    EXPECT_TRUE(h.runUntilAdvancing(
        [&] { return store->discovery().isIDEActionable(entry()) && scanned(servers.size()); }, 1s));
  }
  // Before discovery has delivered, this gives a hand-built entry with the same root and
  // Application, so the constructor's wait can ask about it from the first turn. Afterwards it
  // gives the discovered entry, whose id the store knows.
  IdeDiscoveryEntry entry() const {
    return store->ideDiscoveryEntries().empty() ? testing::ide("p", kRoot, "Server", {"Server"})
                                                : store->ideDiscoveryEntries().front();
  }
  // Compares the count alone. Replacing pid 4500 by pid 4501 leaves it at one, so a caller that
  // changes servers must also wait for new scans, as scan() does.
  bool scanned(std::size_t servers) const {
    const auto& snapshot = store->processPresentation().snapshot;
    return snapshot && snapshot->processes.size() == servers;
  }
  // Changes what the scans report and waits until the store has taken it in. It moves the harness
  // clock while waiting, so timed work of the store may run as well.
  void scan(const std::vector<ScannedServer>& servers) {
    h.answer("scan-processes", scanOf(servers));
    // Read after the new answer is in place, so calls counted from here on get that answer. The
    // wait then asks for two more: with 5 calls before, it ends at the 7th at the earliest. A call
    // is counted before it has finished, so one more call would not show that its result had
    // arrived.
    const int before = h.calls("scan-processes");
    EXPECT_TRUE(
        h.runUntilAdvancing([&] { return h.calls("scan-processes") > before + 1 && scanned(servers.size()); }, 1s));
  }
  // `withBuild` false: a Start without a Build of the app's own, so a Stop meets the starting server
  // itself rather than cancelling that Build.
  OverviewServerActionDispatchResult press(Action action, bool dryRun = false, bool withBuild = true) {
    OverviewServerActionRequest request;
    request.dryRun = dryRun;
    request.authorizesNativeAppLifecycleNotifications = withBuild;
    // The value press() returns tells whether the action was admitted, while this callback records
    // how it ended. A Start whose launch fails therefore returns accepted and later adds
    // "rejected:" with the message. Results stand in the order the actions end, which need not be
    // the order they were pressed.
    request.executionCompletion = [this](const OverviewServerActionDispatchResult& result) {
      results.push_back(result.kind() == Kind::rejected ? "rejected:" + result.message() : "accepted");
    };
    return store->serverLifecycle().runOverviewServerAction(action, entry(), std::move(request));
  }
  // True once an action has given back what it took: the busy mark and phase of the key, the
  // ownership of the root, the startup readiness owners and the app-owned Build records. Queued
  // Stops and Restarts are not covered, so tests of those ask for them separately.
  bool idle() const {
    return !store->serverLifecycle().isOverviewServerLifecycleBusy(kRunKey) &&
           store->serverLifecycle().overviewServerLifecyclePhases().phaseIDs.empty() &&
           !store->serverLifecycle().overviewServerLifecycleOperationOwnership().contains(kRoot) &&
           store->serverLifecycle().nativeStartupReadinessOwnerKeys().empty() &&
           store->projectBuilds().appOwnedBuildLifecycleCommands().empty();
  }
};

// Gives an empty string when the option is absent or stands last, and also when its value is
// empty. Where an option must be absent, the tests count it instead.
std::string valueAfter(const std::vector<std::string>& args, const std::string& option) {
  const auto found = std::ranges::find(args, option);
  return found == args.end() || found + 1 == args.end() ? "" : *(found + 1);
}

// The fake engine counts a call before it writes the call's arguments out.
bool dispatched(const StoreHarness& h, int call) {
  const auto args = h.arguments("dispatch", call);
  // Keeps the reads of the last and the second argument below within bounds while the arguments
  // are still being written.
  if (args.size() < 2) return false;
  // Waits for an argument that comes late in each kind of command: the closing --dry-run, or the
  // expected instance of a Stop, Force Stop or Restart. A Start carries no expected instance, so
  // for it the Application name is enough. A test that reads the later options of a Start waits
  // for its result first.
  return h.calls("dispatch") >= call && !valueAfter(args, "--application-name").empty() &&
         (args.back() == "--dry-run" || !valueAfter(args, "--expected-server-process-instance-id").empty() ||
          args[1] == "start-server");
}

// Each case is stopped by a different check of admission, before any engine command. The entry is
// varied for the Application and membership cases; for the other two the fixture's own entry is
// used and the action is what does not fit.
TEST(ServerActionAdmission, RefusalsChangeNothingButTheirAlert) {
  Fixture f;
  auto& store = *f.store;
  struct Case {
    std::string name;
    IdeDiscoveryEntry entry;
    Action action;
    std::string message;
    std::optional<std::string> alertTitle;
  };
  // The first two entries have the right root but an unusable Application: one is blank, and
  // "Other" is not in its list of choices. The entry "/w/q" is well formed but was not discovered,
  // so it is answered as information still being refreshed and not as a wrong choice.
  const std::vector<Case> cases{
      {"blank Application", testing::ide("p", kRoot, " ", {"Server"}), Action::start,
       "Choose an Application before running server actions.", "Application required"},
      {"not selectable", testing::ide("p", kRoot, "Other", {"Server"}), Action::stop,
       "Choose an Application before running server actions.", "Application required"},
      {"Force Stop without a Stop", f.entry(), Action::forceStop, "The original Stop target is no longer available.",
       std::nullopt},
      {"not a member", testing::ide("q", "/w/q", "Server", {"Server"}), Action::start,
       "Refreshing project information.", std::nullopt},
      {"Stop of nothing running", f.entry(), Action::stop, "Action is not available for this IDE.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared on each turn, so an alert from the case before cannot satisfy the title check of
    // this one.
    store.serverActionSafetyAlert.set(std::nullopt);
    std::optional<OverviewServerActionDispatchResult> admitted;
    OverviewServerActionRequest request;
    request.finalAdmission = [&](const OverviewServerActionDispatchResult& result) { admitted = result; };
    const auto result = store.serverLifecycle().runOverviewServerAction(c.action, c.entry, std::move(request));
    EXPECT_EQ(result.kind(), Kind::rejected);
    EXPECT_EQ(result.message(), c.message);
    // Compared straight after the call returns, so a refusal has to reach finalAdmission
    // synchronously and with the same result the caller gets.
    EXPECT_EQ(admitted, result);
    if (c.alertTitle) {
      ASSERT_TRUE(store.serverActionSafetyAlert());
      EXPECT_EQ(store.serverActionSafetyAlert()->title, *c.alertTitle);
    }
    EXPECT_TRUE(f.idle());
  }
  // Counted after the loop, so a command sent by any of the cases would show here.
  EXPECT_EQ(f.h.calls("dispatch"), 0);
}

// A launch reads settings that a pending save may still change, so the store holds a Start while a
// save of the same project is open. The three coordinators, for environment, port and VM
// arguments, are checked one after another, each with its own message.
TEST(ServerActionAdmission, ASaveOfAnyApplicationOfTheProjectHoldsItsLaunches) {
  Fixture f;
  auto& store = *f.store;
  const auto entry = f.entry();
  // Another project's saves and another kind's key hold nothing.
  IDEEnvironmentSaveCoordinator foreign;
  // Two keys that must not match: the same kind of key for another root, then a port key for the
  // right root put into the environment coordinator. The pending check below has to tell both from
  // an environment save of this project.
  ASSERT_TRUE(foreign.begin(*IDEEnvironmentPreference::key(entry.id(), "/w/other", "Server")));
  ASSERT_TRUE(foreign.begin(*IDEApplicationPortScope::key(entry.id(), kRoot, "Server")));
  store.ideEngineSettings().setEnvironmentSaveCoordinator(foreign);
  EXPECT_FALSE(store.ideEngineSettings().isEnvironmentSavePending(entry));
  store.ideEngineSettings().setEnvironmentSaveCoordinator({});

  struct Case {
    // Called with true it installs a coordinator holding one open save; with false it installs an
    // empty one, which ends the hold.
    std::function<void(bool)> pending;
    std::string message;
  };
  const std::vector<Case> cases{
      {[&](bool on) {
         IDEEnvironmentSaveCoordinator c;
         // The save is for "Other" while the Start is for "Server". It holds the Start all the
         // same, because the hold is by project and not by Application.
         if (on) (void)c.begin(*IDEEnvironmentPreference::key(entry.id(), kRoot, "Other"));
         store.ideEngineSettings().setEnvironmentSaveCoordinator(c);
       },
       "Wait until the selected Application environment is saved."},
      {[&](bool on) {
         IDEApplicationPortSaveCoordinator c;
         // The root is given as "/w/p/" here, with a slash at the end, and must still be taken as
         // the project "/w/p".
         if (on) (void)c.begin(*IDEApplicationPortScope::key(entry.id(), kRoot + "/", "Server"));
         store.ideEngineSettings().setApplicationPortSaveCoordinator(c);
       },
       "Wait until the selected Application port is saved."},
      {[&](bool on) {
         IDEApplicationVMArgumentsSaveCoordinator c;
         if (on) (void)c.begin(*IDEApplicationVMArgumentsScope::key(entry.id(), kRoot, "Server"));
         store.ideEngineSettings().setApplicationVMArgumentsSaveCoordinator(c);
       },
       "Wait until the selected Application VM arguments are saved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    c.pending(true);
    // The controls hold the Start first; admission refuses with their reason.
    const auto controls = store.serverLifecycle().overviewServerLifecycleControlsState(entry);
    ASSERT_TRUE(controls);
    EXPECT_EQ(controls->primaryActionDisabledReason, c.message);
    const auto result = store.serverLifecycle().runOverviewServerAction(Action::start, entry, {});
    EXPECT_EQ(result.kind(), Kind::rejected);
    EXPECT_EQ(result.message(), c.message);
    EXPECT_TRUE(f.idle());
    // Without this the save would stay open into the next case, whose Start could then be refused
    // with the wrong message.
    c.pending(false);
  }
  EXPECT_EQ(f.h.calls("dispatch"), 0);
}

// The change runs in the foreground command slot on behalf of "/w/q". A Start for "/w/p" must not
// be refused just because that slot is taken.
TEST(ServerActionAdmission, AFastServerModeChangeInTheCommandSlotLetsOtherProjectsServersThrough) {
  Fixture f;
  auto& store = *f.store;
  // The sleep keeps the change running while the Start is pressed; if it ended at once, there
  // would be nothing for the Start to get past.
  f.h.script("set-fast-server-mode-properties", {"sleep:300", "exit:0"});
  store.fastServerMode().setFastServerModeApplicationPropertiesEnabled(
      true, testing::ide("q", "/w/q", "Server", {"Server"}), false);
  // These two checks make sure the situation is really there, with the slot busy and the change
  // belonging to the other project, before the Start is tried.
  ASSERT_TRUE(store.foreground().isRunning());
  ASSERT_EQ(store.fastServerMode().activeFastServerModeLifecycleMutation(), "/w/q");
  f.h.script("dispatch", {"exit:0"});
  EXPECT_EQ(f.press(Action::start).kind(), Kind::accepted);
  ASSERT_TRUE(f.h.runUntil([&] { return dispatched(f.h, 1); }));
  // The change and the Start both end.
  ASSERT_TRUE(f.h.runUntil([&] { return !store.foreground().isRunning(); }));
  ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 1; }));
}

// A dry run only asks the engine for its plan, so it neither claims the server nor names the
// process it would act on.
TEST(ServerActionAdmission, DryRunStopPlansWithoutPhaseOrIdentity) {
  Fixture f({server(4100, "inst-a")});
  f.h.script("dispatch", {"exit:0"});
  EXPECT_EQ(f.press(Action::stop, true).kind(), Kind::accepted);
  // Checked right after the press, while the command may still be running. A real Stop would
  // already hold its key at this point.
  EXPECT_TRUE(f.idle());
  ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 1; }));
  EXPECT_EQ(f.results.front(), "accepted");
  // The whole list is compared, which also shows that no expected pid or instance was passed,
  // although a server with the instance "inst-a" is running.
  EXPECT_EQ(f.h.arguments("dispatch", 1), (std::vector<std::string>{"dispatch", "stop-server", "--project-root", kRoot,
                                                                    "--application-name", "Server", "--dry-run"}));
  EXPECT_TRUE(f.idle());
}

// Follows a Start through its two halves. First the engine command runs and reports its result;
// then a watch keeps the key in the starting state until a scan shows the server. The result
// "accepted" therefore comes before the server has been seen.
TEST(ServerActionRun, StartLaunchesWithTheLoginOnlyInItsEnvironmentAndWaitsForTheServer) {
  Fixture f;
  auto& store = *f.store;
  // The launch ends once the engine has started the server; the run holds the key until then.
  f.h.script("dispatch", {"sleep:300", "exit:0"});
  EXPECT_EQ(f.press(Action::start).kind(), Kind::accepted);
  EXPECT_TRUE(store.serverLifecycle().overviewStartingServerKeys().contains(kRunKey));
  EXPECT_TRUE(store.serverLifecycle().overviewServerLifecycleOperationOwnership().contains(kRoot));
  // One action at a time per server.
  EXPECT_EQ(f.press(Action::start).kind(), Kind::rejected);
  ASSERT_TRUE(f.h.runUntil([&] { return f.results == std::vector<std::string>{"accepted"}; }));
  // No surface could show the Build's Stop: its launch fence settled without holding the launch.
  EXPECT_FALSE(store.deviceSnapshot().hasPendingAppOwnedBuildControlProjectionFence());

  const auto args = f.h.arguments("dispatch", 1);
  // The slice below reads twelve arguments, and this check keeps it within bounds while leaving
  // room for at least one more option with its value.
  ASSERT_GE(args.size(), 14u);
  EXPECT_EQ(std::vector(args.begin(), args.begin() + 12),
            (std::vector<std::string>{"dispatch", "start-server", "--project-root", kRoot, "--application-name",
                                      "Server", "--launch-profile", "lightweight", "--build-accelerator", "off",
                                      "--block-server-start-on-low-memory", "true"}));
  EXPECT_FALSE(valueAfter(args, "--lifecycle-session").empty());
  EXPECT_EQ(valueAfter(args, "--native-parent-pid"), std::to_string(::getpid()));
  const auto cancelFile = valueAfter(args, "--cancel-file");
  EXPECT_EQ(std::filesystem::path(cancelFile).filename(), "cancel.marker");
  // A Start has no running process to name. Only actions on an existing server carry an expected
  // pid and instance.
  EXPECT_EQ(std::ranges::count(args, "--expected-server-pid"), 0);
  // Command lines can be read through the process list, so the password must not stand among the
  // arguments. The check on the environment further down shows that the launch still gets it.
  EXPECT_EQ(std::ranges::count(args, ZedorizidLoginProbeCredentials::defaultPassword), 0);
  // This launch's own environment: every other engine run the store makes has its own file.
  std::ifstream env(f.h.scripts / "dispatch.env.1");
  // The extra parentheses around the first iterator are needed, since without them the line could
  // be read as the declaration of a function.
  std::string environment((std::istreambuf_iterator<char>(env)), {});
  EXPECT_NE(environment.find("ZEDORIZID_SERVER_LOGIN_PASSWORD=" + ZedorizidLoginProbeCredentials::defaultPassword),
            std::string::npos);
  EXPECT_NE(environment.find("VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON=1"), std::string::npos);

  // The engine has returned: the watch keeps the key starting until a scan shows the server.
  ASSERT_TRUE(f.h.runUntil([&] { return store.statusText() == "Waiting for server process"; }));
  EXPECT_TRUE(store.serverLifecycle().overviewStartingServerKeys().contains(kRunKey));
  // The marker lies in a folder made for this launch, and the folder has to be gone once the
  // command has returned, even though the watch is still waiting.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(cancelFile).parent_path()));
  f.scan({server(4200, "inst-a")});
  ASSERT_TRUE(f.h.runUntilAdvancing([&] { return store.statusText() == "Server process detected"; }, 1s));
  EXPECT_TRUE(f.idle());
  // The same scan that ends the watch also proves the instance, so the new server can be stopped
  // without waiting for a further proof.
  EXPECT_EQ(store.serverLifecycle().serverActionSafetyAvailabilities().at(kRunKey),
            ServerActionSafetyAvailability::allowed());
  EXPECT_TRUE(store.serverLifecycle().overviewServerLifecycleControlsState(f.entry())->isEnabled(Action::stop));
}

TEST(ServerActionRun, StopNamesTheProvenInstanceAndEndsOnceTheServerIsGone) {
  Fixture f({server(4300, "inst-s")});
  auto& store = *f.store;
  // The fixture has only waited for the process to appear. A Stop that goes out directly also
  // needs the safety verdict for the key, which comes separately, so the test waits for it here.
  ASSERT_TRUE(f.h.runUntilAdvancing(
      [&] { return store.serverLifecycle().serverActionSafetyAvailabilities().contains(kRunKey); }, 1s));
  EXPECT_TRUE(store.serverLifecycle().overviewServerLifecycleControlsState(f.entry())->isEnabled(Action::stop));
  // The sleep keeps the Stop running long enough to look at the stopping state and at what is
  // offered during it.
  f.h.script("dispatch", {"sleep:200", "exit:0"});
  EXPECT_EQ(f.press(Action::stop).kind(), Kind::accepted);
  EXPECT_TRUE(store.serverLifecycle().overviewStoppingServerKeys().contains(kRunKey));
  // A running Stop is what makes Force Stop available. Without one it is refused because the
  // original Stop target is no longer available, as the admission cases show.
  EXPECT_TRUE(store.serverLifecycle().canRunOverviewServerAction(Action::forceStop, kRunKey));
  EXPECT_EQ(f.press(Action::restart),
            OverviewServerActionDispatchResult::rejected("Server stop is already in progress."));
  // The server goes while the Stop runs.
  f.scan({});
  ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 1; }));
  EXPECT_EQ(f.results.back(), "accepted");
  // The command names both the pid and the instance from the scan, so the engine is told exactly
  // which process was meant and not merely which Application.
  EXPECT_EQ(
      f.h.arguments("dispatch", 1),
      (std::vector<std::string>{"dispatch", "stop-server", "--project-root", kRoot, "--application-name", "Server",
                                "--expected-server-pid", "4300", "--expected-server-process-instance-id", "inst-s"}));
  EXPECT_TRUE(f.idle());
}

// The Force Stop is pressed while the Stop before it is still running, so both commands are open
// for the same key. Each has to deliver a result of its own, and the key must not stay marked as
// stopping afterwards.
TEST(ServerActionRun, ForceStopFollowsAStopOfTheSameInstanceOnly) {
  Fixture f({server(4400, "inst-f")});
  auto& store = *f.store;
  ASSERT_TRUE(f.h.runUntilAdvancing(
      [&] { return store.serverLifecycle().serverActionSafetyAvailabilities().contains(kRunKey); }, 1s));
  // A Stop whose engine ignores "stop" and SIGTERM keeps running.
  f.h.script("dispatch", {"ignore-term", "sleep:2000"}, 1);
  f.h.script("dispatch", {"exit:0"}, 2);
  EXPECT_EQ(f.press(Action::stop).kind(), Kind::accepted);
  ASSERT_TRUE(f.h.runUntil([&] { return dispatched(f.h, 1); }));
  EXPECT_EQ(f.press(Action::forceStop).kind(), Kind::accepted);
  ASSERT_TRUE(f.h.runUntil([&] { return dispatched(f.h, 2); }));
  EXPECT_EQ(f.h.arguments("dispatch", 2)[1], "force-stop-server");
  // The Force Stop must carry the instance the Stop was aimed at, so it cannot hit a server that
  // has taken its place.
  EXPECT_EQ(valueAfter(f.h.arguments("dispatch", 2), "--expected-server-process-instance-id"), "inst-f");
  f.scan({});
  ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 2; }));
  EXPECT_EQ(f.results, (std::vector<std::string>{"accepted", "accepted"}));
  EXPECT_FALSE(store.serverLifecycle().overviewStoppingServerKeys().contains(kRunKey));
}

// The engine returning does not end a Restart. The watch remembers which instance was running
// before and waits for a scan that shows a different one.
TEST(ServerActionRun, RestartWaitsForANewInstance) {
  Fixture f({server(4500, "inst-old")});
  auto& store = *f.store;
  ASSERT_TRUE(f.h.runUntilAdvancing(
      [&] { return store.serverLifecycle().serverActionSafetyAvailabilities().contains(kRunKey); }, 1s));
  f.h.script("dispatch", {"exit:0"});
  EXPECT_EQ(f.press(Action::restart).kind(), Kind::accepted);
  EXPECT_TRUE(store.serverLifecycle().overviewRestartingServerKeys().contains(kRunKey));
  ASSERT_TRUE(f.h.runUntil([&] { return store.statusText() == "Waiting for restarted server process"; }));
  EXPECT_EQ(valueAfter(f.h.arguments("dispatch", 1), "--expected-server-process-instance-id"), "inst-old");
  // The old instance, even under a new pid, is not the restarted server.
  f.scan({server(4501, "inst-old")});
  // The clock is moved on and pending work is run before the check, so a watch that wrongly took
  // the old instance for the new server would have had the chance to end.
  f.h.advance(3s);
  f.h.settle();
  EXPECT_TRUE(store.serverLifecycle().overviewRestartingServerKeys().contains(kRunKey));
  f.scan({server(4502, "inst-new")});
  ASSERT_TRUE(f.h.runUntilAdvancing([&] { return store.statusText() == "Server process detected"; }, 1s));
  EXPECT_TRUE(f.idle());
}

// The launch fails after it was admitted, so the failure arrives through the completion callback
// and the alert, not through the value returned by the press.
TEST(ServerActionRun, AFailedStartAlertsMarksTheKeyAndGivesEverythingBack) {
  Fixture f;
  auto& store = *f.store;
  f.h.script("dispatch", {"err:The selected server is already running.", "exit:1"});
  EXPECT_EQ(f.press(Action::start).kind(), Kind::accepted);
  ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 1; }));
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_NE(store.serverActionSafetyAlert()->details->fullOutput.find("already running"), std::string::npos);
  // The result carries the alert's message, while the engine's own text is found in the alert's
  // full output.
  EXPECT_EQ(f.results.front(), "rejected:" + store.serverActionSafetyAlert()->message);
  EXPECT_TRUE(store.serverLifecycle().overviewServerFailureState().isFailed(kRunKey));
  EXPECT_TRUE(f.idle());
  EXPECT_FALSE(store.foreground().hasCurrentTask());
}

TEST(ServerActionRun, AStartWhoseBuildWasStoppedEndsCancelledWithoutAlert) {
  Fixture f;
  auto& store = *f.store;
  // Builds one scripted step that reports a Build phase in the engine's JSON line. The order of
  // these steps decides how the store reads the exit that follows them.
  const auto event = [](const std::string& phase) {
    return "err:VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"" + phase +
           "\"}\\n";  // the fake engine turns \\n into the line end
  };
  // A later terminal phase does not replace the first one.
  f.h.script("dispatch", {event("started"), event("stopped"), event("failed"), "exit:1"});
  EXPECT_EQ(f.press(Action::start).kind(), Kind::accepted);
  ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 1; }));
  EXPECT_EQ(f.results.front(), "rejected:The server launch was cancelled during Build.");
  EXPECT_EQ(store.statusText(), "Server Build cancelled");
  EXPECT_FALSE(store.serverActionSafetyAlert());
  EXPECT_FALSE(store.serverLifecycle().overviewServerFailureState().isFailed(kRunKey));
  EXPECT_TRUE(f.idle());

  // A Build that completed before the launch failed is the launch's failure.
  f.h.script("dispatch", {event("started"), event("completed"), "exit:1"});
  EXPECT_EQ(f.press(Action::start).kind(), Kind::accepted);
  ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 2; }));
  // The first half left no alert behind, so this one can only come from the second launch.
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(f.results.back(), "rejected:" + store.serverActionSafetyAlert()->message);
  EXPECT_TRUE(store.serverLifecycle().overviewServerFailureState().isFailed(kRunKey));
  EXPECT_TRUE(f.idle());
}

TEST(ServerActionSafety, FailedScansFailQueuedActionsAndBlockStop) {
  Fixture f;
  auto& store = *f.store;
  // The Start has to be still running when the scans begin to fail, otherwise its own end could
  // settle the queued Stop first.
  f.h.script("dispatch", {"sleep:3000"});
  EXPECT_EQ(f.press(Action::start, false, false).kind(), Kind::accepted);
  // The server shows without an instance yet: a Stop waits for its exact process.
  f.scan({server(4600, "", false)});
  // Accepted here means queued: the scan shows a process but no proven instance, so no stop
  // command can be sent yet.
  EXPECT_EQ(f.press(Action::stop).kind(), Kind::accepted);
  EXPECT_EQ(store.statusText(), "Stop queued — verifying the exact server process.");
  ASSERT_TRUE(store.serverLifecycle().isQueuedServerStopPending(kRunKey));
  f.h.fail("scan-processes", "scanner down");
  ASSERT_TRUE(f.h.runUntilAdvancing([&] { return store.processMonitorError().has_value(); }, 1s));
  EXPECT_FALSE(store.serverLifecycle().isQueuedServerStopPending(kRunKey));
  // The Start is still asleep in the engine, so the first result to arrive is that of the queued
  // Stop.
  EXPECT_EQ(f.results.front(),
            "rejected:Queued action was cancelled because process monitoring could not verify the server.");
  // Failing scans withdraw the permission as well. Without a current proof a Stop or Restart could
  // hit the wrong process, so the key is blocked with a reason instead of keeping an earlier
  // verdict.
  EXPECT_EQ(store.serverLifecycle().serverActionSafetyAvailabilities().at(kRunKey),
            ServerActionSafetyAvailability::blocked(
                "Stop/restart is unavailable because process monitoring could not verify server safety."));
}

TEST(ServerActionRun, AStopQueuedBehindAStartRunsOnceTheInstanceIsProven) {
  Fixture f;
  auto& store = *f.store;
  // Each dispatch gets its own script: the first keeps the Start running while the Stop queues,
  // and the second is the Stop itself.
  f.h.script("dispatch", {"sleep:1500", "exit:0"}, 1);
  f.h.script("dispatch", {"exit:0"}, 2);
  EXPECT_EQ(f.press(Action::start, false, false).kind(), Kind::accepted);
  f.scan({server(4700, "", false)});
  EXPECT_EQ(f.press(Action::stop).kind(), Kind::accepted);
  ASSERT_TRUE(store.serverLifecycle().isQueuedServerStopPending(kRunKey));
  // One call only, the Start's. The queued Stop has not reached the engine.
  EXPECT_EQ(f.h.calls("dispatch"), 1);
  // The scan proves the instance: the queued Stop is submitted against exactly it.
  f.scan({server(4700, "inst-q")});
  ASSERT_TRUE(f.h.runUntil([&] { return dispatched(f.h, 2); }));
  EXPECT_FALSE(store.serverLifecycle().isQueuedServerStopPending(kRunKey));
  const auto args = f.h.arguments("dispatch", 2);
  EXPECT_EQ(args[1], "stop-server");
  EXPECT_EQ(valueAfter(args, "--expected-server-process-instance-id"), "inst-q");
  // The server must disappear from the scans too, since the end of the stop command alone does not
  // show that it is gone.
  f.scan({});
  ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 2; }, 5));
  EXPECT_EQ(f.results, (std::vector<std::string>{"accepted", "accepted"}));
  EXPECT_TRUE(f.idle());
}

// Here the server is never proven, so when the Start fails there is no exact process left for the
// Stop to act on. The Stop is rejected with the reason and no second command is sent for it.
TEST(ServerActionRun, AFailedStartRejectsTheStopQueuedBehindItWithoutAProvenServer) {
  Fixture f;
  auto& store = *f.store;
  f.h.script("dispatch", {"sleep:1500", "err:The selected server is already running.", "exit:1"});
  EXPECT_EQ(f.press(Action::start, false, false).kind(), Kind::accepted);
  f.scan({server(4800, "", false)});
  EXPECT_EQ(f.press(Action::stop).kind(), Kind::accepted);
  ASSERT_TRUE(store.serverLifecycle().isQueuedServerStopPending(kRunKey));
  ASSERT_TRUE(f.h.runUntil([&] { return f.results.size() == 2; }, 5));
  // The queued Stop is settled ahead of the Start that failed, so its rejection stands first of
  // the two results.
  EXPECT_EQ(f.results.front(), "rejected:Queued action was cancelled because the server start failed.");
  EXPECT_FALSE(store.serverLifecycle().isQueuedServerStopPending(kRunKey));
  EXPECT_TRUE(f.idle());
}

// The command grid and the process rows are other ways to the same server actions. The test checks
// that they need a discovered project, offer what the card offers, and treat a process by its
// kind.
TEST(ServerActionRun, TheCommandGridAndProcessRowsGoThroughAdmission) {
  Fixture f({server(4800, "inst-g")});
  auto& store = *f.store;
  ASSERT_TRUE(f.h.runUntilAdvancing(
      [&] { return store.serverLifecycle().serverActionSafetyAvailabilities().contains(kRunKey); }, 1s));
  f.h.script("dispatch", {"exit:0"});
  const auto stop = *CommandCatalog::templateWithID("stop-server");
  // Without one exact project the grid refuses.
  store.commandGrid().runConfirmed(stop, "/w/elsewhere", "Server", "", false);
  EXPECT_EQ(store.statusText(), "Project discovery required");
  EXPECT_TRUE(store.commandGrid().serverCommandGridLifecycleControlsState(kRoot, "Server")->isEnabled(Action::stop));
  store.commandGrid().runConfirmed(stop, kRoot, "Server", "", true);
  ASSERT_TRUE(f.h.runUntil([&] { return dispatched(f.h, 1); }));
  EXPECT_EQ(f.h.arguments("dispatch", 1).back(), "--dry-run");

  // A copy of the scanned row, so its kind can be changed without touching the store's snapshot.
  // The pid stays 4800, which the terminate command must then name.
  ProcessScanEntry helper = store.processPresentation().snapshot->processes.front();
  helper.kind = ProcessScanKind::of(ProcessScanKind::Case::serverHelper);
  f.h.script("terminate-process", {"out:ended", "exit:0"});
  store.commandGrid().terminateProcess(helper, f.entry(), "", false);
  EXPECT_EQ(store.statusText(), "Terminating process");
  // Only the start of the text is compared, because what follows "completed in " is not fixed by
  // the script.
  ASSERT_TRUE(f.h.runUntil([&] { return store.statusText().starts_with("Process termination completed in "); }));
  EXPECT_EQ(store.output(), "ended");
  EXPECT_EQ(valueAfter(f.h.arguments("terminate-process", 1), "--pid"), "4800");
  // The same row with an unknown kind is answered with an alert, since the store cannot tell what
  // ending such a process would do.
  helper.kind = ProcessScanKind::of(ProcessScanKind::Case::unknown);
  store.commandGrid().terminateProcess(helper, f.entry(), "", false);
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Process type is unknown");
}

// Filled in by awaitAction. The result stays empty until the wait has ended, so its presence is
// the sign that the coroutine is done with this object; the test waits for both results before it
// reads anything.
struct Awaited {
  std::optional<OverviewServerActionDispatchResult> result;
  std::vector<std::string> progress;
};

// The entry is taken by value because the coroutine outlives the call that starts it; a reference
// to the temporary entry would dangle after the first suspension.
Async<void> awaitAction(AppStore* store, Action action, IdeDiscoveryEntry entry, Awaited* awaited) {
  OverviewServerActionRequest request;
  request.lifecycleProgress = [awaited](const RemoteLifecycleActionProgress& progress,
                                        const std::optional<std::string>&) {
    // The title is always "Start", whatever the action, so the refused Stop in the test below
    // reads "Start rejected by Velmora."
    awaited->progress.push_back(RemoteLifecycleProgressPresentation::message("Start", progress));
  };
  awaited->result =
      co_await store->serverLifecycle().awaitOverviewServerActionTerminal(action, std::move(entry), std::move(request));
}

// Both ways a wait can end are run side by side. The refused action reports a single terminal
// step, while the admitted one reports its dispatch and then one terminal step.
TEST(ServerActionRun, TheAwaitingFormEndsOnceWithOneTerminalProgress) {
  Fixture f;
  Awaited refused, started;
  // Refused at admission: the wait ends with the refusal.
  startTask(f.h.actor, [&](TaskHandle) { return awaitAction(f.store, Action::stop, f.entry(), &refused); });
  f.h.script("dispatch", {"exit:0"});
  startTask(f.h.actor, [&](TaskHandle) { return awaitAction(f.store, Action::start, f.entry(), &started); });
  ASSERT_TRUE(f.h.runUntil([&] { return refused.result && started.result; }));
  EXPECT_EQ(refused.result->message(), "Action is not available for this IDE.");
  EXPECT_EQ(refused.progress, (std::vector<std::string>{"Start rejected by Velmora."}));
  EXPECT_EQ(started.result->kind(), Kind::accepted);
  EXPECT_EQ(started.progress, (std::vector<std::string>{"Starting.", "Started."}));
}

// The text depends on the action's title, the progress and, when queued, the reason.
TEST(ServerActionProgress, Texts) {
  using P = RemoteLifecycleActionProgress;
  using O = RemoteLifecycleTerminalOutcome;
  // The cases cover the edges: blanks around a title are dropped, Force Stop shares the wording of
  // Stop, an expired operation has a text without the title, and a title with no wording of its
  // own, such as "Deploy", becomes "Deploy completed."
  const std::vector<std::tuple<std::string, P, std::string>> cases{
      {" Force Stop ", P::dispatchStarted(), "Stopping."},
      {"Restart", P::terminal(O::succeeded), "Restarted."},
      {"Stop", P::queued(RemoteLifecycleQueuedReason::safetyVerification),
       "Stop queued — verifying the exact server process."},
      {"Reload", P::queued(RemoteLifecycleQueuedReason::legacyV1DatabaseActivityDetected),
       "Reload queued — waiting for the current Velmora operation."},
      {"Start", P::terminal(O::expired), "The operation expired before Velmora completed it."},
      {"Start", P::terminal(O::completedBeforeCancellation), "Build finished before cancellation could take effect."},
      {"Deploy", P::terminal(O::succeeded), "Deploy completed."},
  };
  for (const auto& [title, progress, text] : cases)
    EXPECT_EQ(RemoteLifecycleProgressPresentation::message(title, progress), text) << title;
}

// ---- Stop and Reload after a launch's Build has completed ------------------------------------------

std::string buildEvent(const std::string& phase) {
  return "err:VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"" + phase +
         "\"}\\n";
}

// A Start whose Build has completed and whose launching command waits for its cancel marker, the
// key marked as past its Build as the Build's events mark it.
struct PostBuildLaunch {
  std::vector<std::string> progress;  // outlives the store, like the fixture's results
  Fixture f;
  // The id under which the Build's command record is found, copied here together with the phase
  // and the marker path. The record is dropped when the launch ends, so later checks cannot read
  // them from it.
  std::string ownerID;
  std::string phaseID;
  std::string cancelFile;

  // The default ending waits for the cancel marker, so that launch ends only through a Stop. Tests
  // that want it to finish by itself pass a sleep and a successful exit instead.
  explicit PostBuildLaunch(std::vector<std::string> launchEnd = {"wait-cancel:1"}) {
    std::vector<std::string> script{buildEvent("started"), buildEvent("completed")};
    script.insert(script.end(), launchEnd.begin(), launchEnd.end());
    f.h.script("dispatch", script);
    // Pressed through the fixture, so the Start's result appears without a name, as "accepted" or
    // "rejected:" and the message. Actions pressed through this struct put their title in front,
    // which tells the two apart in the same list.
    EXPECT_EQ(f.press(Action::start).kind(), Kind::accepted);
    auto& store = *f.store;
    // Waits until the store has seen the Build complete while the launch is still recorded. Before
    // that, a Stop would concern the Build and not the launch behind it.
    EXPECT_TRUE(f.h.runUntil([&] {
      const auto& commands = store.projectBuilds().appOwnedBuildLifecycleCommands();
      return commands.size() == 1 &&
             commands.begin()->second.observedTerminalPhase == AppOwnedBuildExecutionPhase::completed;
    }));
    const auto& record = store.projectBuilds().appOwnedBuildLifecycleCommands().begin()->second;
    ownerID = record.owner.id;
    phaseID = store.serverLifecycle().overviewServerLifecyclePhases().phaseID(kRunKey).value_or("");
    cancelFile = record.cancelFileURL.value_or("");
    // Eligibility ties the key, the phase and the owner together. If the phase differs from the
    // current one the mark does not count, as the case "another phase marked eligible" shows.
    store.serverLifecycle().markPostBuildStopEligibleForTesting(kRunKey, phaseID, ownerID);
  }
  AppStore& store() { return *f.store; }
  // Without a seen identity the action goes through ordinary admission, as from the card. With one
  // it goes straight to the post-Build queue, where a false answer means that the queue left the
  // action to its caller.
  OverviewServerActionDispatchResult press(Action action, std::optional<ServerActionSafetyTargetIdentity> seen = {}) {
    PendingStartingServerAction request(action, f.entry());
    request.applicationName = "Server";
    const std::string name(texts(action).title);
    request.executionCompletion = [this, name](const OverviewServerActionDispatchResult& result) {
      f.results.push_back(name + (result.kind() == Kind::rejected ? " rejected:" + result.message() : " accepted"));
    };
    request.lifecycleProgress = [this, name](const RemoteLifecycleActionProgress& value,
                                             const std::optional<std::string>&) {
      progress.push_back(name + " " + RemoteLifecycleProgressPresentation::message(name, value));
    };
    if (seen) {
      // A seen identity goes the direct way, as admission hands it on.
      return store().projectBuilds().queuePostBuildServerActionIfNeeded(std::move(request), kRunKey, seen)
                 ? OverviewServerActionDispatchResult::accepted()
                 : OverviewServerActionDispatchResult::rejected("not queued");
    }
    OverviewServerActionRequest card;
    card.executionCompletion = request.executionCompletion;
    card.lifecycleProgress = request.lifecycleProgress;
    return store().serverLifecycle().runOverviewServerAction(action, f.entry(), std::move(card));
  }
};

TEST(PostBuildServerActions, AStopAfterTheBuildEndsTheLaunchWithoutACommandOfItsOwn) {
  PostBuildLaunch launch;
  auto& store = launch.store();
  ASSERT_FALSE(launch.ownerID.empty());
  // The root has a slash at the end and the name has blanks around it; both must be normalised
  // before the owner is looked up.
  EXPECT_EQ(store.projectBuilds().currentPostBuildServerStopOwnerID(kRunKey, kRoot + "/", " Server "), launch.ownerID);
  const auto controls = store.serverLifecycle().overviewServerLifecycleControlsState(launch.f.entry());
  ASSERT_TRUE(controls);
  EXPECT_TRUE(controls->isEnabled(Action::stop));
  EXPECT_EQ(controls->restartPresentation, OverviewServerRestartPresentation::reload);

  // A Reload waits behind the launch; a Stop then replaces it and goes into the command.
  EXPECT_EQ(launch.press(Action::restart).kind(), Kind::accepted);
  EXPECT_EQ(store.statusText(), "Reload queued for starting server");
  EXPECT_TRUE(store.serverLifecycle().isQueuedServerRestartPending(kRunKey));
  EXPECT_EQ(launch.press(Action::stop).kind(), Kind::accepted);
  EXPECT_EQ(store.statusText(), "Stop queued for starting server");
  EXPECT_TRUE(std::filesystem::exists(launch.cancelFile));
  // The record is read before the harness runs on, because it is removed when the launch ends. At
  // this point the Stop has been requested, its marker is on disk and the launch's task is
  // cancelled.
  const auto& record = store.projectBuilds().appOwnedBuildLifecycleCommands().at(launch.ownerID);
  EXPECT_TRUE(record.isPostBuildServerStopRequested);
  EXPECT_TRUE(record.isPostBuildServerStopCancellationMarkerConfirmed);
  EXPECT_TRUE(record.task->isCancelled());

  // Nothing more queues behind it.
  EXPECT_EQ(launch.press(Action::stop).message(), "Stop is already queued for this server.");
  EXPECT_EQ(launch.press(Action::restart).message(), "Stop is already queued for this server.");

  ASSERT_TRUE(launch.f.h.runUntil([&] { return launch.f.results.size() == 3; }));
  // The order shows who settles whom: the Stop first rejects the waiting Reload, then ends as
  // accepted, and last the Start it took over is rejected as stopped.
  EXPECT_EQ(launch.f.results,
            (std::vector<std::string>{"Restart rejected:Queued action was superseded by a newer request.",
                                      "Stop accepted", "rejected:The server launch was stopped."}));
  EXPECT_EQ(launch.progress,
            (std::vector<std::string>{"Restart Restart queued — verifying the exact server process.",
                                      "Restart Restart superseded by a newer request.",
                                      "Stop Stop queued — verifying the exact server process.", "Stop Stopped."}));
  EXPECT_EQ(store.statusText(), "Server launch stopped");
  EXPECT_FALSE(store.serverLifecycle().overviewServerFailureState().isFailed(kRunKey));
  EXPECT_FALSE(store.serverActionSafetyAlert());
  EXPECT_FALSE(store.serverLifecycle().isQueuedServerStopPending(kRunKey));
  EXPECT_TRUE(store.serverLifecycle().overviewServerLifecyclePhases().postBuildStopEligibleOwnerIDs.empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(launch.cancelFile).parent_path()));
  EXPECT_TRUE(launch.f.idle());
  // The only command is the Start's own; the Stop worked through the marker alone.
  EXPECT_EQ(launch.f.h.calls("dispatch"), 1);
}

TEST(PostBuildServerActions, WhatDoesNotWaitBehindTheLaunch) {
  PostBuildLaunch launch({"sleep:1500", "exit:0"});
  auto& store = launch.store();
  // An identity that no scan here has shown or proven, so naming it must not be enough to queue an
  // action behind the launch.
  const ServerActionSafetyTargetIdentity seen{kRunKey, 4900, "inst-b"};
  struct Case {
    std::string name;
    Action action;
    bool dryRun = false;
    std::optional<ServerActionSafetyTargetIdentity> seen;
    std::optional<std::string> eligiblePhase;
  };
  const std::vector<Case> cases{
      {"Start", Action::start, false, std::nullopt, std::nullopt},
      {"Force Stop", Action::forceStop, false, std::nullopt, std::nullopt},
      {"dry-run Stop", Action::stop, true, std::nullopt, std::nullopt},
      {"a Stop naming a process of a starting server", Action::stop, false, seen, std::nullopt},
      {"another phase marked eligible", Action::stop, false, std::nullopt, "other-phase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marked afresh on each turn, with the launch's real phase unless the case gives another, so
    // that only the property named by the case can make the queue decline.
    store.serverLifecycle().markPostBuildStopEligibleForTesting(kRunKey, c.eligiblePhase.value_or(launch.phaseID),
                                                                launch.ownerID);
    PendingStartingServerAction request(c.action, launch.f.entry());
    request.applicationName = "Server";
    request.dryRun = c.dryRun;
    // False leaves the action to the ordinary path. The checks after it make sure that declining
    // has no side effects: nothing pending, nothing deferred and no Stop requested on the launch.
    EXPECT_FALSE(store.projectBuilds().queuePostBuildServerActionIfNeeded(std::move(request), kRunKey, c.seen));
    EXPECT_TRUE(store.serverLifecycle().pendingStartingServerActions().empty());
    EXPECT_TRUE(store.serverLifecycle().deferredServerActions().actionsByLifecycleKey.empty());
    EXPECT_FALSE(
        store.projectBuilds().appOwnedBuildLifecycleCommands().at(launch.ownerID).isPostBuildServerStopRequested);
  }
  EXPECT_FALSE(std::filesystem::exists(launch.cancelFile));
  // Empty also because the Start itself has not ended yet, so the cases were tried against a
  // launch that was still running.
  EXPECT_TRUE(launch.f.results.empty());
}

// Unlike a Stop, a Reload needs the server the launch is about to start, so it writes no marker
// and lets the launch finish.
TEST(PostBuildServerActions, AQueuedReloadLeavesTheLaunchToFinish) {
  PostBuildLaunch launch({"sleep:1500", "exit:0"});
  auto& store = launch.store();
  EXPECT_EQ(launch.press(Action::restart).kind(), Kind::accepted);
  ASSERT_TRUE(launch.f.h.runUntil([&] { return launch.f.results.size() == 1; }));
  // Only a Stop takes a launch over: the Start succeeded and the Reload still waits for the server.
  EXPECT_EQ(launch.f.results.front(), "accepted");
  EXPECT_TRUE(store.serverLifecycle().isQueuedServerRestartPending(kRunKey));
  EXPECT_NE(store.statusText(), "Server launch stopped");
  EXPECT_FALSE(std::filesystem::exists(launch.cancelFile));
}

TEST(PostBuildServerActions, AReloadNamingAProvenProcessWaitsForTheOperation) {
  PostBuildLaunch launch({"sleep:1500", "exit:0"});
  auto& store = launch.store();
  const ServerActionSafetyTargetIdentity seen{kRunKey, 4900, "inst-b"};
  auto& fence = store.serverLifecycle().serverActionSafetyIdentityFenceForTesting();
  // The fence has to observe the identity before it can accept a proof for it. This is what sets
  // the test apart from the earlier case, where the same identity was named without a proof and
  // declined.
  fence.observe(seen, kRunKey);
  ASSERT_TRUE(fence.acceptProof(seen));
  EXPECT_EQ(launch.press(Action::restart, seen).kind(), Kind::accepted);
  // A Reload with a proven target is kept among the deferred actions, together with its identity,
  // and not among those waiting for a starting server to show itself.
  EXPECT_TRUE(store.serverLifecycle().pendingStartingServerActions().empty());
  const auto& deferred = store.serverLifecycle().deferredServerActions().actionsByLifecycleKey.at(kRunKey);
  EXPECT_EQ(deferred.expectedIdentity, seen);
  EXPECT_EQ(deferred.waitReason, DeferredServerActionWaitReason::velmoraOperation);
  // The request remembers the phase of the launch it waits for, which ties it to that operation.
  EXPECT_EQ(deferred.request.sourceLifecyclePhaseID, launch.phaseID);
  EXPECT_EQ(store.statusText(), "Reload queued — waiting for the current Velmora operation.");
  EXPECT_EQ(launch.progress.size(), 1u);
}

// A Stop may report the launch as stopped only if the marker that tells the engine so was really
// written. The two cases differ in whether something in the marker's place can be replaced.
TEST(PostBuildServerActions, TheStopTakesTheLaunchOverOnlyWithItsMarkerWritten) {
  struct Case {
    std::string name;
    bool folderHasContent;  // an empty folder in the marker's place is replaced, a full one is not
  };
  for (const auto& c : {Case{"empty folder", false}, Case{"folder with content", true}}) {
    SCOPED_TRACE(c.name);
    PostBuildLaunch launch({"sleep:1500", "exit:0"});
    auto& store = launch.store();
    // Puts a folder where the marker file belongs, before the Stop tries to write it.
    std::filesystem::create_directories(launch.cancelFile);
    if (c.folderHasContent) testing::writeFile(std::filesystem::path(launch.cancelFile) / "kept", "");
    EXPECT_EQ(launch.press(Action::stop).kind(), Kind::accepted);
    const auto& record = store.projectBuilds().appOwnedBuildLifecycleCommands().at(launch.ownerID);
    EXPECT_TRUE(record.isPostBuildServerStopRequested);
    // The request is recorded in both cases, but the confirmation only for the empty folder. Which
    // way the launch is settled depends on that second flag.
    EXPECT_EQ(record.isPostBuildServerStopCancellationMarkerConfirmed, !c.folderHasContent);
    EXPECT_TRUE(record.task->isCancelled());
    if (!c.folderHasContent) {
      EXPECT_TRUE(std::filesystem::is_regular_file(launch.cancelFile));
      // Two results here, as the Stop is settled together with the launch it took over. In the
      // other case only the Start's result comes, since the Stop is still waiting.
      ASSERT_TRUE(launch.f.h.runUntil([&] { return launch.f.results.size() == 2; }));
      EXPECT_EQ(launch.f.results,
                (std::vector<std::string>{"Stop accepted", "rejected:The server launch was stopped."}));
      EXPECT_EQ(store.statusText(), "Server launch stopped");
      EXPECT_TRUE(launch.f.idle());
    } else {
      // The launch ends as the engine says; the Stop stays queued for the server it started.
      ASSERT_TRUE(launch.f.h.runUntil([&] { return launch.f.results.size() == 1; }));
      EXPECT_EQ(launch.f.results.front(), "accepted");
      EXPECT_TRUE(store.serverLifecycle().isQueuedServerStopPending(kRunKey));
      EXPECT_NE(store.statusText(), "Server launch stopped");
    }
  }
}

}  // namespace
}  // namespace velmora::mac
