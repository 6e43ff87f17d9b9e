// The clone controller on the manual actor's clock with the real account client against the fake
// service: peer trust by pairing code (a wrong code and a swapping service blocked, nothing
// stored), the operation registry's private folders and cancel marker, and the chunked upload and
// download through the resilient wrapper (a rejected token renewed once, a gateway burst waited
// out, a corrupted chunk refused).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "account_devices/account_clone_endpoints.hpp"
#include "account_devices/account_device_endpoints.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "store/device_clone/device_clone_controller.hpp"
#include "support/account_service.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;
using testing::FakeAccountService;
using testing::SoftwareDeviceProofSource;
using Kind = AccountClientError::Kind;
namespace E = AccountCloneEndpoints;

// Runs the clone controller of two Macs against one fake account service, from peer trust through
// upload and download to cancelling and session renewal. Mac holds a device's signer, keys and
// client, TwoMacs registers a pair of them, and CloneMac supplies the controller's neighbours and
// records what it asks of them. Device keys reach a controller through the service's device list,
// so a scripted key swap shows once that list is fetched again. Controller work runs as tasks on
// each CloneMac's own actor, so a test must turn that actor, and advance its clock for waits,
// before it checks a result.
const JSON kUser = {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "pw"}};
// One session serves both Macs, so calls made with "at-1" are told apart by the device id they
// carry, not by the token.
const JSON kSessions = {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}};

// The standard output of a command whose arguments hold no quote.
std::string runProcess(const std::vector<std::string>& arguments) {
  std::string command;
  for (const auto& a : arguments) command += "'" + a + "' ";
  std::string out;
  // If the pipe cannot be opened the result stays empty, which the caller then meets as text that
  // does not parse as an identity.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Comes in two kinds: keys made from one repeated letter, or keys made by the engine in a state
// directory. Whether stateDirectory is set tells CloneMac which kind it has, and so whether to
// give the controller an engine.
struct Mac {
  std::shared_ptr<SoftwareDeviceProofSource> signer = std::make_shared<SoftwareDeviceProofSource>();
  std::string encryption, signing;
  std::shared_ptr<AccountClient> client;
  std::optional<std::filesystem::path> stateDirectory;
  // The letter is repeated to fill both keys: 'a' gives "age1" plus 58 times a, and 64 times a for
  // the signing key. Two Macs need different letters for their fingerprints to differ, and the
  // letter must be a hex digit because the signing key is hexadecimal.
  Mac(const FakeAccountService& service, char key)
      : encryption("age1" + std::string(58, key)), signing(std::string(64, key)),
        client(std::make_shared<AccountClient>(
            *AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), signer))) {}
  // A Mac whose transfer identity the real engine made in `state`.
  Mac(const FakeAccountService& service, const std::filesystem::path& state)
      : client(std::make_shared<AccountClient>(
            *AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), signer))),
        stateDirectory(state) {
    // The engine is given the signer's device id, because the pairing code compared below is
    // computed from that id together with the keys.
    const auto lines = runProcess({testing::engineBinary(), "transfer", "init-device", "--state-dir", state.string(),
                                            "--device-id", signer->deviceID()});
    const auto parsed = AccountCloneTransferIdentity::parse(lines);
    EXPECT_TRUE(parsed) << lines;
    if (parsed) {
      // Both keys must be stored before pairingCode() is called, since it builds the identity from
      // these two members.
      encryption = parsed->encryptionPublicKey;
      signing = parsed->signingPublicKeyHex;
      EXPECT_EQ(parsed->pairingCode, pairingCode());  // the engine's code is the app's
    }
  }
  const std::string& id() const { return signer->deviceID(); }
  // Built anew from the two keys on each call, fingerprints included, so it follows the members.
  // The result is dereferenced unchecked: the keys must be well formed by then.
  AccountDeviceTransferIdentity identity() const {
    return *AccountDeviceTransferIdentity::make(encryption, signing, AccountDeviceTransferIdentity::fingerprint(encryption),
                                                AccountDeviceTransferIdentity::fingerprint(signing));
  }
  // Computed from the device id and the transfer identity. Other keys under the same id therefore
  // give another code, which is what the key-swap tests rely on.
  std::string pairingCode() const { return *AccountDevicePairingCode::expected(id(), identity()); }
};

// One Mac's clone controller, its neighbours of the test's own: the account's devices as the
// service lists them, the signed-in client, and a pairing dialog that types what the test says.
struct CloneMac final : DeviceCloneController::Neighbours {
  FakeAccountService& service;
  Mac& mac;
  // The order of these members matters, as they are initialised in the order of declaration:
  // defaults needs dir, the published values need changes, and context takes nearly everything
  // above it.
  testing::TempDir dir;
  ManualMainActor actor;
  UserDefaults defaults{dir.path() / "prefs.json"};
  ChangePublisher changes;
  Published<std::string> status{changes, ""};
  Published<std::string> output{changes, ""};
  Published<std::optional<ServerActionSafetyAlert>> alert{changes, std::nullopt};
  // The real engine for a Mac with an engine-made identity, none otherwise.
  StoreEngineLocation location = mac.stateDirectory
                                     ? StoreEngineLocation{{{"VELMORA_CLI_PATH", testing::engineBinary()}}, AppBundle::main(), "/"}
                                     : StoreEngineLocation{};
  std::shared_ptr<EngineCommandRunner> runner = mac.stateDirectory ? std::make_shared<EngineCommandRunner>() : nullptr;
  // The clock function returns a constant 0, so whatever reads time through it sees no time pass.
  // Waits depend on the actor's virtual clock instead.
  StoreContext context{actor, defaults, changes, [] { return 0.0; }, location, runner, status, output, alert};
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::unique_ptr<DeviceCloneController> controller;
  std::vector<AccountDevice> devices;
  std::optional<std::string> typed;
  std::vector<AccountClonePeerTrustPrompt> prompts;
  std::vector<std::string> failures;
  int validationResumes = 0;
  std::vector<std::optional<std::string>> rejectedTokens;

  CloneMac(FakeAccountService& s, Mac& m) : service(s), mac(m) {
    // The owner is set before the controller is built on the context. The "private" folder under
    // dir becomes the root for the operations' work folders, and the tests look there for them.
    context.setOwner(owner);
    controller = std::make_unique<DeviceCloneController>(context, *this, dir.path() / "private");
  }
  ~CloneMac() {
    // Tasks refer to this object through the controller's neighbours, so they are cancelled and
    // then run to their end, for at most 10 s, while the members still exist. The owner is let go
    // last.
    controller->cancelAllTasks();
    actor.runUntil([&] { return controller->unfinishedTasks().empty(); }, 10s);
    owner.reset();
  }
  // Fetches the list straight from the service, past the controller. After a scripted key swap the
  // controller keeps seeing the old keys in this list until the list is replaced here or by a
  // merge.
  void refreshDevices() { devices = AccountDeviceEndpoints::listDevices(*mac.client, "at-1")->devices; }
  // The id must be in the list, as the search result is dereferenced directly. The reference
  // points into devices, so a refresh invalidates it; tests that refresh later take a copy.
  const AccountDevice& device(const std::string& id) {
    return *std::find_if(devices.begin(), devices.end(), [&](const AccountDevice& d) { return d.id == id; });
  }

  std::uint64_t generation = 1;
  std::map<std::string, AccountCloneLocalIDEContext> ides;
  std::optional<std::string> currentAccountDeviceID() const override { return mac.id(); }
  bool isAccountAuthenticated() const override { return true; }
  std::uint64_t accountDeviceServiceGeneration() const override { return generation; }
  bool mergeAccountDeviceList(const std::vector<AccountDevice>& list, std::uint64_t g) override {
    // An answer from an earlier service generation is turned away and the list stays as it was.
    if (g != generation) return false;
    devices = list;
    return true;
  }
  std::optional<AccountCloneLocalIDEContext> localIDEContext(const std::string& id) const override {
    const auto found = ides.find(id);
    return found == ides.end() ? std::nullopt : std::optional(found->second);
  }
  Async<AccountCloneResult<AccountCloneTransferIdentity>> accountCloneTransferIdentity(TaskHandle, std::string id) override {
    // Answers from the Mac's own keys without running an engine, so controllers of letter-made
    // Macs can ask for their identity too.
    const auto t = mac.identity();
    co_return AccountCloneTransferIdentity{id, t.encryptionPublicKey, t.signingPublicKey, mac.signer->publicKey(),
                                           t.fingerprints.encryption, t.fingerprints.signing, mac.pairingCode()};
  }
  std::filesystem::path accountDeviceStateDirectory() const override {
    return mac.stateDirectory.value_or(dir.path() / "state");
  }
  std::vector<std::string> admitted;
  Async<bool> integrateClonedProject(TaskHandle, std::string root) override {
    // Records the root before answering, so a test can see both that a project was handed over and
    // which folder it was. The answer itself comes from admits.
    admitted.push_back(root);
    co_return admits;
  }
  bool admits = true;
  std::vector<std::pair<std::string, std::string>> backgroundDiscoveries;
  void startClonedProjectDiscovery(const std::string& requestID, const std::string& root) override {
    backgroundDiscoveries.emplace_back(requestID, root);
  }
  std::filesystem::path accountCloneDestinationRoot() const override { return dir.path() / "Velmora Clones"; }
  const std::vector<AccountDevice>& accountDevices() const override { return devices; }
  // The token first handed out, and whether a refresh after a refused one is refused too.
  std::string firstToken = "at-1";
  bool refreshRefused = false;
  Async<AccountAuthResult<AccountCloneCall>> accountCloneCall(TaskHandle, double,
                                                               std::optional<std::string> rejected) override {
    // One entry per call. An empty one means the caller had no refused token to report, so the
    // list shows when a renewal was asked for.
    rejectedTokens.push_back(rejected);
    if (rejected && refreshRefused)
      co_return std::unexpected(AccountAuthError(AccountCallError(AccountClientError(AccountClientError::Kind::unauthorized))));
    // After a refusal the answer is "at-1" again, even if "at-1" was the token refused. That is
    // enough when the service refuses a call a limited number of times.
    co_return AccountCloneCall{mac.client, rejected ? "at-1" : firstToken};
  }
  std::shared_ptr<AccountSessionStore> sessions =
      std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
  std::shared_ptr<AccountSessionStore> accountSessionStore() const override { return sessions; }
  AccountAuthResult<std::shared_ptr<AccountClient>> accountCloneProofClient() const override { return mac.client; }
  int sessionRequests = 0;
  std::function<AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>>(std::stop_token)>
  accountDeviceSessionRequestProvider() const override {
    return [this](std::stop_token) -> AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>> {
      // The interface makes this method const, hence the cast to count. The count tells a test
      // whether the controller signed in by device identity or got by with a saved session.
      ++const_cast<CloneMac*>(this)->sessionRequests;
      const auto j = JSON::parse(mac.signer->deviceSessionRequestJSON());
      return AccountAuthDeviceSessionRequest{j["device_id"], j["issued_at"], j["nonce"], j["signature"]};
    };
  }
  void saveSession(const std::string& token) {
    // The session is stamped with the client's own server address, so it counts as belonging to
    // this service. The last case of the renewal test saves one with another address and expects
    // it to be passed over.
    EXPECT_TRUE(sessions->writeSession({token, testing::isoAfter(std::chrono::hours(1)), "rt-x",
                                        testing::isoAfter(std::chrono::hours(24)), std::nullopt,
                                        mac.client->normalizedServerURL()}));
  }
  std::optional<std::string> askForPeerPairingCode(const AccountClonePeerTrustPrompt& prompt) override {
    // The prompt is recorded before the answer, so a test can check that a dialog was shown, and
    // with which title, even if it was cancelled. An empty typed value is the Cancel button.
    prompts.push_back(prompt);
    return typed;
  }
  void presentAccountCloneTrustFailure(const std::string& message) override { failures.push_back(message); }
  void resumeAccountSessionValidationDeferredForClone() override { ++validationResumes; }

  // Runs the actor, moving its clock a quarter second at a time while a wait is pending.
  template <class T>
  T await(std::function<Async<T>(TaskHandle)> body) {
    std::optional<T> result;
    auto started = startTask(actor, [&result, body](TaskHandle t) -> Async<void> {
      auto running = body(t);
      result.emplace(co_await running);
    });
    // Each turn gives real work up to 20 ms and, if no result came, moves the virtual clock by 250
    // ms. With 4000 turns that allows 1000 s of virtual waiting, so long retry delays pass quickly
    // while a task that hangs still ends the loop.
    for (int turns = 0; !result && turns < 4000; ++turns) {
      if (!actor.runUntil([&] { return result.has_value(); }, 20ms)) actor.advance(250ms);
    }
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }
};

// Member order counts here as well: the service must exist before its certificate file can be
// named, and SSL_CERT_FILE is set before either Mac's client is made.
struct TwoMacs {
  FakeAccountService service{{{"users", {kUser}}, {"sessions", kSessions}}};
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  Mac source{service, 'a'};
  Mac target{service, 'b'};
  TwoMacs() {
    // Both devices are registered with their keys and fingerprints, because the device list is
    // where each controller reads its peer's identity from.
    for (Mac* mac : {&source, &target}) {
      const auto t = mac->identity();
      EXPECT_TRUE(AccountDeviceEndpoints::registerDevice(
          *mac->client,
          {.deviceID = mac->id(), .displayName = "Mac", .platform = "macos",
           .requestSigningPublicKey = mac->signer->publicKey(), .transferEncryptionPublicKey = t.encryptionPublicKey,
           .transferSigningPublicKey = t.signingPublicKey, .transferEncryptionFingerprint = t.fingerprints.encryption,
           .transferSigningFingerprint = t.fingerprints.signing},
          "at-1"));
    }
  }
  void script(JSON extra) {
    // Starts from the base users and sessions each time, so the faults of an earlier call are not
    // carried into the new script. A test that scripts again has to repeat whatever it still
    // needs.
    JSON s = {{"users", {kUser}}, {"sessions", kSessions}};
    s.update(extra);
    service.setScript(s);
  }
};

TEST(StoreDeviceClone, APeerIsTrustedOnlyByTheCodeItShows) {
  TwoMacs macs;
  CloneMac target(macs.service, macs.target);
  target.refreshDevices();
  // A copy, since the list is replaced further down and a reference into it would dangle.
  const AccountDevice peer = target.device(macs.source.id());
  auto& clone = *target.controller;

  target.typed = "AAAA-BBBB-CCCC-DDDD";
  // A wrong code leaves a message under the request's id and one presented failure, and stores no
  // trust either in the controller or under the peer's id.
  EXPECT_FALSE(clone.confirmAccountClonePeerTrust(peer, "download and apply this remote clone", "req-1"));
  EXPECT_EQ(clone.accountDeviceCloneMessages().at("req-1"), DeviceCloneController::pairingMismatchMessage);
  EXPECT_EQ(target.failures, std::vector<std::string>{DeviceCloneController::pairingMismatchMessage});
  ASSERT_EQ(target.prompts.size(), 1u);
  EXPECT_EQ(target.prompts[0].title, "Enter Peer Pairing Code");
  EXPECT_NE(target.prompts[0].informativeText.find(peer.transferSigningFingerprint.value()), std::string::npos);
  EXPECT_TRUE(clone.trustedPeerFingerprints().empty());
  EXPECT_FALSE(clone.trustedAccountClonePeerIdentity(peer.id));

  target.typed.reset();  // Cancel
  EXPECT_FALSE(clone.confirmAccountClonePeerTrust(peer, "x", "req-1"));
  EXPECT_EQ(clone.accountDeviceCloneMessages().at("req-1"), DeviceCloneController::trustCancelledMessage);
  // Still one failure, the one from the wrong code: cancelling leaves its message but presents no
  // failure of its own.
  EXPECT_EQ(target.failures.size(), 1u);

  // Typed in lower case with blanks for dashes.
  std::string typed = macs.source.pairingCode();
  // The comparison has to ignore case and accept a blank where the code has a dash, so "AB12-CD34"
  // may be typed as "ab12 cd34".
  std::replace(typed.begin(), typed.end(), '-', ' ');
  std::transform(typed.begin(), typed.end(), typed.begin(), ::tolower);
  target.typed = typed;
  EXPECT_TRUE(clone.confirmAccountClonePeerTrust(peer, "x", "req-1"));
  EXPECT_TRUE(clone.trustedAccountClonePeerIdentity(macs.source.id()));
  // The trust is also read back from the defaults, which shows it was saved and not just held in
  // memory. The next confirmation then passes without a dialog.
  EXPECT_EQ(AccountClonePeerTrustPersistence::load(target.defaults).size(), 1u);
  target.prompts.clear();
  EXPECT_TRUE(clone.confirmAccountClonePeerTrust(peer, "x", "req-1"));
  EXPECT_TRUE(target.prompts.empty());

  // A service that now hands out the other Mac's keys under the peer's id: the trust no longer
  // holds, and the code the user reads on the real peer does not match the swapped keys.
  macs.script({{"hostile_transfer_keys", {{macs.source.id(), macs.target.id()}}}});
  target.refreshDevices();
  const auto swapped = target.device(macs.source.id());
  // The stored trust is compared with the keys now listed for this id. Having trusted the id once
  // is not enough when the keys are different.
  EXPECT_FALSE(clone.trustedAccountClonePeerIdentity(swapped.id));
  target.typed = macs.source.pairingCode();
  EXPECT_FALSE(clone.confirmAccountClonePeerTrust(swapped, "x", "req-2"));
  ASSERT_FALSE(target.prompts.empty());
  EXPECT_EQ(target.prompts.back().title, "Transfer Identity Changed");
  EXPECT_EQ(clone.accountDeviceCloneMessages().at("req-2"), DeviceCloneController::pairingMismatchMessage);
  // The failed attempt leaves the stored fingerprints at the real peer's, so the swapped keys did
  // not take their place.
  EXPECT_EQ(clone.trustedPeerFingerprints().begin()->second, macs.source.identity().fingerprints);
}

TEST(StoreDeviceClone, OperationsGetOwnerOnlyFoldersAndStopByTheirMarker) {
  TwoMacs macs;
  CloneMac mac(macs.service, macs.source);
  auto& clone = *mac.controller;
  const auto first = clone.beginAccountDeviceCloneOperation("r1", "Preparing encrypted clone...", AccountCloneTransferStage::prepare);
  const auto second = clone.beginAccountDeviceCloneOperation("r2", "Downloading encrypted clone...", AccountCloneTransferStage::download);
  ASSERT_TRUE(first && second);
  // Two operations at once get sibling folders under one parent. Each can then be cancelled or
  // removed without touching the other's files.
  EXPECT_NE(first->workDirectory, second->workDirectory);
  EXPECT_EQ(first->workDirectory.parent_path(), mac.dir.path() / "private" / "Velmora-AccountCloneTransfer");
  struct stat status{};
  ASSERT_EQ(::stat(first->workDirectory.c_str(), &status), 0);
  // The mask keeps just the permission bits: 0700 lets the owner in and shuts out group and
  // others. The parent is checked in the same way.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->workDirectory.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(clone.accountDeviceCloneBusyIDs(), (std::set<std::string>{"r1", "r2"}));

  // The request passed in carries nothing but an id, so the id must be enough to find the running
  // operation.
  clone.cancelAccountDeviceCloneOperation(AccountDeviceCloneRequest{.id = "r1"});
  std::ifstream marker(first->cancelFile, std::ios::binary);
  // The file's content is checked along with its existence. Cancelling writes this marker and
  // changes the message and stage, but the operation stays busy until it is finished.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(marker)), {}), "cancel\n");
  EXPECT_EQ(clone.accountDeviceCloneMessages().at("r1"), "Cancelling clone...");
  EXPECT_EQ(clone.accountDeviceCloneProgressStates().at("r1").accountCloneStage, AccountCloneTransferStage::cancelling);
  EXPECT_TRUE(clone.accountDeviceCloneBusyIDs().contains("r1"));

  // A waiting step ends within a slice once the marker is there.
  const auto waited = mac.await<AccountCloneResult<std::monostate>>([&](TaskHandle t) {
    // The wait is far longer than it should last with the marker already there. The error's type
    // matters: it tells a cancelled wait from one that ran out.
    return DeviceCloneController::waitForAccountCloneMetadataRetry(t, 30'000'000'000ULL, first->cancelFile);
  });
  EXPECT_TRUE(std::holds_alternative<AccountCloneOperationCancelled>(waited.error()));

  // Finishing removes r1's folder, marker included, and its busy entry. The last message stays for
  // the row, and r2 is left alone.
  clone.finishAccountDeviceCloneOperation("r1");
  EXPECT_FALSE(std::filesystem::exists(first->workDirectory));
  EXPECT_TRUE(std::filesystem::exists(second->workDirectory));
  EXPECT_EQ(clone.accountDeviceCloneBusyIDs(), std::set<std::string>{"r2"});
  EXPECT_EQ(clone.accountDeviceCloneMessages().at("r1"), "Cancelling clone...");
  EXPECT_EQ(mac.validationResumes, 0) << "another operation still runs";

  // A parent that is a link is refused; nothing is registered.
  clone.finishAccountDeviceCloneOperation("r2");
  // Account validation is held back while clones run, so the resume comes once, when no operation
  // is left, and not after each one.
  EXPECT_EQ(mac.validationResumes, 1) << "the last operation ended";
  const auto parent = mac.dir.path() / "private" / "Velmora-AccountCloneTransfer";
  // The real parent is replaced by a link to another folder. Starting must fail before anything is
  // created through the link, which is why that folder has to be empty afterwards.
  std::filesystem::remove_all(parent);
  std::filesystem::create_directory(mac.dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(mac.dir.path() / "elsewhere", parent);
  EXPECT_FALSE(clone.beginAccountDeviceCloneOperation("r3", "Preparing encrypted clone...", AccountCloneTransferStage::prepare));
  EXPECT_EQ(clone.accountDeviceCloneMessages().at("r3"), "Clone operation could not start.");
  EXPECT_TRUE(clone.accountDeviceCloneBusyIDs().empty());
  EXPECT_TRUE(std::filesystem::is_empty(mac.dir.path() / "elsewhere"));

  using P = AccountCloneProgressOperation;
  // Wraps a client error in the two outer error types it travels in, so the message lookup has to
  // unwrap them as it does in a real transfer.
  const auto account = [](AccountClientError e) { return AccountCloneError(AccountAuthError(AccountCallError(e))); };
  // The service's own text, "database connection refused", must not reach the user: the 500 gets a
  // general sentence. A digest mismatch has a sentence of its own, and for an engine timeout the
  // operation passed as second argument chooses the wording.
  EXPECT_EQ(DeviceCloneController::cloneTransferSafeMessage(
                account(AccountClientError::httpStatus(500, "database connection refused")), std::nullopt),
            "Encrypted clone transfer failed.");
  EXPECT_EQ(DeviceCloneController::cloneTransferSafeMessage(account(AccountClientError(Kind::chunkDigestMismatch)), std::nullopt),
            "Clone transfer chunk digest did not match.");
  EXPECT_EQ(DeviceCloneController::cloneTransferSafeMessage(
                EngineCommandError{EngineCommandError::TimedOut{}}, P::prepare),
            "Encrypted clone preparation timed out.");
}

TEST(StoreDeviceClone, ThePayloadTravelsInChunksThroughRenewalsAndGatewayFailures) {
  TwoMacs macs;
  CloneMac source(macs.service, macs.source);
  CloneMac target(macs.service, macs.target);
  auto created = E::createCloneRequest(*macs.target.client, macs.target.id(), macs.source.id(), macs.target.id(), "ide-1",
                                       false, "at-1");
  ASSERT_TRUE(created);
  const std::string id = created->cloneRequest.id;
  // The steps have a fixed order and fixed roles: the target creates the request, then the source
  // accepts it and starts the transfer. The upload below needs the request that the start returns.
  ASSERT_TRUE(E::acceptCloneRequest(*macs.source.client, id, macs.source.id(), "at-1"));
  const auto request = E::startCloneTransfer(*macs.source.client, id, macs.source.id(), "at-1")->cloneRequest;

  // A ciphertext of three chunks and what the engine would report for it.
  std::string bytes(20'000'000, '\0');
  // A fixed seed gives the same bytes on each run, and random content makes chunks in the wrong
  // order show up, which one repeated byte would hide. With chunks of 8,388,608 bytes, 20,000,000
  // bytes make two full ones and a last one of 3,222,784.
  std::mt19937_64 random(7);
  for (auto& b : bytes) b = static_cast<char>(random());
  const auto ciphertext = source.dir.path() / "clone.age";
  std::ofstream(ciphertext, std::ios::binary) << bytes;
  AccountClonePreparedPayload prepared;
  // The digest appears twice, here and in the signed payload, and both must describe the file just
  // written. The same holds for the device ids and the sender's keys, which have to be those of
  // the two registered Macs.
  prepared.ciphertextSHA256 = AccountClient::sha256Hex(bytes);
  prepared.manifest.signedPayload = {.transferID = id, .senderDeviceID = macs.source.id(),
                                     .recipientDeviceID = macs.target.id(), .ciphertextSHA256 = prepared.ciphertextSHA256,
                                     .createdAtUnixSeconds = 1767261600, .purpose = "device_clone", .cloneRequestID = id,
                                     .sourceAccountDeviceID = macs.source.id(),
                                     .targetAccountDeviceID = macs.target.id(), .privateMetadataVersion = 2};
  prepared.manifest.signatureHex = std::string(128, 'e');
  prepared.manifest.senderSigningPublicKeyHex = macs.source.signing;
  prepared.manifest.senderEncryptionPublicKey = macs.source.encryption;
  prepared.manifestSignature = prepared.manifest.signatureHex;
  // The two fingerprints are of different kinds: the signing key for the source, which signs, and
  // the encryption key for the target, which the payload is encrypted for.
  prepared.sourceTransferFingerprint = macs.source.identity().fingerprints.signing;
  prepared.targetTransferFingerprint = macs.target.identity().fingerprints.encryption;
  prepared.sizeBytes = bytes.size();

  // The open call's token is refused once; chunk 1 meets a burst of gateway failures.
  macs.script({{"routes", {{{"path", "/v1/account/device-clone-requests/" + id + "/transfer/chunked"}, {"method", "POST"},
                            {"status", 401}, {"times", 1}, {"body", R"({"message":"expired"})"}}}},
               {"clone_chunk_faults", {{{"method", "PUT"}, {"index", 1}, {"status", 503}, {"times", 2}},
                                       {{"method", "PUT"}, {"index", 2}, {"status", 502}}}}});
  auto& sourceClone = *source.controller;
  // The operation must be registered first. It supplies the cancel marker's path used below and
  // the entry under which messages and progress are kept.
  ASSERT_TRUE(sourceClone.beginAccountDeviceCloneOperation(id, "Preparing encrypted clone...", AccountCloneTransferStage::prepare));
  const auto cancel = sourceClone.operationContext(id)->cancelFile;
  const auto uploaded = source.await<AccountCloneResult<std::monostate>>([&](TaskHandle t) {
    return DeviceCloneController::uploadChunkedAccountClone(sourceClone.weak(), t, prepared, ciphertext, request,
                                                            macs.source.id(), cancel);
  });
  ASSERT_TRUE(uploaded) << DeviceCloneController::cloneTransferSafeMessage(uploaded.error(), std::nullopt);
  // The first call has no refused token to report. After the scripted 401 a later call names
  // "at-1", which shows that the renewal went through the wrapper.
  EXPECT_EQ(source.rejectedTokens.front(), std::nullopt);
  EXPECT_NE(std::find(source.rejectedTokens.begin(), source.rejectedTokens.end(), std::optional<std::string>("at-1")),
            source.rejectedTokens.end());
  // The two texts are separate: the row's message still holds the last waiting notice from the
  // gateway failures, while the progress state has moved on to the uploaded text and 100 percent.
  EXPECT_EQ(sourceClone.accountDeviceCloneMessages().at(id), "Waiting to resume encrypted clone upload");
  EXPECT_EQ(sourceClone.accountDeviceCloneProgressStates().at(id).message, "Encrypted clone uploaded");
  EXPECT_EQ(sourceClone.accountDeviceCloneProgressStates().at(id).displayPercent, 100);
  sourceClone.finishAccountDeviceCloneOperation(id);

  // The target receives the very bytes into its operation's folder, owner-only.
  auto& targetClone = *target.controller;
  const auto operation = targetClone.beginAccountDeviceCloneOperation(id, "Downloading encrypted clone...",
                                                                       AccountCloneTransferStage::download);
  ASSERT_TRUE(operation);
  // Fetched again, because the copy from before the upload does not show what the service has
  // recorded since.
  auto downloadRequest = E::getCloneRequest(*macs.target.client, id, "at-1")->cloneRequest;
  const auto downloaded = target.await<AccountCloneResult<AccountCloneDownloadedPayload>>([&](TaskHandle t) {
    return DeviceCloneController::downloadAccountClonePayload(targetClone.weak(), t, downloadRequest, macs.target.id(), operation);
  });
  ASSERT_TRUE(downloaded) << DeviceCloneController::cloneTransferSafeMessage(downloaded.error(), std::nullopt);
  std::ifstream in(downloaded->ciphertextFile, std::ios::binary);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 20 MB of binary data as EXPECT_EQ
  // would try to.
  EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), {}) == bytes);
  struct stat status{};
  ASSERT_EQ(::stat(downloaded->ciphertextFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A corrupted chunk is refused, not waited out.
  macs.script({{"clone_chunk_corrupt", {2}}});
  // Same request and same operation as the download that just succeeded. The earlier file in the
  // folder must not let this attempt pass: the digest error has to come back as the result.
  const auto corrupted = target.await<AccountCloneResult<AccountCloneDownloadedPayload>>([&](TaskHandle t) {
    return DeviceCloneController::downloadAccountClonePayload(targetClone.weak(), t, downloadRequest, macs.target.id(), operation);
  });
  ASSERT_FALSE(corrupted);
  EXPECT_EQ(DeviceCloneController::cloneTransferSafeMessage(corrupted.error(), std::nullopt),
            "Clone transfer chunk digest did not match.");
  targetClone.finishAccountDeviceCloneOperation(id);
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

// A request the target asked for and the source accepted.
AccountDeviceCloneRequest readyRequest(TwoMacs& macs) {
  const auto created = E::createCloneRequest(*macs.target.client, macs.target.id(), macs.source.id(), macs.target.id(),
                                             "ide-1", false, "at-1");
  EXPECT_TRUE(created);
  const auto accepted = E::acceptCloneRequest(*macs.source.client, created->cloneRequest.id, macs.source.id(), "at-1");
  EXPECT_TRUE(accepted);
  // The accept call's answer is returned, not the created request, because it carries the status
  // after acceptance.
  return accepted->cloneRequest;
}

// Counts the requests from position from onward whose path contains the fragment. Tests take the
// current number of requests as from, so their own setup calls are left out.
std::size_t callsAfter(const FakeAccountService& service, std::size_t from, const std::string& fragment) {
  const auto requests = service.requests();
  std::size_t n = 0;
  for (std::size_t i = from; i < requests.size(); ++i)
    if (requests[i]["path"].get<std::string>().find(fragment) != std::string::npos) ++n;
  return n;
}

TEST(StoreDeviceClone, AWrongCodeOrASwappedIdentityBlocksTheCloneBeforeAnyEngineRun) {
  TwoMacs macs;
  CloneMac source(macs.service, macs.source);
  source.refreshDevices();
  auto& clone = *source.controller;
  const auto request = readyRequest(macs);
  // Taken after the request is set up, so whatever the log gains from here on was caused by the
  // controller or the test's own refresh.
  const auto before = macs.service.requests().size();

  source.typed = "0000-0000-0000-0000";
  clone.prepareAccountDeviceCloneTransfer(request);
  EXPECT_EQ(clone.accountDeviceCloneMessages().at(request.id),
            "Pairing code did not match the peer device. The remote clone was blocked and no trust was saved.");
  EXPECT_TRUE(clone.accountDeviceCloneBusyIDs().empty());
  EXPECT_FALSE(clone.hasSubmitTask(request.id));
  // Gives a task that was started by mistake its turn before the requests are counted. Without
  // this, the unchanged count would prove little.
  source.actor.runUntilIdle();
  EXPECT_EQ(macs.service.requests().size(), before);  // no start, no upload
  // The shared parent folder does not exist either, so the trust check must come before an
  // operation is begun.
  EXPECT_FALSE(std::filesystem::exists(source.dir.path() / "private" / "Velmora-AccountCloneTransfer"));

  // Trusted once; then the service swaps the target's keys: the dialog says the identity changed
  // and the code read on the real target does not match.
  source.typed = macs.target.pairingCode();
  // The trust is set up through a direct confirmation under another id, "setup", so its message
  // does not mix with the request's.
  ASSERT_TRUE(clone.confirmAccountClonePeerTrust(source.device(macs.target.id()), "x", "setup"));
  macs.script({{"hostile_transfer_keys", {{macs.target.id(), macs.source.id()}}}});
  source.refreshDevices();
  source.prompts.clear();
  clone.prepareAccountDeviceCloneTransfer(request);
  ASSERT_EQ(source.prompts.size(), 1u);
  EXPECT_EQ(source.prompts[0].title, "Transfer Identity Changed");
  EXPECT_EQ(clone.accountDeviceCloneMessages().at(request.id), DeviceCloneController::pairingMismatchMessage);
  EXPECT_TRUE(clone.accountDeviceCloneBusyIDs().empty());
  // The list refresh above does add requests, so this counts transfer calls only, over both
  // blocked attempts.
  EXPECT_EQ(callsAfter(macs.service, before, "/transfer/"), 0u);

  // Without a target in the list nothing starts either.
  source.devices.clear();
  // The target is looked up in the device list before any dialog. With the list empty, the same
  // sentence appears as the row's message and as a presented failure.
  clone.prepareAccountDeviceCloneTransfer(request);
  EXPECT_EQ(clone.accountDeviceCloneMessages().at(request.id),
            "Target device is unavailable. Refresh Devices before preparing this clone.");
  EXPECT_EQ(source.failures.back(), "Target device is unavailable. Refresh Devices before preparing this clone.");
}

TEST(StoreDeviceClone, RequestsAndDecisionsMergeTheServicesAnswer) {
  TwoMacs macs;
  CloneMac target(macs.service, macs.target);
  CloneMac source(macs.service, macs.source);
  // The source publishes the project the target asks for.
  ASSERT_TRUE(AccountDeviceEndpoints::publishDeviceSession(
      *macs.source.client,
      {.deviceID = macs.source.id(), .active = true, .displayName = "Studio Mac",
       .ideInstances = {{.id = "ide-1", .title = "Claims", .product = "ClaimCenter", .applicationName = "cc",
                         .active = true, .status = "ready"}},
       .capturedAt = "2026-01-01T10:00:00.000Z"},
      "at-1"));
  // Listed after the publication, since the session with its project is read from the device entry
  // below.
  target.refreshDevices();
  source.refreshDevices();
  const auto peer = target.device(macs.source.id());
  target.typed = macs.source.pairingCode();
  target.controller->requestAccountDeviceCloneToCurrentDevice(peer, peer.session->ideInstances[0], false);
  // The request has no id of its own before the service answers, so the busy mark and the first
  // message use the source's id and the project's id joined by "#". Once the answer is merged, the
  // row's message is kept under the request's id.
  const std::string key = macs.source.id() + "#ide-1";
  EXPECT_TRUE(target.controller->accountDeviceCloneBusyIDs().contains(key));
  ASSERT_TRUE(target.actor.runUntil([&] { return !target.controller->accountDeviceCloneBusyIDs().contains(key); }, 10s));
  EXPECT_EQ(target.controller->accountDeviceCloneMessages().at(key), "Clone request sent.");
  ASSERT_EQ(target.controller->accountDeviceCloneRequests().size(), 1u);
  // A copy of the state before the source accepts. It is used again below as the outdated version
  // that must not be dismissed.
  const auto asked = target.controller->accountDeviceCloneRequests()[0];
  EXPECT_EQ(target.controller->accountDeviceCloneMessages().at(asked.id), "Waiting for source device");

  // The source loads it, trusts the target by its code and accepts.
  source.controller->refreshAccountDeviceCloneRequests();
  ASSERT_TRUE(source.actor.runUntil([&] { return source.controller->accountDeviceCloneRequests().size() == 1; }, 10s));
  // Trust goes one way at a time: the target has confirmed the source, but the source still has to
  // type the target's code before it can accept.
  source.typed = macs.target.pairingCode();
  source.controller->acceptAccountDeviceCloneRequest(source.controller->accountDeviceCloneRequests()[0]);
  ASSERT_TRUE(source.actor.runUntil([&] { return source.controller->accountDeviceCloneBusyIDs().empty(); }, 10s));
  EXPECT_EQ(source.controller->accountDeviceCloneRequests()[0].status, AccountDeviceCloneRequestStatus::readyForTransfer);
  EXPECT_EQ(source.controller->accountDeviceCloneMessages().at(asked.id), "Ready for transfer");

  // The target cancels; the ended request can then be dismissed, and leaves the list.
  target.controller->submitAccountDeviceCloneDecision(asked, DeviceCloneController::Decision::cancel, macs.target.id());
  ASSERT_TRUE(target.actor.runUntil([&] { return target.controller->accountDeviceCloneBusyIDs().empty(); }, 10s));
  // The list was last filled when the request was sent, so the cancelled status can only have come
  // from the answer to the decision.
  const auto cancelled = target.controller->accountDeviceCloneRequests()[0];
  EXPECT_EQ(cancelled.status, AccountDeviceCloneRequestStatus::cancelled);
  target.controller->dismissAccountDeviceCloneRequest(asked);  // the stale copy is not ended: nothing
  EXPECT_TRUE(target.controller->accountDeviceCloneBusyIDs().empty());
  target.controller->dismissAccountDeviceCloneRequest(cancelled);
  // Waits for both conditions, as the row should be gone and no longer busy. The message under the
  // request's id has to go with it.
  ASSERT_TRUE(target.actor.runUntil([&] {
    return target.controller->accountDeviceCloneBusyIDs().empty() && target.controller->accountDeviceCloneRequests().empty();
  }, 10s));
  EXPECT_FALSE(target.controller->accountDeviceCloneMessages().contains(asked.id));
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

// The source's upload of a started request, straight through the calls.
void uploadStraight(TwoMacs& macs, CloneMac& source, const AccountDeviceCloneRequest& request) {
  // 3,000,000 bytes fit in one chunk of 8,388,608, so the upload is complete after index 0.
  std::string bytes(3'000'000, 'x');
  const auto file = source.dir.path() / "clone.age";
  std::ofstream(file, std::ios::binary) << bytes;
  AccountDeviceCloneChunkedTransferInitRequest init{
      .deviceID = macs.source.id(), .uploadID = "0f8fad5b-d9cb-469f-a165-70867728950e",
      .ciphertextSHA256 = AccountClient::sha256Hex(bytes), .manifest = {}, .manifestSignature = std::string(128, 'e'),
      .sourceTransferFingerprint = macs.source.identity().fingerprints.signing,
      .targetTransferFingerprint = macs.target.identity().fingerprints.encryption, .sizeBytes = bytes.size(),
      .chunkSizeBytes = 8'388'608};
  // The signed payload must agree with the request around it: the transfer id is the request's id,
  // and the digest is the one given in init.
  init.manifest.signedPayload = {.transferID = request.id, .senderDeviceID = macs.source.id(),
                                 .recipientDeviceID = macs.target.id(), .ciphertextSHA256 = init.ciphertextSHA256,
                                 .createdAtUnixSeconds = 1, .privateMetadataVersion = 2};
  init.manifest.signatureHex = init.manifestSignature;
  init.manifest.senderSigningPublicKeyHex = macs.source.signing;
  init.manifest.senderEncryptionPublicKey = macs.source.encryption;
  // The payload returned here identifies the upload for the next two calls, so the order is open,
  // send the chunk, finalise. The asserts end this helper only, not the calling test.
  const auto opened = E::initializeOrResumeCloneTransfer(*macs.source.client, request.id, init, "at-1")->payload;
  ASSERT_TRUE(E::uploadCloneTransferChunk(*macs.source.client, opened, 0, file, "at-1"));
  ASSERT_TRUE(E::finalizeCloneTransferUpload(*macs.source.client, opened, "at-1"));
}

TEST(StoreDeviceClone, TheTargetRefusesAPayloadWhoseSourceKeysChangedBeforeAnyEngineRun) {
  TwoMacs macs;
  CloneMac source(macs.service, macs.source);
  CloneMac target(macs.service, macs.target);
  auto request = readyRequest(macs);
  request = E::startCloneTransfer(*macs.source.client, request.id, macs.source.id(), "at-1")->cloneRequest;
  uploadStraight(macs, source, request);
  request = E::getCloneRequest(*macs.target.client, request.id, "at-1")->cloneRequest;

  // The target trusts the real source, then the service swaps the source's keys.
  target.refreshDevices();
  target.typed = macs.source.pairingCode();
  ASSERT_TRUE(target.controller->confirmAccountClonePeerTrust(target.device(macs.source.id()), "x", "setup"));
  // The keys are still the trusted ones at this point, so the check made on the call passes and
  // the operation becomes busy. The swap follows before the actor runs, so the change has to be
  // caught inside the running task.
  target.controller->downloadAccountDeviceCloneTransfer(request, std::nullopt, false);
  ASSERT_TRUE(target.controller->accountDeviceCloneBusyIDs().contains(request.id));
  macs.script({{"hostile_transfer_keys", {{macs.source.id(), macs.target.id()}}}});
  // At most 400 turns of 250 ms, or 100 s of virtual time, which lets the retry waits pass without
  // waiting for them.
  for (int i = 0; i < 400 && !target.controller->accountDeviceCloneBusyIDs().empty(); ++i)
    if (!target.actor.runUntil([&] { return target.controller->accountDeviceCloneBusyIDs().empty(); }, 20ms))
      target.actor.advance(250ms);
  EXPECT_TRUE(target.controller->accountDeviceCloneBusyIDs().empty());
  // Its text names trust, a screened word-free sentence, shown as it is; no engine ran (this
  // context has none) and the service heard that the download failed.
  EXPECT_EQ(target.controller->accountDeviceCloneMessages().at(request.id),
            "Peer transfer fingerprints are not explicitly trusted or one has changed. Reconfirm both in Devices before "
            "continuing.");
  EXPECT_TRUE(target.admitted.empty());
  EXPECT_EQ(E::getCloneRequest(*macs.target.client, request.id, "at-1")->cloneRequest.status,
            AccountDeviceCloneRequestStatus::failed);
  EXPECT_FALSE(std::filesystem::exists(target.dir.path() / "Velmora Clones"));
  // The parent folder exists this time, because the operation did begin, but its own work folder
  // has to be removed after the failure.
  EXPECT_TRUE(std::filesystem::is_empty(target.dir.path() / "private" / "Velmora-AccountCloneTransfer"));
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

std::string treeListing(const std::filesystem::path& root) {
  std::string out;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Directory iteration has no fixed order, so the files are sorted. Names are taken relative to
  // the root, which lets two trees in different places compare equal. Empty folders leave no trace
  // in the listing.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out += std::filesystem::relative(f, root).string() + "\n" + std::string((std::istreambuf_iterator<char>(in)), {}) + "\n";
  }
  return out;
}

// The real engine on both Macs: the source prepares an encrypted clone for the trusted target and
// uploads it; the target downloads it, has the engine verify, decrypt and apply it into its clone
// folder, and the project arrives byte for byte.
TEST(StoreDeviceCloneEngine, AProjectTravelsEndToEndThroughTheRealEngine) {
  testing::TempDir home;
  // HOME is redirected before the two Macs are made, as their constructors already run the engine.
  testing::ScopedEnv isolated{"HOME", home.path().string()};
  FakeAccountService service{{{"users", {kUser}}, {"sessions", kSessions}}};
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  Mac a(service, home.path() / "a-state");
  Mac b(service, home.path() / "b-state");
  for (Mac* mac : {&a, &b}) {
    const auto t = mac->identity();
    ASSERT_TRUE(AccountDeviceEndpoints::registerDevice(
        *mac->client,
        {.deviceID = mac->id(), .displayName = "Mac", .platform = "macos", .requestSigningPublicKey = mac->signer->publicKey(),
         .transferEncryptionPublicKey = t.encryptionPublicKey, .transferSigningPublicKey = t.signingPublicKey,
         .transferEncryptionFingerprint = t.fingerprints.encryption, .transferSigningFingerprint = t.fingerprints.signing},
        "at-1"));
  }
  CloneMac source(service, a);
  CloneMac target(service, b);
  const auto project = testing::makeProject(home.path() / "Claims", "-Xmx2g");
  testing::writeFile(project / "modules/configuration/config/claims.xml", std::string(300'000, 'c'));
  // The key must be the project id used in the clone request below, since the controller asks for
  // the local project by that id.
  source.ides["ide-1"] = {"ide-1", "Claims", project.string()};

  const auto created = E::createCloneRequest(*b.client, b.id(), a.id(), b.id(), "ide-1", false, "at-1");
  ASSERT_TRUE(created);
  const auto accepted = E::acceptCloneRequest(*a.client, created->cloneRequest.id, a.id(), "at-1");
  ASSERT_TRUE(accepted);
  const std::string id = accepted->cloneRequest.id;
  // Waits up to 50 ms of real time per turn, more than the other loops, because engine processes
  // take real time that the virtual clock cannot skip. It returns the condition itself, so a run
  // that gives up fails the caller's assert.
  const auto drive = [](CloneMac& mac, const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i)
      if (!mac.actor.runUntil(done, 50ms)) mac.actor.advance(250ms);
    return done();
  };

  source.refreshDevices();
  source.typed = b.pairingCode();
  source.controller->prepareAccountDeviceCloneTransfer(accepted->cloneRequest);
  // Busy right after the call means the pairing code was accepted. A wrong one would have left no
  // operation behind.
  ASSERT_TRUE(source.controller->accountDeviceCloneBusyIDs().contains(id));
  ASSERT_TRUE(drive(source, [&] { return source.controller->accountDeviceCloneBusyIDs().empty(); }));
  ASSERT_EQ(source.controller->accountDeviceCloneMessages().at(id), "Encrypted clone is ready for download.");
  // The engine's staging folder went with the operation.
  EXPECT_TRUE(std::filesystem::is_empty(a.stateDirectory.value() / "account-clone-files"));

  target.refreshDevices();
  target.typed = a.pairingCode();
  // Fetched after the source has finished, so the request shows the uploaded payload.
  const auto ready = E::getCloneRequest(*b.client, id, "at-1")->cloneRequest;
  target.controller->downloadAccountDeviceCloneTransfer(ready, std::nullopt, false);
  ASSERT_TRUE(target.controller->accountDeviceCloneBusyIDs().contains(id));
  ASSERT_TRUE(drive(target, [&] { return target.controller->accountDeviceCloneBusyIDs().empty(); }));
  ASSERT_EQ(target.controller->accountDeviceCloneMessages().at(id), "Encrypted clone downloaded.");
  ASSERT_EQ(target.admitted.size(), 1u);
  EXPECT_TRUE(target.backgroundDiscoveries.empty());
  const std::filesystem::path deployed = target.admitted[0];
  EXPECT_EQ(deployed.parent_path(), target.dir.path() / "Velmora Clones");
  // The comparison covers the modules folder, by file name and full content, including the
  // 300,000-byte file written above.
  EXPECT_EQ(treeListing(deployed / "modules"), treeListing(project / "modules"));
  EXPECT_EQ(E::getCloneRequest(*a.client, id, "at-1")->cloneRequest.status, AccountDeviceCloneRequestStatus::completed);
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

// A download the target has started while the source has uploaded nothing yet: it waits for it.
AccountDeviceCloneRequest startWaitingDownload(TwoMacs& macs, CloneMac& target) {
  auto request = readyRequest(macs);
  request = E::startCloneTransfer(*macs.source.client, request.id, macs.source.id(), "at-1")->cloneRequest;
  request.transferPayloadReady = true;  // as a confirmed-ready request shows
  target.refreshDevices();
  target.typed = macs.source.pairingCode();
  target.controller->downloadAccountDeviceCloneTransfer(request, std::nullopt, false);
  // Returning only after this message appears means the download is really inside its waiting step
  // when a test stops it. The key is looked up with contains first, as at() throws for an absent
  // one.
  EXPECT_TRUE(target.actor.runUntil([&] {
    const auto& messages = target.controller->accountDeviceCloneMessages();
    return messages.contains(request.id) && messages.at(request.id) == "Waiting for source device to finish preparing";
  }, 10s));
  return request;
}

// Runs the target's actor, moving its clock on, until no clone is busy.
void waitUntilNoCloneIsBusy(CloneMac& target) {
  // Up to 200 turns of 250 ms, or 50 s of virtual time. The loop gives up silently, so callers
  // check the outcome themselves.
  for (int i = 0; i < 200 && !target.controller->accountDeviceCloneBusyIDs().empty(); ++i)
    if (!target.actor.runUntil([&] { return target.controller->accountDeviceCloneBusyIDs().empty(); }, 20ms))
      target.actor.advance(250ms);
}

TEST(StoreDeviceClone, StoppingTheDeviceServicesStopsARunningCloneThroughItsMarker) {
  TwoMacs macs;
  CloneMac target(macs.service, macs.target);
  const auto request = startWaitingDownload(macs, target);
  // The helper reports with EXPECT, which does not end the test. Stopping here avoids going on
  // with an operation that may not exist.
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The path is copied before the stop, because the operation's context and folder are gone by the
  // end.
  const auto marker = target.controller->operationContext(request.id)->cancelFile;
  target.controller->stopAccountDeviceCloneServices(true);
  // Checked before the actor runs again, so the marker must be written during the stop call
  // itself.
  EXPECT_TRUE(std::filesystem::exists(marker));
  waitUntilNoCloneIsBusy(target);
  EXPECT_TRUE(target.controller->accountDeviceCloneBusyIDs().empty());
  EXPECT_EQ(target.controller->accountDeviceCloneMessages().at(request.id), "Clone cancelled.");
  EXPECT_EQ(E::getCloneRequest(*macs.target.client, request.id, "at-1")->cloneRequest.status,
            AccountDeviceCloneRequestStatus::cancelled);
  EXPECT_FALSE(std::filesystem::exists(marker.parent_path()));
}

// The store's release tells a running clone to stop through its marker and stops its network
// step, and leaves the operation's task to end it (the engine and the service hear of it).
TEST(StoreDeviceClone, ReleaseWritesTheRunningClonesMarkerAndLeavesItsTaskToEndIt) {
  TwoMacs macs;
  CloneMac target(macs.service, macs.target);
  const auto request = startWaitingDownload(macs, target);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const auto marker = target.controller->operationContext(request.id)->cancelFile;
  ASSERT_TRUE(target.controller->hasSubmitTask(request.id));
  target.controller->stopForRelease(CancelMarkerRoot((target.dir.path() / "private").string()));
  std::ifstream written(marker);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "cancel\n");
  // The task is still registered as busy after the release. It has to notice the marker in its own
  // time, report the end and remove its folder, which the turns below let it do.
  EXPECT_TRUE(target.controller->accountDeviceCloneBusyIDs().contains(request.id));  // not cancelled
  waitUntilNoCloneIsBusy(target);
  EXPECT_EQ(target.controller->accountDeviceCloneMessages().at(request.id), "Clone cancelled.");
  EXPECT_FALSE(std::filesystem::exists(marker.parent_path()));
}

// A list that lags behind a finished upload: the target's load asks for the ready metadata of its
// started transfers, and one confirmed ready is not asked again.
TEST(StoreDeviceClone, ALoadAsksForTheReadinessTheListDoesNotShow) {
  TwoMacs macs;
  CloneMac source(macs.service, macs.source);
  CloneMac target(macs.service, macs.target);
  auto request = readyRequest(macs);
  request = E::startCloneTransfer(*macs.source.client, request.id, macs.source.id(), "at-1")->cloneRequest;
  macs.script({{"clone_list_ready_lags", true}});
  // Counts only the readiness questions: GET requests whose path ends in /transfer/chunked. The
  // upload's other calls on the transfer do not match both conditions.
  const auto probes = [&] {
    std::size_t n = 0;
    for (const auto& r : macs.service.requests())
      if (r["method"] == "GET" && r["path"].get<std::string>().ends_with("/transfer/chunked")) ++n;
    return n;
  };
  const auto load = [&](CloneMac& mac) {
    const auto before = macs.service.requests().size();
    mac.controller->refreshAccountDeviceCloneRequests();
    // The list call, then whatever probes follow it, have landed once the list is published.
    EXPECT_TRUE(mac.actor.runUntil([&] {
      // A second load starts with the old list still in place, so a filled list alone would be
      // satisfied too early. A new request must have been made and loading must be over as well.
      return macs.service.requests().size() > before && !mac.controller->accountDeviceCloneRequests().empty() &&
             !mac.controller->isLoadingCloneRequests();
    }, 10s));
    return mac.controller->accountDeviceCloneRequests().at(0);
  };
  const auto ready = [](const AccountDeviceCloneRequest& r) { return r.transferPayloadReady.value_or(false); };

  // Not uploaded yet: asked, and still not ready.
  EXPECT_FALSE(ready(load(target)));
  EXPECT_EQ(probes(), 1u);
  // The source is not the target of its transfer: never asked.
  EXPECT_FALSE(ready(load(source)));
  EXPECT_EQ(probes(), 1u);

  uploadStraight(macs, source, request);
  // The list still lags, so the readiness must come from the second probe. After that the
  // confirmed answer is kept, and the next load leaves the count at 2.
  EXPECT_TRUE(ready(load(target)));
  EXPECT_EQ(probes(), 2u);
  EXPECT_TRUE(ready(load(target)));  // confirmed: the lagging list does not take it back
  EXPECT_EQ(probes(), 2u);
}

// A refused token whose refresh is refused too: the session another party saved meanwhile is taken;
// without one, this Mac signs in again with its device identity and the step runs with that session.
TEST(StoreDeviceClone, ARefusedRefreshTakesAReplacementSessionOrSignsInAsThisMac) {
  TwoMacs macs;
  CloneMac target(macs.service, macs.target);
  const auto request = readyRequest(macs);
  const auto marker = target.dir.path() / "cancel.marker";
  // Collects the token of each attempt, in order. The marker file is not created in this test, so
  // no attempt ends by cancellation.
  std::vector<std::string> tokens;
  const auto read = [&] {
    return target.await<AccountCloneResult<AccountDeviceCloneRequestEnvelope>>([&](TaskHandle t) {
      return DeviceCloneController::runResilientAccountCloneAuthorizedNetworkOperation<AccountDeviceCloneRequestEnvelope>(
          target.controller->weak(), t, request.id, marker, "Waiting",
          [&tokens, id = request.id](const AccountClient& client, const std::string& token, std::stop_token stop) {
            tokens.push_back(token);
            return E::getCloneRequest(client, id, token, stop);
          });
    });
  };
  target.firstToken = "at-stale";  // the service knows no such token: 401
  target.refreshRefused = true;

  target.saveSession("at-1");
  auto got = read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cloneRequest.id, request.id);
  // Two attempts: the stale token is refused, its refresh is refused too, and the session saved in
  // the store is taken. With a usable session at hand no sign-in by device is made.
  EXPECT_EQ(tokens, (std::vector<std::string>{"at-stale", "at-1"}));
  EXPECT_EQ(target.sessionRequests, 0);

  // Still the refused token after the five reads: signed in again as this Mac.
  tokens.clear();
  // The store holds the very token that was refused, so it does not count as a replacement and the
  // device sign-in has to follow.
  target.saveSession("at-stale");
  got = read();
  ASSERT_TRUE(got);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(target.sessionRequests, 1);
  const auto saved = *target.sessions->readSession();
  ASSERT_TRUE(saved);
  // The new session is saved in the store, and the second attempt runs with that same token, so
  // other users of the store find the renewed session too.
  EXPECT_EQ(tokens[1], saved->accessToken);
  EXPECT_NE(saved->accessToken, "at-stale");
  EXPECT_EQ(target.controller->accountDeviceCloneMessages().at(request.id), "Renewing account authorization...");

  // A saved session of another server is no renewal.
  tokens.clear();
  EXPECT_TRUE(target.sessions->writeSession({"at-other", testing::isoAfter(std::chrono::hours(1)), std::nullopt,
                                             std::nullopt, std::nullopt, "https://elsewhere.example"}));
  got = read();
  ASSERT_FALSE(got);
  // One attempt and no more: a token saved for another server must not be sent to this one, so the
  // step ends with its error.
  EXPECT_EQ(tokens, std::vector<std::string>{"at-stale"});
}

}  // namespace
}  // namespace velmora::mac
