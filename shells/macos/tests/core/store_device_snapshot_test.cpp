// This Mac's session snapshot as the store publishes it to the fake account service (which verifies
// each device proof and stamps every snapshot with its own receipt time): the first publication
// after registration, the heartbeat and its retries, coalesced requests, and two homes of one
// account that see each other's projects.

#include <gtest/gtest.h>

#include "remote_control/device_snapshot_presentation.hpp"
#include "support/account_devices_fixture.hpp"

namespace velmora::mac {
namespace {

using JSON = nlohmann::json;
using testing::DevicesStore;
using State = AccountDeviceConnectionState;

std::vector<JSON> sessionsOf(const DevicesStore& s, const std::string& deviceID) {
  std::vector<JSON> out;
  for (auto& body : s.publishedSessions())
    if (body["device_id"] == deviceID) out.push_back(std::move(body));
  return out;
}

const AccountDevice* deviceNamed(const DevicesController& devices, const std::string& id) {
  for (const auto& device : devices.accountDevices())
    if (device.id == id) return &device;
  return nullptr;
}

std::string trace(DevicesStore& home) {
  const auto& d = home.devices();
  std::string text = "error=" + d.accountDevicesServiceError().value_or("-") +
                     " inFlight=" + std::to_string(d.isAccountDeviceSnapshotPublishInFlight()) +
                     " heartbeat=" + std::to_string(d.hasAccountDeviceSnapshotHeartbeat()) +
                     " observed=" + std::to_string(d.observedCurrentAccountDeviceServerIDEInstanceIDs().has_value()) +
                     " complete=" + std::to_string(d.hasCompleteLocalMembershipAuthority()) +
                     " fresh=" + std::to_string(d.hasFreshServerCompatibleAccountDeviceMembershipAuthority()) + "\n";
  for (const auto& r : home.service.requests()) text += r["method"].get<std::string>() + " " + r["path"].get<std::string>() + "\n";
  return text;
}

// Signs in and registers, letting the clock move: a forced publication waits for a running one in
// 50 ms steps.
bool signInAndRegister(DevicesStore& home) {
  home.store->startApplicationServicesIfNeeded();
  return home.h.runUntilAdvancing(
      [&] {
        const auto state = home.devices().accountDeviceConnectionState();
        return (state == State::ready || state == State::retryableFailure) && !home.devices().isAccountDevicesBusy();
      },
      std::chrono::milliseconds(50), 100);
}

bool confirmed(DevicesStore& home) {
  const auto& devices = home.devices();
  return devices.snapshotPublishSchedule().lastSuccessfulPublishAt && !devices.isAccountDeviceSnapshotPublishInFlight();
}

TEST(StoreDeviceSnapshot, RegistrationPublishesThisMacsProjectsAndTheHeartbeatKeepsThemFresh) {
  DevicesStore s;
  const std::string root = (s.h.home.path() / "Projects/pc-main").string();
  s.discoveredProjects = {testing::discoveryEntryJSON("a", root)};
  s.make();
  ASSERT_TRUE(s.startPolling(root));
  ASSERT_TRUE(signInAndRegister(s));
  auto& devices = s.devices();
  ASSERT_EQ(devices.accountDeviceConnectionState(), State::ready) << devices.accountDevicesServiceError().value_or("");
  const std::string id = s.signer->deviceID();
  // The first snapshot waits for the device list: until then the project list may be incomplete.
  ASSERT_TRUE(s.h.runUntil([&] { return confirmed(s); })) << trace(s);
  const auto first = sessionsOf(s, id).front();
  EXPECT_EQ(first["display_name"], "Ann's MacBook Pro");
  ASSERT_EQ(first["ide_instances"].size(), 1u);
  EXPECT_EQ(first["ide_instances"][0]["id"], AccountDeviceSnapshotBuilder::redactedIDEInstanceID(root, "Server"));
  EXPECT_EQ(first["ide_instances"][0]["title"], "pc-main");
  EXPECT_EQ(first["ide_instances"][0]["status"], "stopped");
  EXPECT_EQ(first["allowed_action_ids"][0], "device.refresh_snapshot");
  // The path never leaves this Mac.
  EXPECT_EQ(first.dump().find(root), std::string::npos);
  // The confirmation's record shows this Mac with its snapshot.
  const auto* self = deviceNamed(devices, id);
  ASSERT_NE(self, nullptr);
  ASSERT_TRUE(self->session);
  EXPECT_EQ(self->session->ideInstances.size(), 1u);
  EXPECT_TRUE(devices.hasAccountDeviceSnapshotHeartbeat());

  // Nothing changed: the next publication is the heartbeat's, 15 s after the confirmation.
  s.h.settle();
  const auto published = sessionsOf(s, id).size();
  s.h.advance(std::chrono::seconds(14));
  s.h.settle();
  EXPECT_EQ(sessionsOf(s, id).size(), published);
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return sessionsOf(s, id).size() == published + 1; },
                                    std::chrono::milliseconds(500), 6));

  // While the service is unavailable the heartbeat keeps trying and the page says why; the next
  // confirmation clears the message.
  s.service.setScript(DevicesStore::script(
      {{{"path", "/v1/account/devices/session"}, {"status", 503}, {"body", "{}"}, {"times", 2}}}));
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return devices.accountDevicesServiceError().has_value(); },
                                    std::chrono::seconds(1), 20));
  EXPECT_EQ(devices.accountDevicesServiceError(), "Account server is unavailable.");
  const auto failedAt = s.service.requests().size();
  ASSERT_TRUE(s.h.runUntilAdvancing(
      [&] { return !devices.accountDevicesServiceError() && s.service.requests().size() > failedAt; },
      std::chrono::seconds(1), 10));
  EXPECT_EQ(devices.snapshotEventPublicationState().failureAttemptCount(), 0);
}

TEST(StoreDeviceSnapshot, AServiceRejectingANewerFieldGetsTheSmallerShapeFromThenOn) {
  DevicesStore s;
  const std::string root = (s.h.home.path() / "Projects/pc-main").string();
  s.discoveredProjects = {testing::discoveryEntryJSON("a", root)};
  // An older service: it refuses the project size once, as its deserializer words it.
  const std::string refusal =
      "Failed to deserialize the JSON body: ide_instances[0].used_bytes: unknown field `used_bytes`, expected one of "
      "`id`, `title`";
  s.service.setScript(DevicesStore::script({{{"path", "/v1/account/devices/session"},
                                             {"status", 400},
                                             {"body", JSON({{"message", refusal}}).dump()},
                                             {"times", 1}}}));
  s.make();
  ASSERT_TRUE(s.startPolling(root));
  ASSERT_TRUE(signInAndRegister(s));
  auto& devices = s.devices();
  const std::string id = s.signer->deviceID();
  ASSERT_TRUE(s.h.runUntil([&] { return confirmed(s); })) << devices.accountDevicesServiceError().value_or("");
  EXPECT_FALSE(devices.accountDevicesServiceError());
  // The refused body carried the size; the resend and the heartbeat's next one do not.
  std::vector<JSON> sent;
  for (const auto& r : s.service.requests())
    if (r["path"] == "/v1/account/devices/session") sent.push_back(JSON::parse(r["body"].get<std::string>()));
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(sent[0]["ide_instances"][0].contains("used_bytes"));
  EXPECT_FALSE(sent[1]["ide_instances"][0].contains("used_bytes"));
  EXPECT_FALSE(devices.wireState().mode.contains(AccountDeviceSessionWireMode::projectSizeV1));
  const auto before = sessionsOf(s, id).size();
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return sessionsOf(s, id).size() > before && confirmed(s); },
                                    std::chrono::seconds(1), 20));
  // The heartbeat's next one. This fake still advertises the size, so its confirmation grows the
  // mode again and the publication after it may carry the size once more, as the mode's rule says.
  EXPECT_FALSE(sessionsOf(s, id)[before]["ide_instances"][0].contains("used_bytes"));
}

TEST(StoreDeviceSnapshot, RequestsCoalesceIntoOnePublication) {
  DevicesStore s;
  const std::string root = (s.h.home.path() / "Projects/pc-main").string();
  s.discoveredProjects = {testing::discoveryEntryJSON("a", root)};
  s.make();
  ASSERT_TRUE(s.startPolling(root));
  ASSERT_TRUE(signInAndRegister(s));
  auto& devices = s.devices();
  const std::string id = s.signer->deviceID();
  ASSERT_TRUE(s.h.runUntil([&] { return confirmed(s); }));
  s.h.settle();
  const auto before = sessionsOf(s, id).size();
  // Ten changes within 100 ms while a title changes: one publication, 350 ms after the first.
  s.store->idePreferences().customIDEDisplayNames.set({{"a", "Main line"}});
  for (int i = 0; i < 10; ++i) {
    devices.scheduleAccountDeviceSnapshotPublish(350'000'000, true);
    s.h.advance(std::chrono::milliseconds(10));
  }
  s.h.settle();
  EXPECT_EQ(sessionsOf(s, id).size(), before);
  s.h.advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(s.h.runUntil([&] { return sessionsOf(s, id).size() == before + 1; }));
  s.h.settle();
  EXPECT_EQ(sessionsOf(s, id).size(), before + 1);
  EXPECT_EQ(sessionsOf(s, id).back()["ide_instances"][0]["title"], "Main line");
  const auto& state = devices.snapshotEventPublicationState();
  EXPECT_EQ(state.confirmedRevision, state.dirtyRevision);
  // Without a change nothing is due before the heartbeat.
  devices.scheduleAccountDeviceSnapshotPublish(0, false);
  s.h.settle();
  EXPECT_EQ(sessionsOf(s, id).size(), before + 1);
}

TEST(StoreDeviceSnapshot, AProjectGoneFromThisMacIsMarkedAbsentAndNoLongerPublished) {
  DevicesStore s;
  const std::string alpha = (s.h.home.path() / "Projects/alpha").string();
  const std::string beta = (s.h.home.path() / "Projects/beta").string();
  s.discoveredProjects = {testing::discoveryEntryJSON("a", alpha), testing::discoveryEntryJSON("b", beta)};
  const auto alphaID = AccountDeviceSnapshotBuilder::redactedIDEInstanceID(alpha, "Server");
  AccountDeviceConfirmedAbsencePersistence::save({alphaID}, *s.h.defaults);
  s.make();
  ASSERT_TRUE(s.store->accountDeviceServices().locallyConfirmedAbsentAccountDeviceIDEInstanceIDs().contains(alphaID));
  ASSERT_TRUE(s.startPolling(alpha));
  ASSERT_TRUE(signInAndRegister(s));
  auto& devices = s.devices();
  const std::string id = s.signer->deviceID();
  ASSERT_TRUE(s.h.runUntil([&] { return confirmed(s) && sessionsOf(s, id).back()["ide_instances"].size() == 2; }));
  const auto betaID = AccountDeviceSnapshotBuilder::redactedIDEInstanceID(beta, "Server");
  const auto titles = [&] {
    std::vector<std::string> out;
    const auto sessions = sessionsOf(s, id);
    for (const auto& instance : sessions.back()["ide_instances"]) out.push_back(instance["title"].get<std::string>());
    return out;
  };
  // The engine finds these projects from now on; the next membership pass (asked for now) takes them.
  const auto rediscover = [&](const std::vector<std::string>& projects) {
    s.h.answer("discover-ides", testing::discoverySnapshotJSON(projects));
    // A pass already running read the old answer: ask again until one has read the new one.
    for (int i = 0; i < 60; ++i) {
      s.store->discovery().requestImmediateCompleteIDEMembershipRefresh(s.store->discovery().ideDiscoverySignature(),
                                                                        s.store->discovery().ideMembershipGeneration());
      if (s.h.actor.runUntil([&] { return s.store->ideDiscoveryEntries().size() == projects.size(); },
                             std::chrono::milliseconds(250)))
        return true;
      s.h.advance(std::chrono::seconds(1));
    }
    return false;
  };

  // The folder is gone: its instance becomes a marker (kept across launches), the next snapshot
  // leaves it out and this Mac's own entry stops showing it.
  ASSERT_TRUE(rediscover({testing::discoveryEntryJSON("a", alpha)}));
  ASSERT_TRUE(s.h.runUntil([&] {
    return s.store->accountDeviceServices().locallyConfirmedAbsentAccountDeviceIDEInstanceIDs().contains(betaID);
  }));
  EXPECT_TRUE(AccountDeviceConfirmedAbsencePersistence::load(*s.h.defaults).contains(betaID));
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return confirmed(s) && titles() == std::vector<std::string>{"alpha"}; },
                                    std::chrono::seconds(1), 20));
  ASSERT_TRUE(s.h.runUntil([&] {
    const auto* self = deviceNamed(devices, id);
    return self && self->session && self->session->ideInstances.size() == 1;
  }));

  // The marker an earlier run left for alpha went once this Mac found alpha again.
  EXPECT_FALSE(s.store->accountDeviceServices().locallyConfirmedAbsentAccountDeviceIDEInstanceIDs().contains(alphaID));
}

TEST(StoreDeviceSnapshot, TwoHomesOfOneAccountSeeEachOthersProjects) {
  // The count is the process's: a task an earlier test in this process left behind is not this one's.
  const auto tasksBefore = ActorTask::liveCount();
  DevicesStore a;
  DevicesStore b(a.ownService);
  const std::string alpha = (a.h.home.path() / "Projects/alpha").string();
  const std::string beta = (b.h.home.path() / "Projects/beta").string();
  a.discoveredProjects = {testing::discoveryEntryJSON("a", alpha)};
  b.discoveredProjects = {testing::discoveryEntryJSON("b", beta)};
  b.hostName = "Studio";
  a.make();
  b.make();
  ASSERT_NE(a.signer->deviceID(), b.signer->deviceID());
  ASSERT_TRUE(a.startPolling(alpha));
  ASSERT_TRUE(b.startPolling(beta));
  ASSERT_TRUE(signInAndRegister(a));
  ASSERT_TRUE(signInAndRegister(b));
  // Each home's snapshot is confirmed within 15 s (once its device list vouched for the project list).
  for (auto* home : {&a, &b}) {
    ASSERT_EQ(home->devices().accountDeviceConnectionState(), State::ready);
    ASSERT_TRUE(home->h.runUntilAdvancing(
        [&] { return confirmed(*home) && !sessionsOf(*home, home->signer->deviceID()).empty(); },
        std::chrono::seconds(1), 15));
  }

  const auto sees = [](DevicesStore& home, const std::string& peerID, const std::string& title) {
    home.devices().refreshAccountDevices();
    return home.h.runUntil([&] {
      const auto* peer = deviceNamed(home.devices(), peerID);
      return !home.devices().isAccountDevicesBusy() && peer && peer->session && !peer->session->ideInstances.empty() &&
             peer->session->ideInstances[0].title == title;
    });
  };
  const auto describe = [](DevicesStore& home) {
    std::string text;
    for (const auto& device : home.devices().accountDevices()) {
      text += device.id + " " + device.displayName + ":";
      if (device.session)
        for (const auto& instance : device.session->ideInstances) text += " " + instance.title;
      text += "\n";
    }
    for (const auto& body : home.publishedSessions()) text += body.dump() + "\n";
    return text + home.devices().accountDevicesServiceError().value_or("");
  };
  EXPECT_TRUE(sees(a, b.signer->deviceID(), "beta")) << describe(a);
  EXPECT_TRUE(sees(b, a.signer->deviceID(), "alpha")) << describe(b);
  const auto* peer = deviceNamed(a.devices(), b.signer->deviceID());
  ASSERT_NE(peer, nullptr);
  EXPECT_FALSE(peer->current);
  EXPECT_EQ(peer->displayName, "Studio");
  EXPECT_EQ(peer->session->ideInstances[0].id, AccountDeviceSnapshotBuilder::redactedIDEInstanceID(beta, "Server"));
  EXPECT_TRUE(deviceNamed(a.devices(), a.signer->deviceID())->current);

  // Both stores go together: a harness waits for every task of the process, the other home's too.
  for (auto* home : {&a, &b}) {
    home->h.store->stopProcessPolling();
    home->h.store.reset();
  }
  const auto ended = [&] { return ActorTask::liveCount() <= tasksBefore; };
  for (int i = 0; i < 100 && !ended(); ++i)
    for (auto* home : {&a, &b}) home->h.actor.runUntil(ended, std::chrono::milliseconds(50));
  EXPECT_EQ(ActorTask::liveCount(), tasksBefore);
}

}  // namespace
}  // namespace velmora::mac
