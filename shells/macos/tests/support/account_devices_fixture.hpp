#pragma once
// A signed-in store over the fake account service and the fake engine, whose device services
// register this Mac with a device-proof source of the tests' own; and other Macs of the account,
// registered and publishing straight through the device calls. For the store's and the page's tests.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_devices/account_device_endpoints.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "shell/build_mode.hpp"
#include "store/devices/devices_controller.hpp"
#include "support/account_service.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac::testing {

using nlohmann::json;

inline const json kDevicesUser = {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}};

inline std::string isoAfter(std::chrono::seconds offset) {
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
  // One service of its own, or one shared with another home's store.
  explicit DevicesStore(std::shared_ptr<FakeAccountService> shared = nullptr)
      : ownService(shared ? std::move(shared) : std::make_shared<FakeAccountService>(script())), service(*ownService) {}
  std::shared_ptr<FakeAccountService> ownService;
  FakeAccountService& service;
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  StoreHarness h;
  std::shared_ptr<SoftwareDeviceProofSource> signer = std::make_shared<SoftwareDeviceProofSource>();
  std::shared_ptr<AccountSessionStore> sessions =
      std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
  AppStore* store = nullptr;

  static json script(json routes = json::array()) {
    return {{"users", {kDevicesUser}},
            {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}},
            {"routes", std::move(routes)}};
  }
  EngineIdentity identity() const { return {signer->deviceID(), signer->publicKey()}; }

  // The saved session the store starts with (the service knows "at-1").
  std::string savedAccessToken = "at-1";
  std::optional<std::string> savedRefreshToken = "rt-1";
  std::optional<std::string> stateDirectory;
  // Engine answers by call of "transfer" (0: every call); by default the identity report.
  std::map<int, std::string> transferAnswers;
  std::string hostName = " Ann's MacBook Pro \n";
  // The projects the engine discovers (entry reports), when this home polls.
  std::vector<std::string> discoveredProjects;
  // Last changes to the store's dependencies before it is made.
  std::function<void(AppStoreDependencies&)> customize;

  AppStore& make() {
    store = &h.make(dependencies());
    return *store;
  }
  // What make() makes the store with: for a store on another actor, made there.
  AppStoreDependencies dependencies() {
    auto d = h.dependencies();
    if (stateDirectory) d.accountDeviceStateDirectory = stateDirectory;
    d.localWorkspaceMode = false;
    // The service stamps snapshots with the real time: this home's clock runs at least as fast, so
    // a receipt is never ahead of it however long the engine's runs take.
    d.wallClock = [this] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
             std::chrono::duration<double>(h.actor.now()).count();
    };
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
    d.hostName = [name = hostName] { return name; };
    h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
    if (!discoveredProjects.empty()) {
      h.answer("discover-ides", testing::discoverySnapshotJSON(discoveredProjects));
      h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
    }
    // The engine reads this home's scripts even beside another home's store in the same process.
    const auto engine = h.home.path() / "engine";
    writeFile(engine, "#!/bin/sh\nFAKE_ENGINE_SCRIPT_DIR='" + h.scripts.string() + "' exec '" + fakeEngine() +
                          "' \"$@\"\n");
    std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
    d.environment["VELMORA_CLI_PATH"] = engine.string();
    if (transferAnswers.empty()) transferAnswers[0] = identity().lines();
    for (const auto& [call, answer] : transferAnswers) h.answer("transfer", answer, call);
    if (customize) customize(d);
    EXPECT_TRUE(sessions->writeSession({savedAccessToken, isoAfter(std::chrono::hours(1)), savedRefreshToken,
                                        savedRefreshToken ? std::optional(isoAfter(std::chrono::hours(24 * 30)))
                                                          : std::nullopt,
                                        std::nullopt, service.origin()}));
    return d;
  }
  DevicesController& devices() { return store->accountDeviceServices(); }
  // Polls `root` until the discovered projects are this home's.
  bool startPolling(const std::string& root) {
    store->startProcessPolling(root, "Server");
    return h.runUntilAdvancing([&] { return store->ideDiscoveryEntries().size() == discoveredProjects.size(); },
                               std::chrono::seconds(1));
  }
  // The session snapshots this home sent, as the service received them.
  std::vector<json> publishedSessions() const {
    std::vector<json> out;
    for (const auto& r : service.requests())
      if (r["path"] == "/v1/account/devices/session" && r["proof"] == "verified")
        out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  bool signInAndRegister() {
    store->startApplicationServicesIfNeeded();
    return h.runUntil([&] {
      const auto state = devices().accountDeviceConnectionState();
      return (state == AccountDeviceConnectionState::ready || state == AccountDeviceConnectionState::retryableFailure) && !devices().isAccountDevicesBusy();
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
  // That Mac publishes a session snapshot with these instances (and device-level actions).
  void publishPeer(const std::shared_ptr<SoftwareDeviceProofSource>& peer, const std::string& name,
                   std::vector<AccountDeviceIDEInstance> instances, std::vector<std::string> allowedActionIDs = {}) {
    const auto client =
        *AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), peer);
    const auto published = AccountDeviceEndpoints::publishDeviceSession(
        client, {.deviceID = peer->deviceID(), .active = true, .displayName = name, .ideInstances = std::move(instances),
                 .allowedActionIDs = std::move(allowedActionIDs), .status = AccountDeviceStatus{"running"},
                 .capturedAt = isoAfter(std::chrono::seconds(0))},
        "at-1");
    EXPECT_TRUE(published) << (published ? "" : describe(published.error()));
  }
  // The device calls, but for the action poll, which runs on its own cadence.
  std::vector<std::string> deviceRequests() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      if (r["path"].get<std::string>().rfind("/v1/account/devices", 0) == 0 &&
          r["path"].get<std::string>().rfind("/v1/account/devices/actions/next", 0) != 0)
        out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                      r["proof"].get<std::string>());
    return out;
  }
};

}  // namespace velmora::mac::testing
