// Asking another Mac of the account for a fresh snapshot, through the store with the real account
// client against the fake account service: the action is queued for that Mac only when its
// session allows it now, the device shows the request's progress, and that Mac's own poll then
// receives it.

#include <gtest/gtest.h>

#include "remote_control/device_action_endpoints.hpp"
#include "support/account_devices_fixture.hpp"

namespace velmora::mac {
namespace {

using testing::DevicesStore;
using testing::SoftwareDeviceProofSource;
using JSON = nlohmann::json;

std::size_t actionRequests(const DevicesStore& s) {
  std::size_t count = 0;
  for (const auto& r : s.service.requests())
    if (r["method"] == "POST" && r["path"].get<std::string>().ends_with("/actions")) ++count;
  return count;
}

TEST(StoreDeviceSnapshotRefresh, AnotherMacIsAskedAndReceivesTheAction) {
  DevicesStore s;
  s.make();
  ASSERT_TRUE(s.signInAndRegister());
  auto& devices = s.devices();
  const auto peer = std::make_shared<SoftwareDeviceProofSource>();
  const auto silent = std::make_shared<SoftwareDeviceProofSource>();
  s.registerPeer(peer, "Studio");
  s.registerPeer(silent, "Old Mac");
  s.publishPeer(peer, "Studio", {}, {AccountDeviceActionID::refreshSnapshot});
  s.publishPeer(silent, "Old Mac", {});
  devices.refreshAccountDevices();
  ASSERT_TRUE(s.h.runUntil([&] { return !devices.isAccountDevicesBusy() && devices.accountDevices().size() == 3; }));
  const auto find = [&](const std::string& id) {
    for (const auto& d : devices.accountDevices())
      if (d.id == id) return d;
    return AccountDevice{};
  };

  // This Mac itself, and a Mac whose session does not offer the refresh, are never asked.
  devices.requestAccountDeviceSnapshotRefresh(find(s.signer->deviceID()));
  devices.requestAccountDeviceSnapshotRefresh(find(silent->deviceID()));
  EXPECT_TRUE(devices.accountDeviceActionTargetIDs().empty());

  devices.requestAccountDeviceSnapshotRefresh(find(peer->deviceID()));
  EXPECT_EQ(devices.accountDeviceActionTargetIDs(), std::set<std::string>{peer->deviceID()});
  EXPECT_EQ(devices.accountDeviceActionMessages().at(peer->deviceID()), DevicesController::snapshotRefreshRequestingMessage);
  ASSERT_TRUE(s.h.runUntil([&] { return devices.accountDeviceActionTargetIDs().empty(); }));
  EXPECT_EQ(devices.accountDeviceActionMessages().at(peer->deviceID()), DevicesController::snapshotRefreshQueuedMessage);
  EXPECT_EQ(actionRequests(s), 1u);
  const auto sent = s.service.requests();
  const auto request = std::find_if(sent.begin(), sent.end(), [](const JSON& r) {
    return r["path"].get<std::string>().ends_with("/actions");
  });
  EXPECT_EQ((*request)["body"], "{\"action_type\":\"device.refresh_snapshot\"}");
  EXPECT_EQ((*request)["proof"], "verified");

  // The other Mac's poll hands it over.
  const auto client =
      *AccountClient::make(s.service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), peer);
  const auto next = AccountDeviceActionEndpoints::pollNextDeviceAction(client, peer->deviceID(), "at-1");
  ASSERT_TRUE(next && next->action);
  EXPECT_EQ(next->action->actionType, AccountDeviceActionID::refreshSnapshot);
  EXPECT_EQ(next->action->targetDeviceID, peer->deviceID());
}

TEST(StoreDeviceSnapshotRefresh, ANewerRequestReplacesTheRunningOne) {
  DevicesStore s;
  s.make();
  ASSERT_TRUE(s.signInAndRegister());
  auto& devices = s.devices();
  const auto peer = std::make_shared<SoftwareDeviceProofSource>();
  s.registerPeer(peer, "Studio");
  s.publishPeer(peer, "Studio", {}, {AccountDeviceActionID::refreshSnapshot});
  devices.refreshAccountDevices();
  ASSERT_TRUE(s.h.runUntil([&] { return !devices.isAccountDevicesBusy() && devices.accountDevices().size() == 2; }));
  AccountDevice target;
  for (const auto& d : devices.accountDevices())
    if (d.id == peer->deviceID()) target = d;
  devices.requestAccountDeviceSnapshotRefresh(target);
  devices.requestAccountDeviceSnapshotRefresh(target);
  ASSERT_TRUE(s.h.runUntil([&] { return devices.accountDeviceActionTargetIDs().empty(); }));
  EXPECT_EQ(devices.accountDeviceActionMessages().at(peer->deviceID()), DevicesController::snapshotRefreshQueuedMessage);
  // The first, cancelled before it sent anything, sent nothing.
  EXPECT_EQ(actionRequests(s), 1u);
}

}  // namespace
}  // namespace velmora::mac
