// The session snapshot this Mac publishes, built from discovered projects, a process scan and the
// projected lifecycle state: labels, ids, statuses, actions, the device summary and the capture time.

#include <algorithm>

#include <gtest/gtest.h>

#include "overview/overview_process_grouping.hpp"
#include "remote_control/device_snapshot_builder.hpp"
#include "support/mac_records.hpp"

namespace velmora::mac {
namespace {

using AccountDeviceSnapshotBuilder::makeSessionPublishRequest;
using AccountDeviceSnapshotBuilder::redactedIDEInstanceID;

const std::string kRoot = "/Users/a/Projects/pc-main";
// The status, action and stop-intent maps are looked up by this key of root and Application,
// whereas custom names and selected Applications are looked up by the entry's id.
const std::string kKey = OverviewProcessGrouping::lifecycleKey(kRoot, "Server");

AccountInstant at(std::int64_t unixMilliseconds) {
  return AccountInstant(std::chrono::milliseconds(unixMilliseconds));
}

// Makes an entry that uses the Application "Server" and also knows "Batch". The disk usage is set
// just when a size is given, by copying the fields out, changing them and building a new entry.
IdeDiscoveryEntry project(std::string id, std::string root, std::optional<std::uint64_t> usedBytes = std::nullopt) {
  auto fields = testing::ide(std::move(id), std::move(root), "Server", {"Server", "Batch"}).fields();
  if (usedBytes) fields.diskUsage = IdeDiscoveryDiskUsage{.usedBytes = *usedBytes};
  return IdeDiscoveryEntry(std::move(fields));
}

// Makes a source with no process scan, no lifecycle maps and no custom names, so each test adds
// the input it is about. The capture time is in Unix milliseconds, and its last three digits, 250,
// must appear in the published text.
AccountDeviceSnapshotSource source(std::vector<IdeDiscoveryEntry> entries, bool active = true) {
  return {.deviceID = "Dev-1", .displayName = "Ann's Mac", .discoveredIDEEntries = std::move(entries),
          .active = active, .capturedAt = at(1'767'052'800'250)};
}

TEST(AccountDeviceSnapshotBuilder, TheRequestCarriesSafeLabelsIDsSizesAndTheCaptureTime) {
  // The two sizes sit on either side of a limit: 2^53 - 1 = 9007199254740991 is published, and one
  // byte more is left out.
  auto s = source({project("a", kRoot + "/", (1ULL << 53) - 1), project("b", "/Users/a/x/big", 1ULL << 53)});
  // The first custom name needs trimming and has a run of inner spaces that collapses to one. The
  // second looks like a path, so the title falls back to the last folder name of the root, "big".
  s.customDisplayNamesByIDEID = {{"a", "  Main   line "}, {"b", "~/secret/path"}};
  const auto request = makeSessionPublishRequest(s);
  EXPECT_EQ(request.deviceID, "Dev-1");
  EXPECT_EQ(request.displayName, "Ann's Mac");
  EXPECT_EQ(request.capturedAt, "2025-12-30T00:00:00.250Z");
  ASSERT_EQ(request.ideInstances.size(), 2u);
  const auto& a = request.ideInstances[0];
  EXPECT_EQ(a.id, redactedIDEInstanceID(kRoot, "Server"));  // the trailing slash changes nothing
  EXPECT_EQ(a.title, "Main line");
  EXPECT_EQ(a.product, "PolicyCenter");
  EXPECT_EQ(a.applicationName, "Server");
  EXPECT_EQ(a.usedBytes, (1ULL << 53) - 1);
  // With no scan and no projected status an instance is stopped.
  EXPECT_EQ(a.status, "stopped");
  // The action list is present but empty; an absent list would not compare equal. A peer can thus
  // tell "nothing offered" from "not reported".
  EXPECT_EQ(a.availableActionIDs, std::vector<std::string>{});
  EXPECT_EQ(a.titleSemantics, "custom_or_fallback_v1");
  EXPECT_EQ(request.ideInstances[1].title, "big");  // a path is never a title
  EXPECT_FALSE(request.ideInstances[1].usedBytes);  // 2^53 is beyond what every peer reads exactly
  // The device list starts with the refresh action and gains what its instances offer, which is
  // nothing here.
  EXPECT_EQ(request.allowedActionIDs, std::vector<std::string>{"device.refresh_snapshot"});
  EXPECT_EQ(request.status, AccountDeviceStatus{"available"});

  // A name that is empty or holds just whitespace and control characters becomes "This Mac", and a
  // name of 100 characters is cut to 80.
  for (const auto& [name, label] : std::vector<std::pair<std::string, std::string>>{
           {"", "This Mac"}, {" \t\x01 ", "This Mac"}, {std::string(100, 'm'), std::string(80, 'm')}}) {
    s.displayName = name;
    EXPECT_EQ(makeSessionPublishRequest(s).displayName, label);
  }
  // The selected Application names the instance; an empty Application is published as "Application".
  s.selectedApplicationNamesByIDEID = {{"a", " Batch "}};
  s.discoveredIDEEntries.push_back(testing::ide("c", "/Users/a/x/none", "", {}));
  const auto selected = makeSessionPublishRequest(s);
  // The selection is trimmed before it is hashed, so the id equals the one for plain "Batch".
  // Choosing another Application therefore changes the instance's id.
  EXPECT_EQ(selected.ideInstances[0].id, redactedIDEInstanceID(kRoot, "Batch"));
  EXPECT_EQ(selected.ideInstances[0].applicationName, "Batch");
  ASSERT_EQ(selected.ideInstances.size(), 3u);
  // The id is built from the empty name while the label says "Application"; hashing the label
  // instead would give another id.
  EXPECT_EQ(selected.ideInstances[2].id, redactedIDEInstanceID("/Users/a/x/none", ""));
  EXPECT_EQ(selected.ideInstances[2].applicationName, "Application");
}

TEST(AccountDeviceSnapshotBuilder, StatusesActionsAndTheDeviceSummary) {
  const auto running = testing::snapshot({testing::server(41, kRoot, "Server")});
  // One row gives the inputs and then what is expected: the projected status and the offered
  // actions go in, and the instance's status, activity and actions, the device's action list and
  // the device summary come out.
  struct Case {
    const char* name;
    bool active;
    bool serverRuns;
    ProjectRuntimeStatus projected;
    std::vector<std::string> offered;
    std::string status;
    bool instanceActive;
    std::vector<std::string> actions;
    std::vector<std::string> deviceActions;
    std::string summary;
  };
  const std::vector<std::string> refresh{"device.refresh_snapshot"};
  // The less obvious rows: offered actions lose duplicates and the device-level refresh, and come
  // out in the order start, stop, restart. A failed project with no server and just "ide.start" on
  // offer is shown as stopped and the device as available, while the same failure with "ide.stop"
  // also on offer stays failed. An inactive Mac hides a running server and offers nothing but the
  // refresh.
  const Case cases[] = {
      {"ready", true, true, ProjectRuntimeStatus::ready, {"ide.stop", "ide.restart"}, "ready", true,
       {"ide.stop", "ide.restart"}, {"device.refresh_snapshot", "ide.stop", "ide.restart"}, "ready"},
      {"normalised actions", true, true, ProjectRuntimeStatus::running,
       {"ide.restart", "ide.start", "ide.start", "device.refresh_snapshot"}, "running", true,
       {"ide.start", "ide.restart"}, {"device.refresh_snapshot", "ide.start", "ide.restart"}, "running"},
      {"failed, server runs", true, true, ProjectRuntimeStatus::failed, {"ide.stop"}, "failed", true, {"ide.stop"},
       {"device.refresh_snapshot", "ide.stop"}, "failed"},
      {"failed, no server", true, false, ProjectRuntimeStatus::failed, {"ide.start", "ide.stop"}, "failed", false,
       {"ide.start", "ide.stop"}, {"device.refresh_snapshot", "ide.start", "ide.stop"}, "failed"},
      {"start only, no server", true, false, ProjectRuntimeStatus::failed, {"ide.start"}, "stopped", false,
       {"ide.start"}, {"device.refresh_snapshot", "ide.start"}, "available"},
      {"inactive Mac", false, true, ProjectRuntimeStatus::ready, {"ide.stop"}, "stopped", false, {}, refresh,
       "inactive"},
  };
  for (const auto& c : cases) {
    auto s = source({project("a", kRoot)}, c.active);
    // The scan is set just for rows with a server; it is what makes a failed instance active in
    // one row and inactive in the next.
    if (c.serverRuns) s.processSnapshot = running;
    s.projectRuntimeStatuses = {{kKey, c.projected}};
    s.availableActionIDsByLifecycleKey = {{kKey, c.offered}};
    // Every row supplies a stop intent, so its absence from the result shows that the builder
    // dropped it. It is published exactly when "ide.stop" is among the instance's actions.
    s.stopIntentsByLifecycleKey = {{kKey, RemoteLifecycleStopIntent::stopServer}};
    const auto request = makeSessionPublishRequest(s);
    ASSERT_EQ(request.ideInstances.size(), 1u) << c.name;
    const auto& instance = request.ideInstances[0];
    EXPECT_EQ(instance.status, c.status) << c.name;
    EXPECT_EQ(instance.active, c.instanceActive) << c.name;
    EXPECT_EQ(instance.availableActionIDs, c.actions) << c.name;
    const bool stops = std::ranges::find(c.actions, "ide.stop") != c.actions.end();
    EXPECT_EQ(instance.stopIntent.has_value(), stops) << c.name;
    EXPECT_EQ(request.allowedActionIDs, c.deviceActions) << c.name;
    EXPECT_EQ(request.status, AccountDeviceStatus{c.summary}) << c.name;
  }

  // The summary over several instances: starting before ready, failed before all.
  auto s = source({project("a", kRoot), project("b", "/p/b"), project("c", "/p/c")});
  const auto key = [](const std::string& root) { return OverviewProcessGrouping::lifecycleKey(root, "Server"); };
  // The third project has no entry in the map and so counts as stopped, which does not hide the
  // two others.
  s.projectRuntimeStatuses = {{key(kRoot), ProjectRuntimeStatus::ready}, {key("/p/b"), ProjectRuntimeStatus::starting}};
  EXPECT_EQ(makeSessionPublishRequest(s).status, AccountDeviceStatus{"starting"});
  // Adding one failed project changes the summary from "starting" to "failed", although the first
  // two statuses are unchanged.
  s.projectRuntimeStatuses[key("/p/c")] = ProjectRuntimeStatus::failed;
  EXPECT_EQ(makeSessionPublishRequest(s).status, AccountDeviceStatus{"failed"});
  // An active Mac without projects has a summary of its own, distinct from "available".
  EXPECT_EQ(makeSessionPublishRequest(source({})).status, AccountDeviceStatus{"no_ides"});
}

TEST(AccountDeviceSnapshotBuilder, InstancesFromARuntimeStatusAndLocalContexts) {
  // This overload sees no process scan, so activity follows from the runtime status alone: failed
  // is inactive and ready is active.
  EXPECT_FALSE(makeAccountDeviceIDEInstance("i", "t", "p", "a", {}, ProjectRuntimeStatus::failed).active);
  const auto ready = makeAccountDeviceIDEInstance("i", "t", "p", "a", {}, ProjectRuntimeStatus::ready);
  EXPECT_TRUE(ready.active);
  EXPECT_EQ(ready.status, "ready");

  // Both Applications of one root are two instances; an entry without a root has no context.
  const auto contexts = AccountDeviceSnapshotBuilder::makeLocalIDEContexts(
      {project("a", kRoot + "/"), project("b", kRoot), project("c", "  ")}, {{"b", "Batch"}}, {{"a", "Main"}},
      std::nullopt);
  // The entries "a" and "b" share a root once the trailing slash is dropped, and stay apart
  // because "b" has "Batch" selected. The blank root of "c" yields nothing, leaving two contexts.
  ASSERT_EQ(contexts.size(), 2u);
  const auto& main = contexts.at(redactedIDEInstanceID(kRoot, "Server"));
  // The context keeps the root as discovered, trailing slash included, while its id comes from the
  // normalised root. Local work thus gets the original path and peers see just the id.
  EXPECT_EQ(main, (AccountDeviceLocalIDEContext{redactedIDEInstanceID(kRoot, "Server"), "Main", "PolicyCenter",
                                                "Server", kRoot + "/"}));
  EXPECT_EQ(contexts.at(redactedIDEInstanceID(kRoot, "Batch")).applicationName, "Batch");
}

}  // namespace
}  // namespace velmora::mac
