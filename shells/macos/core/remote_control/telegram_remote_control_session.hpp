#pragma once
// The "telegram_control_session.v1" document composed from what this Mac publishes to its other
// devices: one IDE per published instance (same order, its status word read as a server status,
// its offered lifecycle actions, its stop intent), the servers of that instance's process group,
// and the servers that belong to no IDE. Pure functions of their arguments.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "account_devices/account_device.hpp"
#include "overview/overview_process_grouping.hpp"
#include "remote_control/telegram_remote_control.hpp"

namespace velmora::mac {

struct TelegramRemoteControlSessionSource {
  std::string clientID;
  std::int64_t observedAtUnixMs = 0;
  // The device session request as this Mac would publish it with the same process view.
  AccountDeviceSessionPublishRequest request;
  // The process groups of that view, in overview order, and the servers no IDE owns.
  std::vector<OverviewIDEGroup> ideGroups;
  std::vector<ProcessScanEntry> standaloneServers;
  // The Application each IDE entry is published under, by entry id.
  std::map<std::string, std::string> applicationNamesByIDEID;
  // The lifecycle states of the servers, by lifecycle key.
  std::set<std::string> startingServerKeys;
  std::set<std::string> stoppingServerKeys;
  std::set<std::string> restartingServerKeys;
};

namespace TelegramRemoteControlSession {
inline constexpr std::string_view uiPortOwnerMarker = "ui_port_owner";

TelegramRemoteControlSessionPayload payload(const TelegramRemoteControlSessionSource& source);
// The groups by the redacted id of their IDE's project and Application; a later group wins.
std::map<std::string, OverviewIDEGroup> groupsByRedactedID(const std::vector<OverviewIDEGroup>& groups);
// The three lifecycle action ids as actions, in order; any other id is dropped.
std::vector<TelegramRemoteServerAction> actions(const std::vector<std::string>& availableActionIDs);
// The group's servers, numbered after its redacted id.
std::vector<TelegramRemoteControlServer> serverRows(const OverviewIDEGroup& group, bool active,
                                                    const TelegramRemoteControlSessionSource& source);
std::vector<TelegramRemoteControlServer> standaloneServerRows(const std::vector<ProcessScanEntry>& servers,
                                                              bool active);
}  // namespace TelegramRemoteControlSession

}  // namespace velmora::mac
