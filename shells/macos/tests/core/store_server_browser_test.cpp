// What a card shows of a project's server: the status dot from the lifecycle markers and the scan,
// and the exact browser target of one server process, refused on any missing or mismatching fact.

#include <gtest/gtest.h>

#include <functional>

#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::string_literals;
using testing::StoreHarness;
using Action = OverviewServerAction;
using S = ProjectRuntimeStatus;

// The key joins project root and Application with a NUL byte, 11 characters in all. The s suffix
// is what keeps the whole of it: built from a plain char pointer, the string would end at the NUL
// and be just "/w/p", which matches no marker.
const std::string kBrowserKey = "/w/p\0Server"s;

// "Server" has "dev" as its confirmed environment, while "test" is merely available. So a process
// that reports "test" is refused for not being the confirmed one, although the project knows that
// environment.
IdeDiscoveryEntry project() {
  IdeDiscoveryEntry::Fields fields;
  fields.id = "p";
  fields.displayName = "p";
  fields.productName = "PolicyCenter";
  fields.applicationName = "Server";
  fields.availableApplications = {"Server"};
  fields.availableEnvironments = {"dev", "test"};
  fields.applicationEnvironments = {{"Server", "dev"}};
  fields.projectRoot = "/w/p";
  return IdeDiscoveryEntry(std::move(fields));
}

// The entry is taken by value, so one base record can give several variants: below, "ready" is
// made from "running" and both stay usable.
ProcessScanEntry withStatus(ProcessScanEntry entry, std::string status) {
  entry.serverStatus = ServerProcessStatus::fromWireName(std::move(status));
  return entry;
}

// A running server that passes every test of a browser target.
ProcessScanEntry browsable() {
  using testing::evidence;
  // The path ends in a slash here but not in project(). The two must still be matched, and the
  // target's identity carries the form without the slash.
  auto entry = testing::server(41, "/w/p/", "Server");
  entry.evidence.push_back(evidence("ui_port_owner"));
  entry.evidence.push_back(evidence("process_instance_id", "instance-a"));
  // The environment is the part after "=", so this reads as "dev". The refusal rows below show
  // that a name must stand before the "=" as well.
  entry.evidence.push_back(evidence("gw_env", "env=dev"));
  entry.serverURL = "http://127.0.0.1:8180/pc/PolicyCenter.do";
  return withStatus(std::move(entry), "running");
}

// One store goes through all the phases in turn. Each marker is cleared or cancelled before the
// next is set, because a marker left behind would decide the later results in place of the scan.
TEST(StoreServerBrowser, RuntimeStatusFollowsTheMarkersThenTheScan) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = project();
  const auto running = withStatus(testing::server(41, "/w/p", "Server"), "running");
  const auto ready = withStatus(running, "ready");
  EXPECT_EQ(store.serverLifecycle().projectRuntimeStatus(entry, {}), S::stopped);
  EXPECT_EQ(store.serverLifecycle().projectRuntimeStatus(entry, {running}), S::running);
  EXPECT_EQ(store.serverLifecycle().projectRuntimeStatus(entry, {ready}), S::ready);

  // The failed mark counts only while the scan has no server for the project: an empty scan gives
  // failed, a ready server gives ready. The mark is found by key, so the key must be the one the
  // store derives from the entry.
  store.serverLifecycle().setOverviewFailed(true, kBrowserKey);
  EXPECT_EQ(store.serverLifecycle().projectRuntimeStatus(entry, {}), S::failed);
  EXPECT_EQ(store.serverLifecycle().projectRuntimeStatus(entry, {ready}), S::ready);
  store.serverLifecycle().setOverviewFailed(false, kBrowserKey);

  // The returned value identifies this one operation and must be handed back to the cancel call
  // below. Until then the start marker outranks even a server that the scan reports as ready.
  const auto start = store.serverLifecycle().startOverviewServerLifecyclePhase(Action::start, kBrowserKey, false,
                                                                               std::nullopt, std::nullopt);
  EXPECT_EQ(store.serverLifecycle().projectRuntimeStatus(entry, {ready}), S::starting);
  store.serverLifecycle().cancelOverviewServerLifecycleBeforeCommand(Action::start, kBrowserKey, false, start);

  // A project that is stopping while its server runs still counts as running.
  const ServerActionSafetyTargetIdentity identity{kBrowserKey, 41, "instance-a"};
  // Stop and restart are given the identity of the process they act on, here pid 41 with
  // "instance-a", whereas start passes none.
  const auto stop = store.serverLifecycle().startOverviewServerLifecyclePhase(Action::stop, kBrowserKey, false,
                                                                              identity, std::nullopt);
  EXPECT_EQ(store.serverLifecycle().projectRuntimeStatus(entry, {ready}), S::running);
  // With an empty scan and no marker this would be stopped, as in the first check, so here the
  // stop marker alone gives running.
  EXPECT_EQ(store.serverLifecycle().projectRuntimeStatus(entry, {}), S::running);
  store.serverLifecycle().cancelOverviewServerLifecycleBeforeCommand(Action::stop, kBrowserKey, false, stop);

  // A restart shows as starting.
  const auto restart = store.serverLifecycle().startOverviewServerLifecyclePhase(Action::restart, kBrowserKey, false,
                                                                                 identity, std::nullopt);
  EXPECT_EQ(store.serverLifecycle().projectRuntimeStatus(entry, {ready}), S::starting);
  store.serverLifecycle().cancelOverviewServerLifecycleBeforeCommand(Action::restart, kBrowserKey, false, restart);
  // With the restart cancelled the scan decides again. Anything other than running here would mean
  // that a marker outlived its cancel.
  EXPECT_EQ(store.serverLifecycle().projectRuntimeStatus(entry, {running}), S::running);
}

// The test first proves that browsable() yields a target. Each refusal then changes a single fact
// of it, so that fact alone must be the cause.
TEST(StoreServerBrowser, TargetNamesTheExactProcessOrNothing) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = project();

  const auto target = store.serverLifecycle().authenticatedServerBrowserTarget(entry, browsable());
  ASSERT_TRUE(target);
  const AuthenticatedServerTargetIdentity expected{
      "/w/p", "Server", "dev", 41, "instance-a", 0, "http://127.0.0.1:8180/pc/PolicyCenter.do"};
  // The identity is compared as a whole. Its root is "/w/p" though the scan said "/w/p/", its
  // environment "dev" comes from "env=dev", and the URL is carried over unchanged.
  EXPECT_EQ(target->identity(), expected);
  EXPECT_EQ(target->displayTitle(), "p");
  // This call gives only the URL of the same target, so both calls must agree here and in each
  // refusal below.
  EXPECT_EQ(store.serverLifecycle().makeServerBrowserTarget(entry, browsable()), target->url());
  EXPECT_TRUE(store.serverLifecycle().authenticatedServerBrowserTarget(
      entry, withStatus(browsable(), "ready")));  // ready is as good as running

  using Change = std::function<void(ProcessScanEntry&)>;
  // The returned closure copies marker and source, since these parameters are gone by the time it
  // runs. It rewrites matching items and adds none, so a misspelled marker would leave the server
  // valid and make its row fail.
  const auto replaceEvidence = [](std::string marker, std::string source) -> Change {
    return [=](ProcessScanEntry& e) {
      for (auto& item : e.evidence)
        if (item.marker == marker) item.source = source;
    };
  };
  // The outer closure copies the marker because it outlives this call. The inner one may refer to
  // it, as it is used only while erase_if runs.
  const auto dropEvidence = [](std::string marker) -> Change {
    return [=](ProcessScanEntry& e) { std::erase_if(e.evidence, [&](const auto& i) { return i.marker == marker; }); };
  };
  const std::vector<std::pair<std::string, Change>> refusals = {
      {"not a server", [](auto& e) { e.kind = ProcessScanKind::of(ProcessScanKind::Case::serverHelper); }},
      {"low confidence", [](auto& e) { e.confidence = ProcessScanConfidence::medium; }},
      {"failed", [](auto& e) { e.serverStatus = ServerProcessStatus::fromWireName("failed"); }},
      {"no status", [](auto& e) { e.serverStatus.reset(); }},
      {"no port owner", dropEvidence("ui_port_owner")},
      {"other Application", replaceEvidence("application_name", "Other")},
      {"no Application", dropEvidence("application_name")},
      {"other project", [](auto& e) { e.projectHint = "/w/q"; }},
      {"no project", [](auto& e) { e.projectHint.reset(); }},
      {"no instance", dropEvidence("process_instance_id")},
      {"nothing before =", replaceEvidence("gw_env", "=dev")},
      {"no =", replaceEvidence("gw_env", "dev")},
      {"other environment", replaceEvidence("gw_env", "env=test")},
      {"no environment", dropEvidence("gw_env")},
      {"no URL", [](auto& e) { e.serverURL.reset(); }},
      {"not a URL", [](auto& e) { e.serverURL = "not a url"; }},
      {"not loopback", [](auto& e) { e.serverURL = "http://example.com:8180/pc"; }},
      {"credentials in URL", [](auto& e) { e.serverURL = "http://u:p@127.0.0.1:8180/pc"; }},
  };
  for (const auto& [name, change] : refusals) {
    // Each row starts from a fresh server. With a shared one the first change would stay in place
    // and the later rows would be refused for the wrong reason.
    auto server = browsable();
    change(server);
    EXPECT_FALSE(store.serverLifecycle().authenticatedServerBrowserTarget(entry, server)) << name;
    EXPECT_FALSE(store.serverLifecycle().makeServerBrowserTarget(entry, server)) << name;
  }

  // The IDE must name a confirmed environment.
  auto fields = IdeDiscoveryEntry::Fields{};
  fields.id = "p";
  fields.applicationName = "Server";
  fields.availableApplications = {"Server"};
  fields.projectRoot = "/w/p";
  // The process still reports "dev" and passes every other test, but this entry maps "Server" to
  // no environment, so there is nothing to confirm the report against.
  EXPECT_FALSE(store.serverLifecycle().authenticatedServerBrowserTarget(IdeDiscoveryEntry(fields), browsable()));
}

// The parts build on each other: the failed mark and the alert left by the third part are the
// starting point of the takeover in the last one.
TEST(StoreServerBrowser, ReadinessInvalidationRunsPerApplicationAndOnlyTheNewestSettles) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = testing::ide("p", "/w/p/", "Server", {"Server", "Other"});
  // The scope belongs to the entry as a whole, so the runs for "Server" and "Other" share one
  // pending mark and one failed mark.
  const auto scope = AppStore::configurationScopeKey(entry);

  // Nothing selectable: the process picture goes, but no command runs and the scope stays ready.
  store.serverLifecycle().scheduleServerReadinessInvalidation(entry, {"Missing", " "});
  EXPECT_FALSE(store.isProcessTopologyAuthoritative());
  EXPECT_TRUE(store.serverLifecycle().readinessInvalidationPendingScopes().empty());
  // Settling gives a wrongly started command the time to show up. Without it the count of zero
  // could pass too early.
  h.settle();
  EXPECT_EQ(h.calls("invalidate-server-readiness"), 0);

  // One command per selectable Application, trimmed, once each; the scope is pending meanwhile.
  h.script("invalidate-server-readiness", {"sleep:100", "exit:0"});
  // " Other " trims to "Other", the later "Other" is a repeat and "Missing" is not offered by the
  // entry. That leaves two runs, "Other" and then "Server", in the order of first mention.
  store.serverLifecycle().scheduleServerReadinessInvalidation(entry, {" Other ", "Server", "Other", "Missing"});
  EXPECT_TRUE(store.serverLifecycle().readinessInvalidationPendingScopes().contains(scope));
  EXPECT_FALSE(store.ideLogin().isLoginConfigurationReady(entry));
  ASSERT_TRUE(h.runUntil([&] { return store.serverLifecycle().readinessInvalidationPendingScopes().empty(); }));
  ASSERT_EQ(h.calls("invalidate-server-readiness"), 2);
  // Calls are numbered from 1. The entry's root is "/w/p/", but the engine gets it without the
  // trailing slash.
  EXPECT_EQ(h.arguments("invalidate-server-readiness", 1),
            (std::vector<std::string>{"invalidate-server-readiness", "--project-root", "/w/p", "--application-name",
                                      "Other"}));
  EXPECT_EQ(h.arguments("invalidate-server-readiness", 2).back(), "Server");
  EXPECT_TRUE(store.serverLifecycle().readinessInvalidationFailedScopes().empty());
  EXPECT_TRUE(store.ideLogin().isLoginConfigurationReady(entry));

  // A failure marks the scope failed and says so.
  h.fail("invalidate-server-readiness", "readiness store is locked");
  store.serverLifecycle().scheduleServerReadinessInvalidation(entry, {"Server"});
  ASSERT_TRUE(h.runUntil([&] { return store.serverLifecycle().readinessInvalidationPendingScopes().empty(); }));
  EXPECT_TRUE(store.serverLifecycle().readinessInvalidationFailedScopes().contains(scope));
  EXPECT_FALSE(store.ideLogin().isLoginConfigurationReady(entry));
  EXPECT_EQ(store.statusText(), "Login readiness reset failed");
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Login readiness reset failed");
  EXPECT_NE(store.output().find("readiness store is locked"), std::string::npos);

  // A second invalidation takes over at once: the first one's failure is never reported, and
  // the second one's success clears the failed mark.
  store.serverActionSafetyAlert.set(std::nullopt);
  // Scripts are bound to call numbers, so the calls made so far are the base: two from the second
  // part and one from the failure make 3, and the next two runs are 4 and 5.
  const int before = h.calls("invalidate-server-readiness");
  h.script("invalidate-server-readiness", {"sleep:2000", "err:late failure", "exit:1"}, before + 1);
  h.script("invalidate-server-readiness", {"exit:0"}, before + 2);
  store.serverLifecycle().scheduleServerReadinessInvalidation(entry, {"Server"});
  // Scheduling clears the old failed mark at once, before the new run has any result.
  EXPECT_TRUE(store.serverLifecycle().readinessInvalidationFailedScopes().empty());
  // The first run must really have started before the second is scheduled. Otherwise the next run
  // could take the script meant for the first, and no running command would be replaced.
  ASSERT_TRUE(h.runUntil([&] { return h.calls("invalidate-server-readiness") == before + 1; }));
  store.serverLifecycle().scheduleServerReadinessInvalidation(entry, {"Server"});
  ASSERT_TRUE(h.runUntil([&] { return store.serverLifecycle().readinessInvalidationPendingScopes().empty(); }));
  // Any late result of the replaced run gets its chance to be handled here, before the checks that
  // it left no mark and no alert.
  h.settle();
  EXPECT_TRUE(store.serverLifecycle().readinessInvalidationFailedScopes().empty());
  EXPECT_FALSE(store.serverActionSafetyAlert());
  EXPECT_TRUE(store.ideLogin().isLoginConfigurationReady(entry));
}

}  // namespace
}  // namespace velmora::mac
