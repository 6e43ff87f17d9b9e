// A password sign-in that finds a new request-signing key pending in the real engine: the store
// registers this Mac with it, or, where the fake account service refuses a re-key by registration,
// rotates to it with the password, and the engine makes it this Mac's key only after the service
// took it. A refused rotation keeps the sign-in from storing its session and the key pending.

#include <gtest/gtest.h>

#include <filesystem>

#include "account_devices/account_device_endpoints.hpp"
#include "engine_client/engine_device_proof_provider.hpp"
#include "support/account_devices_fixture.hpp"
#include "transfer/identity_store.hpp"
#include "transfer/init_device.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::DevicesStore;
using testing::kDevicesUser;
using nlohmann::json;

const std::string kDeviceID = "5e2a7c1d-3b4f-4d6e-9a8b-7c6d5e4f3a2b";
// It is built from kDeviceID because the recorded requests and the scripted 403 route are matched
// on the exact path; kDeviceID has to stay defined above it, since both strings are initialized in
// order of definition.
const std::string kRotationPath = "/v1/account/devices/" + kDeviceID + "/request-signing-key-rotation";

// Stands in for an engine that reports a pending rotation without the key the service knows.
class RotationWithoutPreviousKey final : public AccountDeviceRequestKeyRotationProviding {
 public:
  DeviceProofResult<AccountDeviceRequestKeyRotationState> beginRequestSigningKeyRotation(std::stop_token) override {
    return AccountDeviceRequestKeyRotationState{kDeviceID, true, std::nullopt, std::string(64, 'b')};
  }
  DeviceProofResult<AccountDeviceRequestKeyRotationState> finishRequestSigningKeyRotation(std::string_view,
                                                                                          std::string_view,
                                                                                          std::stop_token) override {
    // The count shows a call that should not happen, and the error keeps such a call from passing
    // as a finished rotation.
    ++finishes;
    return std::unexpected(AccountClientError(AccountClientError::Kind::deviceProofUnavailable));
  }
  int finishes = 0;
};

// A home whose engine identity has the legacy form (one key for signing and requests), registered
// with the service under that key before this sign-in; the store's "transfer" runs reach the real
// engine, everything else the fake one.
struct PendingRotation {
  // The members are initialized in this order: the state path and HOME come from the home inside
  // s, and the engine provider needs both the state path and the runner.
  DevicesStore s;
  fs::path state = s.h.home.path() / "device-state";
  testing::ScopedEnv home{"HOME", s.h.home.path().string()};
  std::shared_ptr<EngineCommandRunner> runner = std::make_shared<EngineCommandRunner>();
  std::shared_ptr<EngineAccountDeviceRequestProofProvider> engine =
      std::make_shared<EngineAccountDeviceRequestProofProvider>(testing::engineBinary(), state.string(), runner);
  // The request-signing public key the engine reports once the constructor has prepared the
  // identity. With legacy false it is simply the identity's own request key, with nothing to
  // replace it.
  std::string legacyKey;

  explicit PendingRotation(bool legacy = true) {
    EXPECT_TRUE(transfer::init_device(state, kDeviceID, false));
    if (legacy) {
      // The identity is loaded and saved under one lock, as both unlocked calls take it. The lock
      // ends with this block, before report() starts the engine as another process on the same
      // directory.
      const auto lock = transfer::acquire_transfer_state_lock(state, transfer::kDeviceIdentityLock);
      auto identity = **transfer::load_device_identity_if_present_unlocked(state, *lock);
      // Copying the signing pair over the request pair gives the legacy form, which the engine
      // answers with a pending rotation. Both halves must be copied, or the secret and public
      // request keys would no longer belong together.
      identity.request_signing_secret_key_hex = identity.signing_secret_key_hex;
      identity.request_signing_public_key_hex = identity.signing_public_key_hex;
      EXPECT_TRUE(transfer::save_device_identity_unlocked(state, *lock, identity));
    }
    legacyKey = report()->requestSigningPublicKey();
    s.stateDirectory = state.string();
    // The lambda captures this, so a PendingRotation must stay where it was built for as long as
    // the store may be made from it.
    s.customize = [this](AppStoreDependencies& d) {
      // The store has to use the same device ID as the engine's state; otherwise the rotation path
      // and the lookup in serviceKey() would concern another device.
      s.h.defaults->set(AccountDeviceIdentityStore::defaultKey, UserDefaults::Value(kDeviceID));
      d.accountDeviceProofProvider = engine;
      const fs::path wrapper = s.h.home.path() / "engine-with-real-transfer";
      // The script picks the engine by its first argument: "transfer init-device ..." goes to the
      // real binary, and another command goes to the fake one in the home. Since exec replaces the
      // shell, the caller gets the chosen engine's own output and exit status.
      testing::writeFile(wrapper, "#!/bin/sh\nif [ \"$1\" = transfer ]; then exec '" + testing::engineBinary() +
                                      "' \"$@\"; fi\nexec '" + (s.h.home.path() / "engine").string() + "' \"$@\"\n");
      fs::permissions(wrapper, fs::perms::owner_all);
      d.environment["VELMORA_CLI_PATH"] = wrapper.string();
    };
  }

  // Runs the engine's init-device again on the existing state and parses its printed identity. It
  // gives nullopt when the run fails to produce a result or the output does not parse.
  std::optional<AccountDeviceLocalPublicIdentity> report() const {
    EngineCommandRunRequest init;
    init.executableURL = testing::engineBinary();
    init.arguments = {"transfer", "init-device", "--state-dir", state.string(), "--device-id", kDeviceID};
    const auto ran = runner->run(init);
    return ran ? DevicesController::localPublicIdentity(ran->stdout) : std::nullopt;
  }
  // The service learns this Mac under its key of now.
  void registerNow() {
    // The client is given the engine's proof provider, so this registration is made with the Mac's
    // present key. It has to come before make(), whose script may refuse a re-key or answer the
    // register route with 403.
    const auto client = *AccountClient::make(s.service.origin(), nullptr, engine);
    const auto identity = report();
    ASSERT_TRUE(identity);
    const auto registered = AccountDeviceEndpoints::registerDevice(
        client, DevicesController::registrationRequest(*identity, std::nullopt, "Ann's Mac", std::nullopt), "at-1");
    ASSERT_TRUE(registered) << describe(registered.error());
  }
  AppStore& make(json script = json::object()) {
    json full = DevicesStore::script();
    // The update replaces whole top-level entries: a script with "users" puts its own list in
    // place of the default one, while entries it does not name stay.
    full.update(script);
    s.service.setScript(full);
    auto& store = s.make();
    // Without a stored session the store starts signed out, and a session read after the sign-in
    // can only be one that the sign-in stored.
    EXPECT_TRUE(s.sessions->deleteSession());
    return store;
  }
  // The sign-in with the account's password; its outcome once it ended.
  const AccountAuthState& signIn() {
    auto& account = s.store->accountSession();
    account.loginAccount(s.service.origin(), kDevicesUser["email"], kDevicesUser["password"]);
    EXPECT_TRUE(s.h.runUntil([&] { return !account.isAccountAuthBusy(); }, 30));
    return s.store->accountAuthState();
  }
  // Keeps the order in which the service lists its requests, which the tests rely on when they
  // index the result.
  std::vector<json> requestsTo(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : s.service.requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // Asks the service itself instead of trusting the store's view. A failed listing, an unlisted
  // device and a device without a key all give an empty string, so a comparison with a real key
  // fails.
  std::string serviceKey() const {
    const auto client = *AccountClient::make(s.service.origin(), nullptr, engine);
    const auto listed = AccountDeviceEndpoints::listDevices(client, "at-1");
    if (!listed) return "";
    for (const auto& device : listed->devices)
      if (device.id == kDeviceID) return device.requestSigningPublicKey.value_or("");
    return "";
  }
  // Reads the state through the same call that begins a rotation; the result is dereferenced, so
  // the engine must be able to answer.
  AccountDeviceRequestKeyRotationState engineState() const { return *engine->beginRequestSigningKeyRotation({}); }
};

TEST(StoreDeviceRequestKey, APendingKeyIsRegisteredOrRotatedWithThePasswordBeforeTheSessionIsStored) {
  for (const bool refuseRekey : {false, true}) {
    SCOPED_TRACE(refuseRekey ? "the service refuses a re-key by registration" : "the service takes the new key");
    PendingRotation p;
    p.registerNow();
    p.make({{"refuse_registration_rekey", refuseRekey}});
    EXPECT_TRUE(p.signIn().isAuthenticated()) << p.s.store->accountAuthState().message().value_or("");
    // The device services go on working after the sign-in has ended. Their registration is the
    // third one counted below, so the counts are read only once they are idle.
    ASSERT_TRUE(p.s.h.runUntil([&] { return !p.s.devices().isAccountDevicesBusy(); }, 30));

    const auto state = p.engineState();
    EXPECT_FALSE(state.rotationRequired);
    // The key must differ from the legacy one as well as match the service's, or a sign-in that
    // changed nothing on either side would pass.
    EXPECT_NE(state.currentRequestSigningPublicKey, p.legacyKey);
    EXPECT_EQ(p.serviceKey(), state.currentRequestSigningPublicKey);
    const auto registrations = p.requestsTo("/v1/account/devices/register");
    // The direct one, the upgrade's and the device services' own.
    ASSERT_EQ(registrations.size(), 3u);
    // Index 0 is registerNow() with the legacy key and index 1 is the upgrade. It names the new
    // key in both passes: where the re-key is refused, this is the attempt that fails before the
    // rotation is tried.
    EXPECT_EQ(json::parse(registrations[1]["body"].get<std::string>())["request_signing_public_key"],
              state.currentRequestSigningPublicKey);
    const auto rotations = p.requestsTo(kRotationPath);
    if (!refuseRekey) {
      EXPECT_TRUE(rotations.empty());
    } else {
      ASSERT_EQ(rotations.size(), 1u);
      // Signed with the key the service knows; both keys and the password in the body.
      EXPECT_EQ(rotations[0]["proof"], "verified");
      const auto body = json::parse(rotations[0]["body"].get<std::string>());
      EXPECT_EQ(body["current_password"], kDevicesUser["password"]);
      EXPECT_EQ(body["previous_request_signing_public_key"], p.legacyKey);
      EXPECT_EQ(body["new_request_signing_public_key"], state.currentRequestSigningPublicKey);
    }
    EXPECT_EQ(p.s.devices().accountDeviceConnectionState(), AccountDeviceConnectionState::ready)
        << p.s.devices().accountDevicesServiceError().value_or("");
  }
}

TEST(StoreDeviceRequestKey, NothingPendingMakesNoCallBeforeTheSessionIsStored) {
  // The identity keeps the separate request key that init_device gave it, so no rotation is
  // pending. registerNow() is left out, which makes the expected count one.
  PendingRotation p(false);
  p.make();
  EXPECT_TRUE(p.signIn().isAuthenticated()) << p.s.store->accountAuthState().message().value_or("");
  ASSERT_TRUE(p.s.h.runUntil([&] { return !p.s.devices().isAccountDevicesBusy(); }, 30));
  // Only the device services' registration, under the key the identity always had.
  EXPECT_EQ(p.requestsTo("/v1/account/devices/register").size(), 1u);
  EXPECT_TRUE(p.requestsTo(kRotationPath).empty());
  EXPECT_EQ(p.serviceKey(), p.legacyKey);
}

TEST(StoreDeviceRequestKey, AFailedUpgradeEndsTheSignInWithoutASessionAndKeepsTheKeyPending) {
  const std::string failed = DevicesController::requestKeyUpgradeFailedMessage;
  {
    SCOPED_TRACE("the rotation refused");
    PendingRotation p;
    p.registerNow();
    // Two refusals are needed: the first turns the upgrade from registration to rotation, and the
    // scripted 403 then fails the rotation itself.
    p.make({{"refuse_registration_rekey", true},
            {"routes", {{{"method", "POST"}, {"path", kRotationPath}, {"status", 403}, {"body", "{}"}}}}});
    const auto& state = p.signIn();
    EXPECT_TRUE(state.is<AccountAuthState::Unauthenticated>());
    EXPECT_EQ(state.message(), failed);
    // The outer dereference takes the read's result and the test is on the optional inside, so a
    // failed read is not mistaken for an absent session.
    EXPECT_FALSE(*p.s.sessions->readSession());
    EXPECT_TRUE(p.engineState().rotationRequired);
  }
  {
    SCOPED_TRACE("the rotation answered with another Mac's transfer keys");
    PendingRotation p;
    p.registerNow();
    const auto peer = std::make_shared<testing::SoftwareDeviceProofSource>();
    const testing::EngineIdentity other{peer->deviceID(), peer->publicKey()};
    const auto keys = other.transfer();
    // This client proves itself with the peer's key, not the engine's, because it registers the
    // peer as a second device whose transfer keys the service can then hand out.
    const auto client = *AccountClient::make(p.s.service.origin(), nullptr, peer);
    ASSERT_TRUE(AccountDeviceEndpoints::registerDevice(
        client,
        {.deviceID = peer->deviceID(), .displayName = "Studio", .platform = "macos",
         .requestSigningPublicKey = peer->publicKey(), .transferEncryptionPublicKey = keys.encryptionPublicKey,
         .transferSigningPublicKey = keys.signingPublicKey,
         .transferEncryptionFingerprint = keys.fingerprints.encryption,
         .transferSigningFingerprint = keys.fingerprints.signing},
        "at-1"));
    p.make({{"refuse_registration_rekey", true}, {"hostile_transfer_keys", {{kDeviceID, peer->deviceID()}}}});
    EXPECT_EQ(p.signIn().message(), failed);
    // One rotation request arrived, so the sign-in failed on the answer and not for want of an
    // attempt. The key therefore stays pending even though the service was reached.
    EXPECT_EQ(p.requestsTo(kRotationPath).size(), 1u);
    EXPECT_FALSE(*p.s.sessions->readSession());
    EXPECT_TRUE(p.engineState().rotationRequired);
  }
  {
    SCOPED_TRACE("a registration refused otherwise than as unauthorized");
    PendingRotation p;
    p.registerNow();
    // Here the registration fails with 403 and no re-key refusal is scripted. The upgrade must
    // stop there: only an unauthorized answer leads on to the rotation with the password.
    p.make({{"routes", {{{"method", "POST"}, {"path", "/v1/account/devices/register"}, {"status", 403}, {"body", "{}"}}}}});
    EXPECT_EQ(p.signIn().message(), failed);
    EXPECT_TRUE(p.requestsTo(kRotationPath).empty());
    EXPECT_FALSE(*p.s.sessions->readSession());
    EXPECT_TRUE(p.engineState().rotationRequired);
  }
  {
    SCOPED_TRACE("no key the service knows");
    PendingRotation p(false);
    const auto rotation = std::make_shared<RotationWithoutPreviousKey>();
    // The constructor's customize is copied into the capture before the assignment replaces it,
    // and is called first. Without it the device ID, proof provider and wrapper would be lost.
    p.s.customize = [&, previous = p.s.customize](AppStoreDependencies& d) {
      previous(d);
      d.accountDeviceRequestKeyRotationProvider = rotation;
    };
    p.make();
    EXPECT_EQ(p.signIn().message(), DevicesController::rotationStateInvalidMessage);
    EXPECT_FALSE(*p.s.sessions->readSession());
    // The invalid state is caught before anything is sent: no registration goes out and the
    // provider is never asked to finish.
    EXPECT_TRUE(p.requestsTo("/v1/account/devices/register").empty());
    EXPECT_EQ(rotation->finishes, 0);
  }
}

// A sign-in held for its e-mailed code completes the pending key when the code is approved; it has
// no password, so a re-key the service refuses ends it asking for the password.
TEST(StoreDeviceRequestKey, AHeldSignInApprovedWithItsCodeCompletesThePendingKeyOrAsksForThePassword) {
  for (const bool refuseRekey : {false, true}) {
    SCOPED_TRACE(refuseRekey ? "the service refuses a re-key by registration" : "the service takes the new key");
    PendingRotation p;
    p.registerNow();
    json user = kDevicesUser;
    // The flag is set on a copy of the shared user, and the script's "users" entry then replaces
    // the default list with it, so the password alone leaves the sign-in pending.
    user["step_up"] = true;
    p.make({{"users", {user}}, {"refuse_registration_rekey", refuseRekey}});
    ASSERT_TRUE(p.signIn().is<AccountAuthState::PendingLogin>()) << p.s.store->accountAuthState().message().value_or("");
    auto& account = p.s.store->accountSession();
    account.decidePendingLoginByEmail("123456", true);
    // The approval completes later, so the wait is for the state to leave PendingLogin, whichever
    // way it ends; the two outcomes are told apart below.
    ASSERT_TRUE(p.s.h.runUntil([&] { return !p.s.store->accountAuthState().is<AccountAuthState::PendingLogin>(); }, 30));
    const auto& state = p.s.store->accountAuthState();
    if (!refuseRekey) {
      EXPECT_TRUE(state.isAuthenticated()) << state.message().value_or("");
      EXPECT_FALSE(p.engineState().rotationRequired);
      EXPECT_EQ(p.serviceKey(), p.engineState().currentRequestSigningPublicKey);
    } else {
      // The same message as after a failed password upgrade, with the key still pending, so a
      // later sign-in with the password can still complete it.
      EXPECT_EQ(state.message(), DevicesController::requestKeyUpgradeFailedMessage);
      EXPECT_FALSE(*p.s.sessions->readSession());
      EXPECT_TRUE(p.engineState().rotationRequired);
    }
  }
}

}  // namespace
}  // namespace velmora::mac
