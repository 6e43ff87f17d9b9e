/*
 * Builds the session document by joining two views of the same Mac: the published instances of the
 * device request, which set the order and the offered actions, and the process groups, which
 * supply the server rows. The join key is the redacted instance id, so payload first indexes the
 * groups by it and then looks up each instance. An instance without a group still appears, with no
 * servers. When the request is inactive, server rows are unavailable whatever the processes
 * report.
 */
#include "remote_control/telegram_remote_control_session.hpp"

#include "remote_control/device_actions.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "text/text.hpp"

namespace velmora::mac::TelegramRemoteControlSession {

namespace {

using Status = TelegramRemoteServerStatus;

// A process's own server status: ready and failed as they are, anything else (starting, unknown,
// none) as running.
Status processStatus(const ProcessScanEntry& process) {
  if (process.serverStatus) {
    if (process.serverStatus->kind() == ServerProcessStatus::Case::ready) return Status::ready;
    if (process.serverStatus->kind() == ServerProcessStatus::Case::failed) return Status::failed;
  }
  return Status::running;
}

// With two or more servers a Zedorizid server says whether it owns the UI port.
std::string role(const ProcessScanEntry& process, std::size_t count, const std::string& single) {
  // The count covers all servers of the list, of whatever kind. Of two Zedorizid servers, the one
  // with the marker becomes "UI Server" and the other "Secondary Server"; a server of another kind
  // beside them keeps the caller's text.
  if (count < 2 || process.kind.kind() != ProcessScanKind::Case::zedorizidServer) return single;
  return process.hasEvidence(uiPortOwnerMarker) ? "UI Server" : "Secondary Server";
}

std::string groupApplicationName(const OverviewIDEGroup& group, const TelegramRemoteControlSessionSource& source) {
  const auto named = source.applicationNamesByIDEID.find(group.ide.id());
  return named == source.applicationNamesByIDEID.end() ? group.ide.applicationName() : named->second;
}

}  // namespace

std::map<std::string, OverviewIDEGroup> groupsByRedactedID(const std::vector<OverviewIDEGroup>& groups) {
  std::map<std::string, OverviewIDEGroup> byID;
  for (const auto& group : groups)
    byID.insert_or_assign(
        AccountDeviceSnapshotBuilder::redactedIDEInstanceID(group.ide.projectRoot(), group.ide.applicationName()),
        group);
  return byID;
}

// Repeats are kept: stop, an unknown id, start, stop becomes [stop, start, stop]. This matters to
// isExactStopOnly, which accepts a list of exactly one Stop.
std::vector<TelegramRemoteServerAction> actions(const std::vector<std::string>& availableActionIDs) {
  std::vector<TelegramRemoteServerAction> out;
  for (const auto& id : availableActionIDs) {
    if (id == AccountDeviceActionID::ideStart) out.push_back(TelegramRemoteServerAction::start);
    if (id == AccountDeviceActionID::ideStop) out.push_back(TelegramRemoteServerAction::stop);
    if (id == AccountDeviceActionID::ideRestart) out.push_back(TelegramRemoteServerAction::restart);
  }
  return out;
}

std::vector<TelegramRemoteControlServer> serverRows(const OverviewIDEGroup& group, bool active,
                                                    const TelegramRemoteControlSessionSource& source) {
  // Uses the group's own Application, as groupsByRedactedID does, so the row ids begin with the id
  // the group was found by.
  const std::string prefix =
      AccountDeviceSnapshotBuilder::redactedIDEInstanceID(group.ide.projectRoot(), group.ide.applicationName()) +
      "-server-";
  // The lifecycle key takes the trimmed published Application instead, which can differ from the
  // group's own. One key covers the group, so a lifecycle state in progress shows on all its rows.
  const auto key =
      OverviewProcessGrouping::lifecycleKey(group.ide.projectRoot(), text::trim(groupApplicationName(group, source)));
  std::vector<TelegramRemoteControlServer> rows;
  for (std::size_t n = 0; n < group.servers.size(); ++n) {
    const auto& process = group.servers[n];
    Status status = Status::unavailable;
    if (active) {
      // A lifecycle state in progress overrides what the process reports, so a ready server being
      // stopped shows as stopping. Starting and restarting are tested first and win if the key is
      // also in the stopping set.
      if (source.startingServerKeys.contains(key) || source.restartingServerKeys.contains(key))
        status = Status::starting;
      else if (source.stoppingServerKeys.contains(key))
        status = Status::stopping;
      else
        status = processStatus(process);
    }
    // The number is the position in the group counted from 1, so a row's id can change when the
    // order of the servers does.
    rows.push_back({prefix + std::to_string(n + 1), "Server", role(process, group.servers.size(), "Server"), status});
  }
  return rows;
}

std::vector<TelegramRemoteControlServer> standaloneServerRows(const std::vector<ProcessScanEntry>& servers,
                                                              bool active) {
  std::vector<TelegramRemoteControlServer> rows;
  for (std::size_t n = 0; n < servers.size(); ++n)
    rows.push_back({"standalone-server-" + std::to_string(n + 1), "Server",
                    role(servers[n], servers.size(), "Standalone Server"),
                    active ? processStatus(servers[n]) : Status::unavailable});
  return rows;
}

TelegramRemoteControlSessionPayload payload(const TelegramRemoteControlSessionSource& source) {
  const auto& request = source.request;
  TelegramRemoteControlSessionPayload out;
  out.clientID = source.clientID;
  out.displayName = request.displayName;
  out.active = request.active;
  out.observedAtUnixMs = source.observedAtUnixMs;
  const auto groups = groupsByRedactedID(source.ideGroups);
  for (const auto& instance : request.ideInstances) {
    TelegramRemoteControlIDE ide;
    ide.id = instance.id;
    ide.title = instance.title;
    ide.productName = instance.product;
    ide.applicationName = instance.applicationName;
    // A status word with no counterpart, such as "stopping", becomes unavailable and does not fail
    // the document.
    ide.serverStatus = telegramRemoteServerStatus(instance.status).value_or(Status::unavailable);
    ide.actions = actions(instance.availableActionIDs.value_or(std::vector<std::string>{}));
    ide.stopIntent = instance.stopIntent;
    if (const auto group = groups.find(instance.id); group != groups.end())
      ide.servers = serverRows(group->second, request.active, source);
    out.ides.push_back(std::move(ide));
  }
  out.standaloneServers = standaloneServerRows(source.standaloneServers, request.active);
  return out;
}

}  // namespace velmora::mac::TelegramRemoteControlSession
