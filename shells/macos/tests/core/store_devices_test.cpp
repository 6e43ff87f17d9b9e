// The account's devices as the store runs them, with the real account client against the fake
// account service (which verifies every device proof with the key the device registered) and the
// fake engine reporting this Mac's transfer identity: registration with its checked echo, the
// list, rename and unlink, unlinking this Mac, and a service that hands back other keys.

#include <algorithm>

#include <gtest/gtest.h>

#include "support/account_devices_fixture.hpp"

namespace velmora::mac {
namespace {

using testing::DevicesStore;
using testing::SoftwareDeviceProofSource;
using testing::isoAfter;
using JSON = nlohmann::json;
using State = AccountDeviceConnectionState;

// Signs in, then checks both ends of the exchange: what reached the fake service and what the
// controller now reports. The second half adds a peer behind the store's back and lets a refresh
// discover it.
TEST(StoreDevices, SigningInRegistersThisMacAndListsTheAccountsDevices) {
  DevicesStore s;
  auto& store = s.make();
  ASSERT_TRUE(s.signInAndRegister());
  auto& devices = s.devices();
  ASSERT_EQ(devices.accountDeviceConnectionState(), State::ready) << devices.accountDevicesServiceError().value_or("");
  EXPECT_EQ(devices.currentAccountDeviceID(), s.signer->deviceID());
  const auto engineRun = s.h.arguments("transfer", 1);
  EXPECT_EQ(engineRun.at(0), "transfer");
  EXPECT_EQ(engineRun.at(1), "init-device");
  // Being ready only means the registration was accepted; the list request follows it. Waiting for
  // two requests as well as for idle keeps the exact comparison below from running with just the
  // first.
  ASSERT_TRUE(s.h.runUntil([&] { return !devices.isAccountDevicesBusy() && s.deviceRequests().size() >= 2; }));
  EXPECT_EQ(s.deviceRequests(), (std::vector<std::string>{"POST /v1/account/devices/register verified",
                                                          "GET /v1/account/devices verified"}));
  // What this Mac sent: its trimmed host name, its keys and fingerprints.
  JSON registration;
  for (const auto& r : s.service.requests())
    if (r["path"] == "/v1/account/devices/register") registration = JSON::parse(r["body"].get<std::string>());
  EXPECT_EQ(registration["display_name"], "Ann's MacBook Pro");
  EXPECT_EQ(registration["platform"], "macos");
  EXPECT_EQ(registration["transfer_signing_fingerprint"], s.identity().transfer().fingerprints.signing);
  ASSERT_EQ(devices.accountDevices().size(), 1u);
  EXPECT_TRUE(devices.accountDevices()[0].current);
  ASSERT_TRUE(devices.currentAccountDevicePublicIdentity());
  EXPECT_EQ(devices.currentAccountDevicePublicIdentity()->pairingCode(), s.identity().pairingCode());

  // Another Mac joins; a refresh shows it after this one, in the service's order.
  const auto peer = std::make_shared<SoftwareDeviceProofSource>();
  const AccountDevice other = s.registerPeer(peer, "Studio");
  // registerPeer talks to the service directly, so this store still holds one device until it asks
  // again.
  devices.refreshAccountDevices();
  devices.refreshAccountDevices();  // collapses into the one running
  ASSERT_TRUE(s.h.runUntil([&] { return !devices.isAccountDevicesBusy() && devices.accountDevices().size() == 2; }));
  EXPECT_EQ(devices.accountDevices()[1].displayName, "Studio");
  EXPECT_FALSE(devices.accountDevices()[1].current);
  // The second call must leave no refresh owed once the list has arrived; a pending flag left set
  // here would mean the collapsed request was never settled.
  EXPECT_FALSE(devices.hasAccountDeviceListRefreshPending());
  (void)store;
}

// Refused names come first, then one rename with competing calls, then unlinking the peer and
// finally this Mac. The order matters, since each stage works on the list the previous one left.
TEST(StoreDevices, RenameAndUnlink) {
  DevicesStore s;
  s.make();
  ASSERT_TRUE(s.signInAndRegister());
  auto& devices = s.devices();
  const AccountDevice other = s.registerPeer(std::make_shared<SoftwareDeviceProofSource>(), "Studio");
  devices.refreshAccountDevices();
  ASSERT_TRUE(s.h.runUntil([&] { return !devices.isAccountDevicesBusy() && devices.accountDevices().size() == 2; }));

  const std::size_t before = s.service.requests().size();
  // Pairs of input and expected error. Blank text trims to nothing, a tab and a zero-width space
  // are refused inside a name, and 161 characters is one too many. The unchanged name comes last
  // on purpose: it follows four errors, so expecting no message also shows that the earlier one is
  // cleared.
  const std::pair<std::string, std::optional<std::string>> refused[] = {
      {"   ", DevicesController::invalidNameMessage},
      {"a\tb", DevicesController::invalidNameMessage},
      {"a\u200bb", DevicesController::invalidNameMessage},
      {std::string(161, 'x'), DevicesController::invalidNameMessage},
      {" Studio ", std::nullopt},  // unchanged once trimmed
  };
  for (const auto& [name, message] : refused) {
    devices.renameAccountDevice(other, name);
    // Nothing runs the event loop between the call and this check, so the verdict on a name has to
    // be given within the call itself.
    EXPECT_EQ(devices.accountDevicesActionError(), message) << name;
  }
  EXPECT_EQ(s.service.requests().size(), before);
  // The limit is inclusive: 160 passes here while 161 was refused above. With plain ASCII, bytes
  // and characters are the same number, so this pair does not tell which of them is counted.
  EXPECT_TRUE(DevicesController::normalizedAccountDeviceDisplayName(std::string(160, 'x')));

  // These three calls follow each other without running the loop, so the first rename is still
  // under way when the others arrive. The device's id is in the target set as soon as the call
  // returns, and that is what the check below reads.
  devices.renameAccountDevice(other, "  Render box ");
  devices.renameAccountDevice(other, "Ignored while the first runs");
  devices.unlinkAccountDevice(other);  // also ignored while the rename runs
  EXPECT_EQ(devices.accountDeviceRenameTargetIDs(), std::set<std::string>{other.id});
  ASSERT_TRUE(s.h.runUntil([&] { return devices.accountDeviceRenameTargetIDs().empty() && !devices.isAccountDevicesBusy(); }));
  // The iterator points into the controller's own list, so it is looked up only after the wait,
  // when the rename and any list refresh have finished. Running the loop while holding it could
  // leave it dangling.
  const auto renamed = std::find_if(devices.accountDevices().begin(), devices.accountDevices().end(),
                                    [&](const AccountDevice& d) { return d.id == other.id; });
  ASSERT_NE(renamed, devices.accountDevices().end());
  EXPECT_EQ(renamed->displayName, "Render box");
  // Counting PATCH requests over the whole run separates dropped from postponed: a second rename
  // that had merely been queued would make this 2.
  std::size_t renames = 0;
  for (const auto& r : s.service.requests()) renames += r["method"] == "PATCH";
  EXPECT_EQ(renames, 1u);

  devices.unlinkAccountDevice(*renamed);
  ASSERT_TRUE(s.h.runUntil([&] { return devices.accountDeviceUnlinkTargetIDs().empty() && devices.accountDevices().size() == 1; }));
  EXPECT_TRUE(devices.accountDevices()[0].current);

  // Unlinking this Mac signs it out with the reason.
  devices.unlinkAccountDevice(devices.accountDevices()[0]);
  ASSERT_TRUE(s.h.runUntil([&] { return !s.store->accountAuthState().isAuthenticated(); }));
  EXPECT_EQ(s.store->accountAuthState(), AccountAuthState::unauthenticated(DevicesController::unlinkedMessage));
  EXPECT_TRUE(devices.accountDevices().empty());
  EXPECT_EQ(devices.accountDeviceConnectionState(), State::inactive);
}

// The forged answer is consistent in itself: its encryption fingerprint is computed from the
// foreign key, and the id, request key and signing key are this Mac's own. Only a comparison with
// the keys this Mac sent can expose it, so checking fingerprints against keys within the answer
// would not be enough.
TEST(StoreDevices, AServiceThatEchoesOtherKeysIsNotTrusted) {
  DevicesStore s;
  // The service answers the registration with another device's transfer keys under this Mac's id.
  const auto identity = s.identity();
  const std::string otherKey = "age1otherrecipient";
  JSON device = {{"id", identity.deviceID},
                 {"display_name", "Mac"},
                 {"platform", "macos"},
                 {"request_signing_public_key", identity.requestKey},
                 {"transfer_encryption_public_key", otherKey},
                 {"transfer_signing_public_key", identity.signing},
                 {"transfer_encryption_fingerprint", AccountDeviceTransferIdentity::fingerprint(otherKey)},
                 {"transfer_signing_fingerprint", identity.transfer().fingerprints.signing},
                 {"last_seen_at", isoAfter(std::chrono::seconds(0))},
                 {"current", true}};
  s.service.setScript(DevicesStore::script(
      {{{"path", "/v1/account/devices/register"}, {"status", 200}, {"body", JSON({{"device", device}}).dump()}}}));
  s.make();
  // True here means that the attempt has settled, not that it succeeded; the state checked next is
  // the failure.
  ASSERT_TRUE(s.signInAndRegister());
  auto& devices = s.devices();
  EXPECT_EQ(devices.accountDeviceConnectionState(), State::retryableFailure);
  EXPECT_EQ(devices.accountDevicesServiceError(), DevicesController::identityMismatchMessage);
  EXPECT_TRUE(devices.accountDevices().empty());
  // Nothing but the one registration went out.
  EXPECT_EQ(s.deviceRequests(), std::vector<std::string>{"POST /v1/account/devices/register verified"});
}

// What this Mac's engine says of its identity decides the registration before anything is sent.
TEST(StoreDevices, TheEnginesIdentityDecidesWhatIsRegistered) {
  // One engine report that must stop registration, with the message the user then sees.
  struct Case {
    const char* name;
    std::vector<std::string> engine;  // the fake engine's script for "transfer"
    std::string error;                // none: registered
  };
  // The doubled backslash puts a backslash and an n into the script text instead of a real line
  // break, so the report stays a single script entry.
  const std::string garbage = "device_id=not-an-id\\npairing_code=AAAA\\n";
  // A failing engine has its own error text passed on, without the script's prefix. A run that
  // reports something unusable has no such text, so the controller's fixed message stands in.
  const std::vector<Case> cases = {
      {"the engine fails", {"err:device.toml is unreadable", "exit:1"}, "device.toml is unreadable"},
      {"no identity in its report", {"out:" + garbage}, DevicesController::transferIdentityUnavailableMessage},
  };
  for (const auto& c : cases) {
    DevicesStore s;
    s.customize = [&](AppStoreDependencies&) { s.h.script("transfer", c.engine); };
    s.make();
    ASSERT_TRUE(s.signInAndRegister()) << c.name;
    auto& devices = s.devices();
    EXPECT_EQ(devices.accountDeviceConnectionState(), State::retryableFailure) << c.name;
    EXPECT_EQ(devices.accountDevicesServiceError(), c.error) << c.name;
    EXPECT_TRUE(s.deviceRequests().empty()) << c.name;
  }
  // A stored id the engine's identity does not carry gives way to the engine's, which registers.
  DevicesStore s;
  const std::string stale = "5b0c3f6e-1d2a-4c3b-9e8f-7a6b5c4d3e2f";
  s.customize = [&](AppStoreDependencies&) {
    s.h.defaults->set(AccountDeviceIdentityStore::defaultKey, UserDefaults::Value(stale));
  };
  s.make();
  ASSERT_TRUE(s.signInAndRegister());
  EXPECT_EQ(s.devices().accountDeviceConnectionState(), State::ready) << s.devices().accountDevicesServiceError().value_or("");
  EXPECT_EQ(s.devices().currentAccountDeviceID(), s.signer->deviceID());
  // A newly built identity store reads the same defaults, which shows that the engine's id was
  // written back and not just held in memory.
  EXPECT_EQ(AccountDeviceIdentityStore(s.h.defaults).storedDeviceID(), s.signer->deviceID());
}

TEST(StoreDevices, AnUnavailableServiceIsRetriedAfterOneSecond) {
  DevicesStore s;
  s.service.setScript(DevicesStore::script(
      {{{"path", "/v1/account/devices/register"}, {"status", 503}, {"body", "{}"}, {"times", 1}}}));
  s.make();
  ASSERT_TRUE(s.signInAndRegister());
  auto& devices = s.devices();
  EXPECT_EQ(devices.accountDeviceConnectionState(), State::retryableFailure);
  EXPECT_EQ(devices.accountDevicesServiceError(), "Account server is unavailable.");
  // The fake clock moves in 500 ms steps, at most 20 of them, so the retry gets up to 10 s; a
  // one-second delay is due after two steps.
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return devices.accountDeviceConnectionState() == State::ready; },
                                    std::chrono::milliseconds(500), 20));
  EXPECT_FALSE(devices.accountDevicesServiceError());
}

// With an unknown access token and no refresh token, the signed device request is the way back in.
// Recovery comes before registration, so the engine's first transfer run signs the session request
// and its second reports the identity.
TEST(StoreDevices, ARefusedSessionIsRecoveredWithTheEnginesSignedRequest) {
  DevicesStore s;
  // This Mac registered earlier; its saved session is no longer known to the service.
  s.registerPeer(s.signer, "Ann's MacBook Pro");
  testing::TempDir state;
  s.stateDirectory = state.path().string();
  s.savedAccessToken = "at-forgotten";
  s.savedRefreshToken.reset();
  s.transferAnswers[1] = s.signer->deviceSessionRequestJSON();
  s.transferAnswers[2] = s.identity().lines();
  s.make();
  ASSERT_TRUE(s.signInAndRegister());
  ASSERT_TRUE(s.store->accountAuthState().isAuthenticated()) << s.store->accountAuthState().message().value_or("");
  EXPECT_EQ(s.h.arguments("transfer", 1), (std::vector<std::string>{"transfer", "sign-account-device-session",
                                                                      "--state-dir", s.stateDirectory.value()}));
  EXPECT_EQ(s.devices().accountDeviceConnectionState(), AccountDeviceConnectionState::ready);
  EXPECT_NE(s.sessions->readSession()->value().accessToken, "at-forgotten");
}

// The saved session works here and the registration is what gets refused, so the engine's answers
// are in the opposite order to the previous test: identity first, signed request second.
TEST(StoreDevices, ARegistrationAskingForFreshAuthorizationSignsInWithTheDeviceIdentity) {
  DevicesStore s;
  s.registerPeer(s.signer, "Ann's MacBook Pro");
  testing::TempDir state;
  s.stateDirectory = state.path().string();
  s.transferAnswers[1] = s.identity().lines();
  s.transferAnswers[2] = s.signer->deviceSessionRequestJSON();
  // The script is set after registerPeer because it answers just one registration with 403; set
  // earlier, that answer would go to the setup's own registration.
  s.service.setScript(DevicesStore::script(
      {{{"path", "/v1/account/devices/register"},
        {"status", 403},
        {"body", JSON({{"code", "device_enrollment_required"}, {"message", "Enrol"}}).dump()},
        {"times", 1}}}));
  s.make();
  ASSERT_TRUE(s.signInAndRegister());
  auto& devices = s.devices();
  ASSERT_EQ(devices.accountDeviceConnectionState(), State::ready) << devices.accountDevicesServiceError().value_or("");
  EXPECT_EQ(s.h.arguments("transfer", 2), (std::vector<std::string>{"transfer", "sign-account-device-session",
                                                                      "--state-dir", s.stateDirectory.value()}));
  // The new session replaced the saved one, which was revoked; the second registration used it.
  const auto saved = s.sessions->readSession()->value();
  EXPECT_NE(saved.accessToken, "at-1");
  std::vector<std::string> calls;
  for (const auto& r : s.service.requests()) calls.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  // Gives the position of the first matching call, or the list's size when there is none, so a
  // device-session request that was never sent fails the comparison below.
  const auto at = [&](const std::string& call) { return std::ranges::find(calls, call) - calls.begin(); };
  // The new session must exist before the old one is revoked; the other way round, a failed
  // sign-in would leave this Mac with no session at all.
  EXPECT_LT(at("POST /v1/auth/device-session"), at("POST /v1/auth/logout"));
  // This Mac's earlier registration, the refused one and the one with the new session.
  EXPECT_EQ(std::ranges::count(calls, "POST /v1/account/devices/register"), 3);
  EXPECT_TRUE(s.store->accountAuthState().isAuthenticated());
}

}  // namespace
}  // namespace velmora::mac
