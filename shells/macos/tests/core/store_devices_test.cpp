// The account's devices as the store runs them, with the real account client against the fake
// account service (which verifies every device proof with the key the device registered) and the
// fake engine reporting this Mac's transfer identity: registration with its checked echo, the
// list, rename and unlink, unlinking this Mac, and a service that hands back other keys.

#include <gtest/gtest.h>

#include "account_devices/account_device_endpoints.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "shell/build_mode.hpp"
#include "store/devices/devices_controller.hpp"
#include "support/account_service.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using testing::FakeAccountService;
using testing::SoftwareDeviceProofSource;
using testing::StoreHarness;
using nlohmann::json;
using State = AccountDeviceConnectionState;

const json kUser = {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}};

std::string isoAfter(std::chrono::seconds offset) {
  const auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

// A transfer identity of the tests' own, as the engine would report it for `signer`.
struct EngineIdentity {
  std::string deviceID, requestKey;
  std::string encryption = "age1qyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqszqgpqyqs3290gq";
  std::string signing = std::string(32, 'a') + "0123456789abcdef0123456789abcdef";
  AccountDeviceTransferIdentity transfer() const {
    return *AccountDeviceTransferIdentity::make(encryption, signing, AccountDeviceTransferIdentity::fingerprint(encryption),
                                                AccountDeviceTransferIdentity::fingerprint(signing));
  }
  std::string pairingCode() const { return *AccountDevicePairingCode::expected(deviceID, transfer()); }
  std::string lines() const {
    const auto t = transfer();
    return "device_id=" + deviceID + "\nstate_dir=/x\nencryption_public_key=" + encryption +
           "\nsigning_public_key_hex=" + signing + "\nrequest_signing_public_key_hex=" + requestKey +
           "\nencryption_fingerprint=" + t.fingerprints.encryption + "\nsigning_fingerprint=" + t.fingerprints.signing +
           "\npairing_code=" + pairingCode() + "\n";
  }
};

struct DevicesStore {
  FakeAccountService service{script()};
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  StoreHarness h;
  std::shared_ptr<SoftwareDeviceProofSource> signer = std::make_shared<SoftwareDeviceProofSource>();
  std::shared_ptr<AccountSessionStore> sessions =
      std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
  AppStore* store = nullptr;

  static json script(json routes = json::array()) {
    return {{"users", {kUser}},
            {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}},
            {"routes", std::move(routes)}};
  }
  EngineIdentity identity() const { return {signer->deviceID(), signer->publicKey()}; }

  AppStore& make() {
    auto d = h.dependencies();
    d.localWorkspaceMode = false;
    d.accountSessionStore = sessions;
    d.accountRegistrationContinuationStore = std::make_shared<AccountRegistrationContinuationStore>(
        "c", "a", AccountRegistrationContinuationStore::Mode::inMemory);
    d.accountOriginAccessPolicy = AccountOriginAccessPolicy::production;
    d.accountProductionOrigin = service.origin();
    const auto factory = makeAccountClientFactory(AccountOriginAccessPolicy::production, nullptr, service.origin());
    d.accountAuthenticationClientFactory = factory;
    d.accountValidationClientFactory = factory;
    d.accountPasskeyClientFactory = factory;
    h.defaults->set(AccountDeviceIdentityStore::defaultKey, UserDefaults::Value(signer->deviceID()));
    d.accountDeviceIdentityStore = std::make_shared<AccountDeviceIdentityStore>(h.defaults);
    d.accountDeviceProofProvider = signer;
    d.hostName = [] { return std::string(" Ann's MacBook Pro \n"); };
    h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
    h.answer("transfer", identity().lines());
    EXPECT_TRUE(sessions->writeSession({"at-1", isoAfter(std::chrono::hours(1)), "rt-1",
                                        isoAfter(std::chrono::hours(24 * 30)), std::nullopt, service.origin()}));
    store = &h.make(std::move(d));
    return *store;
  }
  DevicesController& devices() { return store->accountDeviceServices(); }
  bool signInAndRegister() {
    store->startApplicationServicesIfNeeded();
    return h.runUntil([&] {
      const auto state = devices().accountDeviceConnectionState();
      return (state == State::ready || state == State::retryableFailure) && !devices().isAccountDevicesBusy();
    });
  }
  // Another Mac of the account, registered directly.
  AccountDevice registerPeer(const std::shared_ptr<SoftwareDeviceProofSource>& peer, const std::string& name) {
    const auto client =
        *AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), peer);
    const auto response = AccountDeviceEndpoints::registerDevice(
        client, {.deviceID = peer->deviceID(), .displayName = name, .platform = "macos",
                 .requestSigningPublicKey = peer->publicKey()},
        "at-1");
    EXPECT_TRUE(response) << (response ? "" : describe(response.error()));
    return response->device;
  }
  std::vector<std::string> deviceRequests() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      if (r["path"].get<std::string>().rfind("/v1/account/devices", 0) == 0)
        out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                      r["proof"].get<std::string>());
    return out;
  }
};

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
  ASSERT_TRUE(s.h.runUntil([&] { return !devices.isAccountDevicesBusy() && s.deviceRequests().size() >= 2; }));
  EXPECT_EQ(s.deviceRequests(), (std::vector<std::string>{"POST /v1/account/devices/register verified",
                                                          "GET /v1/account/devices verified"}));
  // What this Mac sent: its trimmed host name, its keys and fingerprints.
  json registration;
  for (const auto& r : s.service.requests())
    if (r["path"] == "/v1/account/devices/register") registration = json::parse(r["body"].get<std::string>());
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
  devices.refreshAccountDevices();
  devices.refreshAccountDevices();  // collapses into the one running
  ASSERT_TRUE(s.h.runUntil([&] { return !devices.isAccountDevicesBusy() && devices.accountDevices().size() == 2; }));
  EXPECT_EQ(devices.accountDevices()[1].displayName, "Studio");
  EXPECT_FALSE(devices.accountDevices()[1].current);
  EXPECT_FALSE(devices.hasAccountDeviceListRefreshPending());
  (void)store;
}

TEST(StoreDevices, RenameAndUnlink) {
  DevicesStore s;
  s.make();
  ASSERT_TRUE(s.signInAndRegister());
  auto& devices = s.devices();
  const AccountDevice other = s.registerPeer(std::make_shared<SoftwareDeviceProofSource>(), "Studio");
  devices.refreshAccountDevices();
  ASSERT_TRUE(s.h.runUntil([&] { return !devices.isAccountDevicesBusy() && devices.accountDevices().size() == 2; }));

  const std::size_t before = s.service.requests().size();
  const std::pair<std::string, std::optional<std::string>> refused[] = {
      {"   ", DevicesController::invalidNameMessage},
      {"a\tb", DevicesController::invalidNameMessage},
      {"a\u200bb", DevicesController::invalidNameMessage},
      {std::string(161, 'x'), DevicesController::invalidNameMessage},
      {" Studio ", std::nullopt},  // unchanged once trimmed
  };
  for (const auto& [name, message] : refused) {
    devices.renameAccountDevice(other, name);
    EXPECT_EQ(devices.accountDevicesActionError(), message) << name;
  }
  EXPECT_EQ(s.service.requests().size(), before);
  EXPECT_TRUE(DevicesController::normalizedAccountDeviceDisplayName(std::string(160, 'x')));

  devices.renameAccountDevice(other, "  Render box ");
  devices.renameAccountDevice(other, "Ignored while the first runs");
  devices.unlinkAccountDevice(other);  // also ignored while the rename runs
  EXPECT_EQ(devices.accountDeviceRenameTargetIDs(), std::set<std::string>{other.id});
  ASSERT_TRUE(s.h.runUntil([&] { return devices.accountDeviceRenameTargetIDs().empty() && !devices.isAccountDevicesBusy(); }));
  const auto renamed = std::find_if(devices.accountDevices().begin(), devices.accountDevices().end(),
                                    [&](const AccountDevice& d) { return d.id == other.id; });
  ASSERT_NE(renamed, devices.accountDevices().end());
  EXPECT_EQ(renamed->displayName, "Render box");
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

TEST(StoreDevices, AServiceThatEchoesOtherKeysIsNotTrusted) {
  DevicesStore s;
  // The service answers the registration with another device's transfer keys under this Mac's id.
  const auto identity = s.identity();
  const std::string otherKey = "age1otherrecipient";
  json device = {{"id", identity.deviceID},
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
      {{{"path", "/v1/account/devices/register"}, {"status", 200}, {"body", json({{"device", device}}).dump()}}}));
  s.make();
  ASSERT_TRUE(s.signInAndRegister());
  auto& devices = s.devices();
  EXPECT_EQ(devices.accountDeviceConnectionState(), State::retryableFailure);
  EXPECT_EQ(devices.accountDevicesServiceError(), DevicesController::identityMismatchMessage);
  EXPECT_TRUE(devices.accountDevices().empty());
  // Nothing but the one registration went out.
  EXPECT_EQ(s.deviceRequests(), std::vector<std::string>{"POST /v1/account/devices/register verified"});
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
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return devices.accountDeviceConnectionState() == State::ready; },
                                    std::chrono::milliseconds(500), 20));
  EXPECT_FALSE(devices.accountDevicesServiceError());
}

}  // namespace
}  // namespace velmora::mac
