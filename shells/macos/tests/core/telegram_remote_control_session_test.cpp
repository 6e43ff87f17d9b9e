// The document a bound Telegram chat sees, composed from this Mac's device session request and its
// process groups: IDE statuses, the offered actions, server rows with their ids, roles and lifecycle
// states, and the servers no IDE owns.

#include <gtest/gtest.h>

#include "remote_control/device_actions.hpp"
#include "remote_control/device_snapshot_builder.hpp"
#include "remote_control/telegram_remote_control_session.hpp"
#include "support/mac_records.hpp"

namespace velmora::mac {
namespace {

namespace Session = TelegramRemoteControlSession;
using AccountDeviceSnapshotBuilder::redactedIDEInstanceID;
using ServerStatus = TelegramRemoteServerStatus;
using Action = TelegramRemoteServerAction;

// Shared by the processes and the IDE. Redacted ids and lifecycle keys are both derived from this
// root together with an Application name, so the tests can compute the expected values themselves.
const std::string kRoot = "/Users/a/Projects/pc-main";

// Makes one process row under kRoot. Without a status, serverStatus is left as testing::process
// set it, which lets a test cover a server that has reported nothing.
ProcessScanEntry server(std::uint32_t pid, std::optional<ServerProcessStatus::Case> status, bool ownsUI = false,
                        ProcessScanKind::Case kind = ProcessScanKind::Case::zedorizidServer) {
  auto entry = testing::process(pid, kind, kRoot);
  // The status is built from its wire word, as a scan would deliver it. A case other than the
  // three named ones, such as unknown, is sent as "whatever", so the unknown row below exercises
  // an unrecognized word.
  if (status) entry.serverStatus = ServerProcessStatus::fromWireName(
                  *status == ServerProcessStatus::Case::ready     ? "ready"
                  : *status == ServerProcessStatus::Case::failed  ? "failed"
                  : *status == ServerProcessStatus::Case::starting ? "starting"
                                                                   : "whatever");
  if (ownsUI) entry.evidence.push_back(testing::evidence("ui_port_owner"));
  return entry;
}

// The IDE id is always "a", which is the key a test must use in applicationNamesByIDEID. The
// Application defaults to "Server", matching the redacted ids and lifecycle keys computed in the
// tests.
OverviewIDEGroup group(std::vector<ProcessScanEntry> servers, std::string application = "Server") {
  return {testing::ide("a", kRoot, std::move(application), {"Server", "Batch"}), std::move(servers), {}};
}

// A source without instances, groups or lifecycle keys; each test adds just what it needs.
TelegramRemoteControlSessionSource source(bool active) {
  TelegramRemoteControlSessionSource s;
  s.clientID = "client-1";
  s.observedAtUnixMs = 1'767'052'800'250;
  s.request.displayName = "Ann's Mac";
  s.request.active = active;
  return s;
}

TEST(TelegramRemoteControlSession, IDEsKeepTheRequestsOrderStatusesActionsAndIntent) {
  auto s = source(true);
  // Computed from the same root and Application as group(), because that is how an instance finds
  // its servers. Only the first instance below gets this id.
  const std::string id = redactedIDEInstanceID(kRoot, "Server");
  // Listed in the order the instances are added. "stopped" becomes notRunning, while "stopping"
  // has no counterpart here and becomes unavailable.
  const std::vector<std::pair<std::string, ServerStatus>> words = {
      {"stopped", ServerStatus::notRunning}, {"starting", ServerStatus::starting},
      {"running", ServerStatus::running},    {"ready", ServerStatus::ready},
      {"failed", ServerStatus::failed},      {"stopping", ServerStatus::unavailable}};
  for (const auto& [word, status] : words)
    s.request.ideInstances.push_back({.id = word == "stopped" ? id : "other-" + word, .title = "Main", .product = "PolicyCenter",
                                      .applicationName = "Server", .status = word});
  // The list mixes in refreshSnapshot, which is not a lifecycle action, and names ideStop twice.
  // Five ids go in and four actions come out: stop, start, restart, stop.
  s.request.ideInstances[0].availableActionIDs = std::vector<std::string>{
      AccountDeviceActionID::ideStop, AccountDeviceActionID::refreshSnapshot, AccountDeviceActionID::ideStart,
      AccountDeviceActionID::ideRestart, AccountDeviceActionID::ideStop};
  s.request.ideInstances[0].stopIntent = RemoteLifecycleStopIntent::cancelAppOwnedBuild;
  s.ideGroups = {group({server(1, ServerProcessStatus::Case::ready)})};

  const auto payload = Session::payload(s);
  EXPECT_EQ(payload.schemaVersion, "telegram_control_session.v1");
  EXPECT_EQ(payload.clientID, "client-1");
  EXPECT_EQ(payload.displayName, "Ann's Mac");
  EXPECT_TRUE(payload.active);
  EXPECT_EQ(payload.observedAtUnixMs, 1'767'052'800'250);
  ASSERT_EQ(payload.ides.size(), words.size());
  // Comparing by index checks the order and the status mapping together.
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(payload.ides[i].serverStatus, words[i].second) << words[i].first;
  const auto& first = payload.ides[0];
  EXPECT_EQ(first.productName, "PolicyCenter");
  // Only the three lifecycle ids, in order, duplicates kept.
  EXPECT_EQ(first.actions, (std::vector<Action>{Action::stop, Action::start, Action::restart, Action::stop}));
  EXPECT_EQ(first.stopIntent, RemoteLifecycleStopIntent::cancelAppOwnedBuild);
  ASSERT_EQ(first.servers.size(), 1u);
  // The row id extends the IDE's redacted id, so the process path never appears in it.
  EXPECT_EQ(first.servers[0], (TelegramRemoteControlServer{id + "-server-1", "Server", "Server", ServerStatus::ready}));
  // An instance no process group is indexed under has no servers.
  EXPECT_TRUE(payload.ides[1].servers.empty());
  EXPECT_TRUE(payload.ides[1].actions.empty());
}

TEST(TelegramRemoteControlSession, ServerRowsTheirRolesAndLifecycleStates) {
  using Case = ServerProcessStatus::Case;
  auto s = source(true);
  // The same key that serverRows looks up for a server of group(), so inserting it into one of the
  // three key sets changes that server's state.
  const auto key = OverviewProcessGrouping::lifecycleKey(kRoot, "Server");
  // The first server owns the UI port and the second has no status at all, which gives one row of
  // each role.
  const auto two = group({server(1, Case::starting, true), server(2, std::nullopt)});
  auto rows = Session::serverRows(two, true, s);
  ASSERT_EQ(rows.size(), 2u);
  // The UI and Secondary roles appear only when there are several servers to tell apart.
  EXPECT_EQ(rows[0].role, "UI Server");
  EXPECT_EQ(rows[1].role, "Secondary Server");
  EXPECT_EQ(rows[1].id, redactedIDEInstanceID(kRoot, "Server") + "-server-2");
  EXPECT_EQ(rows[0].serverStatus, ServerStatus::running);  // a starting process without a lifecycle state
  // A helper among two servers keeps the plain role; one server owning the UI port is just "Server".
  EXPECT_EQ(Session::serverRows(group({server(1, Case::ready), server(2, Case::ready, false, ProcessScanKind::Case::serverHelper)}),
                                true, s)[1].role,
            "Server");
  EXPECT_EQ(Session::serverRows(group({server(1, Case::ready, true)}), true, s)[0].role, "Server");

  // One row of the precedence table: which of the three key sets hold the server's key, what the
  // process itself reports, and the status the chat should see.
  struct State {
    const char* name;
    bool starting, stopping, restarting;
    Case process;
    ServerStatus expected;
  };
  // The rows fix which source wins. Starting beats stopping when both are set, restarting is shown
  // as starting, and a lifecycle state beats a process that says ready. With no lifecycle state
  // the process decides: failed stays failed, and an unknown word counts as running.
  for (const auto& c :
       std::vector<State>{{"starting and stopping", true, true, false, Case::ready, ServerStatus::starting},
                          {"restarting", false, false, true, Case::ready, ServerStatus::starting},
                          {"stopping", false, true, false, Case::ready, ServerStatus::stopping},
                          {"failed", false, false, false, Case::failed, ServerStatus::failed},
                          {"unknown", false, false, false, Case::unknown, ServerStatus::running}}) {
    // A fresh source for each row, so that keys from an earlier row cannot leak into the next.
    auto states = source(true);
    if (c.starting) states.startingServerKeys.insert(key);
    if (c.stopping) states.stoppingServerKeys.insert(key);
    if (c.restarting) states.restartingServerKeys.insert(key);
    EXPECT_EQ(Session::serverRows(group({server(1, c.process)}), true, states)[0].serverStatus, c.expected) << c.name;
    // With the active flag off, the same inputs give unavailable whatever the keys or the process
    // say.
    EXPECT_EQ(Session::serverRows(group({server(1, c.process)}), false, states)[0].serverStatus,
              ServerStatus::unavailable)
        << c.name;
  }
  // The Application the entry is published under names the lifecycle key.
  s.applicationNamesByIDEID = {{"a", " Batch "}};
  // Only the Batch key is marked. If the lookup still used "Server", the row would read ready
  // instead of stopping.
  s.stoppingServerKeys = {OverviewProcessGrouping::lifecycleKey(kRoot, "Batch")};
  EXPECT_EQ(Session::serverRows(group({server(1, Case::ready)}), true, s)[0].serverStatus, ServerStatus::stopping);
}

TEST(TelegramRemoteControlSession, StandaloneServersAndAnInactiveDocument) {
  using Case = ServerProcessStatus::Case;
  // A lone standalone server keeps its own role even though it owns the UI port, just as a lone
  // server in a group stays "Server".
  const auto one = Session::standaloneServerRows({server(1, Case::ready, true)}, true);
  EXPECT_EQ(one, (std::vector<TelegramRemoteControlServer>{{"standalone-server-1", "Server", "Standalone Server", ServerStatus::ready}}));
  // With two standalone servers the roles follow the same rule as inside a group. The starting
  // process reads as running, because no lifecycle state is passed in here.
  const auto two = Session::standaloneServerRows({server(1, Case::failed, true), server(2, Case::starting)}, true);
  EXPECT_EQ(two[0].role, "UI Server");
  EXPECT_EQ(two[0].serverStatus, ServerStatus::failed);
  EXPECT_EQ(two[1], (TelegramRemoteControlServer{"standalone-server-2", "Server", "Secondary Server", ServerStatus::running}));

  // Inactive: every server unavailable.
  auto s = source(false);
  // The id matches the group below, so this instance does have a server row whose status can be
  // checked.
  s.request.ideInstances.push_back({.id = redactedIDEInstanceID(kRoot, "Server"), .applicationName = "Server", .status = "running"});
  s.ideGroups = {group({server(1, Case::ready)})};
  s.standaloneServers = {server(2, Case::ready)};
  const auto payload = Session::payload(s);
  EXPECT_FALSE(payload.active);
  EXPECT_EQ(payload.ides[0].servers[0].serverStatus, ServerStatus::unavailable);
  EXPECT_EQ(payload.standaloneServers[0].serverStatus, ServerStatus::unavailable);

  // Two groups under one redacted id: the later one wins.
  const auto later = group({server(7, Case::ready), server(8, Case::ready)});
  EXPECT_EQ(Session::groupsByRedactedID({group({server(1, Case::ready)}), later}).begin()->second, later);
}

}  // namespace
}  // namespace velmora::mac
