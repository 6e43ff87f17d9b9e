// The store's clone controller among its neighbours: the devices screen's prepare action reaches
// it, the app's pairing dialog is asked, and a wrong code starts nothing; the right one prepares
// the project this Mac published under the id the request names, from its folder.

#include <gtest/gtest.h>

#include "account_devices/account_clone_endpoints.hpp"
#include "remote_control/device_snapshot_builder.hpp"
#include "support/account_devices_fixture.hpp"

namespace velmora::mac {
namespace {

using testing::SoftwareDeviceProofSource;
namespace E = AccountCloneEndpoints;

// Plays the person at the pairing dialog: it answers at once with whatever `typed` holds and logs
// each title and failure message, so a test can check how often the dialog was asked. While
// `typed` is unset the answer is nullopt, meaning no code at all.
struct TypingPrompt final : AccountClonePairingPrompting {
  std::optional<std::string> typed;
  std::vector<std::string> titles, failures;
  std::optional<std::string> askForPeerPairingCode(const AccountClonePeerTrustPrompt& prompt) override {
    titles.push_back(prompt.title);
    return typed;
  }
  void presentAccountCloneTrustFailure(const std::string& message) override { failures.push_back(message); }
};

// Another Mac of the account, registered with a transfer identity.
struct Peer {
  // Members are initialised in the order they are declared, and both `identity` and `client` are
  // built from `signer`, so it has to stay first.
  std::shared_ptr<SoftwareDeviceProofSource> signer = std::make_shared<SoftwareDeviceProofSource>();
  testing::EngineIdentity identity{signer->deviceID(), signer->publicKey()};
  AccountClient client;
  explicit Peer(testing::DevicesStore& s)
      : client(*AccountClient::make(s.service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), signer)) {
    const auto t = identity.transfer();
    // ASSERT_TRUE returns from the enclosing function and so can't be used in a constructor. With
    // EXPECT_TRUE a failed registration marks the test as failed but lets it run on.
    EXPECT_TRUE(AccountDeviceEndpoints::registerDevice(
        client,
        {.deviceID = signer->deviceID(), .displayName = "Studio", .platform = "macos",
         .requestSigningPublicKey = signer->publicKey(), .transferEncryptionPublicKey = t.encryptionPublicKey,
         .transferSigningPublicKey = t.signingPublicKey, .transferEncryptionFingerprint = t.fingerprints.encryption,
         .transferSigningFingerprint = t.fingerprints.signing},
        "at-1"));
  }
};

TEST(StoreDeviceCloneWiring, APrepareWithAWrongCodeStartsNothing) {
  testing::DevicesStore s;
  AppStore& store = s.make();
  ASSERT_TRUE(s.signInAndRegister());
  auto prompt = std::make_shared<TypingPrompt>();
  // The test keeps its own pointer to the prompt, so it can set `typed` later and read the logs
  // after the store has used it.
  store.setAccountClonePairingPrompt(prompt);

  // Another Mac of the account with a transfer identity asks this Mac for a project.
  const Peer peer(s);
  const auto& peerClient = peer.client;
  const auto me = s.signer->deviceID();
  const std::string& peerID = peer.signer->deviceID();
  // The peer's client creates the request and this Mac's own client accepts it. Both calls pass
  // "at-1"; the signer each client was made with tells the two Macs apart.
  const auto created = E::createCloneRequest(peerClient, peerID, me, peerID, "ide-1", false, "at-1");
  ASSERT_TRUE(created);
  const auto myClient =
      *AccountClient::make(s.service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), s.signer);
  const auto accepted = E::acceptCloneRequest(myClient, created->cloneRequest.id, me, "at-1");
  ASSERT_TRUE(accepted);
  s.devices().refreshAccountDevices();
  // Two devices are expected: this Mac and the peer. Waiting for the refresh to go idle also keeps
  // its own traffic out of the request count taken next.
  ASSERT_TRUE(s.h.runUntil([&] { return !s.devices().isAccountDevicesBusy() && s.devices().accountDevices().size() == 2; }));

  const auto before = s.service.requests().size();
  prompt->typed = "ZZZZ-ZZZZ-ZZZZ-ZZZZ";
  store.deviceTransfer().prepareAccountDeviceCloneTransfer(accepted->cloneRequest);
  // Nothing is awaited here, so the question, the refusal and its message must all have happened
  // by the time the prepare call returns.
  const auto& clones = store.accountDeviceClones();
  EXPECT_EQ(prompt->titles, std::vector<std::string>{"Enter Peer Pairing Code"});
  EXPECT_EQ(clones.accountDeviceCloneMessages().at(accepted->cloneRequest.id),
            "Pairing code did not match the peer device. The remote clone was blocked and no trust was saved.");
  EXPECT_EQ(prompt->failures.size(), 1u);
  EXPECT_TRUE(clones.accountDeviceCloneBusyIDs().empty());
  EXPECT_TRUE(clones.trustedPeerFingerprints().empty());
  // An unchanged count shows that the refused prepare sent nothing to the account service.
  EXPECT_EQ(s.service.requests().size(), before);
}

TEST(StoreDeviceCloneWiring, APrepareFindsThePublishedProjectByItsIdAndHandsItsFolderToTheEngine) {
  testing::DevicesStore s;
  const std::string root = (s.h.home.path() / "Projects/pc-main").string();
  s.discoveredProjects = {testing::discoveryEntryJSON("a", root)};
  AppStore& store = s.make();
  ASSERT_TRUE(s.startPolling(root));
  ASSERT_TRUE(s.signInAndRegister());
  auto prompt = std::make_shared<TypingPrompt>();
  store.setAccountClonePairingPrompt(prompt);

  const Peer peer(s);
  const auto& peerClient = peer.client;
  const auto me = s.signer->deviceID();
  // The id this Mac's snapshot gives the project, and an id it never published.
  const std::string published = AccountDeviceSnapshotBuilder::redactedIDEInstanceID(root, "Server");
  const auto myClient =
      *AccountClient::make(s.service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), s.signer);
  std::vector<AccountDeviceCloneRequest> requests;
  // The order matters below: requests[0] names the id that was never published, requests[1] the
  // published one.
  for (const std::string& id : {std::string("ide-0000000000000009"), published}) {
    const std::string& peerID = peer.signer->deviceID();
    const auto created = E::createCloneRequest(peerClient, peerID, me, peerID, id, false, "at-1");
    ASSERT_TRUE(created);
    const auto accepted = E::acceptCloneRequest(myClient, created->cloneRequest.id, me, "at-1");
    ASSERT_TRUE(accepted);
    requests.push_back(accepted->cloneRequest);
  }
  s.devices().refreshAccountDevices();
  ASSERT_TRUE(s.h.runUntil([&] { return !s.devices().isAccountDevicesBusy() && s.devices().accountDevices().size() == 2; }));
  // Signing in restarted monitoring: the project is this Mac's to offer again once discovery has
  // found it anew.
  ASSERT_TRUE(s.h.runUntil([&] {
    return store.discovery().ideMembershipCoordinator().publishableEntries(store.ideDiscoveryEntries()).size() == 1;
  }));
  // The peer's own code stays set for both prepares, so a mismatch can't be what stops the first
  // one.
  prompt->typed = peer.identity.pairingCode();
  const auto& clones = store.accountDeviceClones();
  // Waits until the request's id has left the busy set. A prepare that ended within its own call
  // passes on the first check, and the result is false if the wait gives up.
  const auto settled = [&](const std::string& id) {
    return s.h.runUntil([&] { return !clones.accountDeviceCloneBusyIDs().contains(id); });
  };

  // The unknown id reaches no engine run.
  const int before = s.h.calls("transfer");
  store.deviceTransfer().prepareAccountDeviceCloneTransfer(requests[0]);
  ASSERT_TRUE(settled(requests[0].id));
  EXPECT_EQ(clones.accountDeviceCloneMessages().at(requests[0].id), "Source IDE is no longer available.");
  // Argument 1 is the engine's subcommand. Setting up the device's identity is allowed here, but
  // no clone work is; if no call was made, the loop has nothing to check.
  for (int call = before + 1; call <= s.h.calls("transfer"); ++call)
    EXPECT_EQ(s.h.arguments("transfer", call).at(1), "init-device");

  // The published one is prepared from its folder under its title.
  store.deviceTransfer().prepareAccountDeviceCloneTransfer(requests[1]);
  ASSERT_TRUE(settled(requests[1].id));
  std::vector<std::string> prepared;
  // `before` still dates from ahead of the first prepare, which does no harm because the loop
  // above found only "init-device" calls there. If several calls match, the last one is kept.
  for (int call = before + 1; call <= s.h.calls("transfer"); ++call)
    if (s.h.arguments("transfer", call).at(1) == "prepare-account-clone") prepared = s.h.arguments("transfer", call);
  ASSERT_FALSE(prepared.empty()) << clones.accountDeviceCloneMessages().at(requests[1].id);
  // Gives the argument that follows an option, or an empty string when the option is absent or
  // comes last, so a missing option fails the comparison instead of reading past the end.
  const auto after = [&](const std::string& option) {
    const auto at = std::find(prepared.begin(), prepared.end(), option);
    return at == prepared.end() || at + 1 == prepared.end() ? std::string() : *(at + 1);
  };
  EXPECT_EQ(after("--project-root"), root);
  EXPECT_EQ(after("--project-name"), "pc-main");
  EXPECT_EQ(after("--source-ide-instance-id"), published);
}

// Operations are begun and finished directly on the clone controller under made-up ids, so no
// peer, request or engine run is needed. Two of them overlap to tell "one has finished" apart from
// "none is left".
TEST(StoreDeviceCloneWiring, TheSessionsValidationWaitsForTheLastCloneOperation) {
  testing::DevicesStore s;
  AppStore& store = s.make();
  ASSERT_TRUE(s.signInAndRegister());
  auto& clones = store.accountDeviceClones();
  auto& session = store.accountSession();
  ASSERT_TRUE(clones.beginAccountDeviceCloneOperation("r1", "Preparing encrypted clone...",
                                                     AccountCloneTransferStage::prepare));
  ASSERT_TRUE(clones.beginAccountDeviceCloneOperation("r2", "Downloading encrypted clone...",
                                                     AccountCloneTransferStage::download));
  // `auto` takes a copy, so the later comparison is with the state as it was before the retry.
  const auto state = store.accountAuthState();

  // Postponed while clone work runs: the account's state stays as it is.
  session.startAccountSessionValidationRetry();
  EXPECT_TRUE(session.accountSessionValidationDeferredForClone());
  EXPECT_EQ(store.accountAuthState(), state);
  clones.finishAccountDeviceCloneOperation("r1");
  EXPECT_TRUE(session.accountSessionValidationDeferredForClone()) << "one operation still runs";

  // The last one ends: the postponed validation runs and settles signed in.
  clones.finishAccountDeviceCloneOperation("r2");
  EXPECT_FALSE(session.accountSessionValidationDeferredForClone());
  // The deferred flag drops as soon as the last operation finishes, but the validation itself
  // takes longer. The account was already signed in, so the wait also requires the session to be
  // idle.
  ASSERT_TRUE(s.h.runUntil([&] { return !session.isAccountAuthBusy() && store.accountAuthState().isAuthenticated(); }));
}

}  // namespace
}  // namespace velmora::mac
