// The store's clone controller among its neighbours: the devices screen's prepare action reaches
// it, the app's pairing dialog is asked, and a wrong code starts nothing.

#include <gtest/gtest.h>

#include "account_devices/account_clone_endpoints.hpp"
#include "support/account_devices_fixture.hpp"

namespace velmora::mac {
namespace {

using testing::SoftwareDeviceProofSource;
namespace E = AccountCloneEndpoints;

struct TypingPrompt final : AccountClonePairingPrompting {
  std::optional<std::string> typed;
  std::vector<std::string> titles, failures;
  std::optional<std::string> askForPeerPairingCode(const AccountClonePeerTrustPrompt& prompt) override {
    titles.push_back(prompt.title);
    return typed;
  }
  void presentAccountCloneTrustFailure(const std::string& message) override { failures.push_back(message); }
};

TEST(StoreDeviceCloneWiring, APrepareWithAWrongCodeStartsNothing) {
  testing::DevicesStore s;
  AppStore& store = s.make();
  ASSERT_TRUE(s.signInAndRegister());
  auto prompt = std::make_shared<TypingPrompt>();
  store.setAccountClonePairingPrompt(prompt);

  // Another Mac of the account with a transfer identity asks this Mac for a project.
  const auto peer = std::make_shared<SoftwareDeviceProofSource>();
  testing::EngineIdentity peerIdentity{peer->deviceID(), peer->publicKey()};
  const auto t = peerIdentity.transfer();
  const auto peerClient =
      *AccountClient::make(s.service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), peer);
  ASSERT_TRUE(AccountDeviceEndpoints::registerDevice(
      peerClient,
      {.deviceID = peer->deviceID(), .displayName = "Studio", .platform = "macos", .requestSigningPublicKey = peer->publicKey(),
       .transferEncryptionPublicKey = t.encryptionPublicKey, .transferSigningPublicKey = t.signingPublicKey,
       .transferEncryptionFingerprint = t.fingerprints.encryption, .transferSigningFingerprint = t.fingerprints.signing},
      "at-1"));
  const auto me = s.signer->deviceID();
  const auto created = E::createCloneRequest(peerClient, peer->deviceID(), me, peer->deviceID(), "ide-1", false, "at-1");
  ASSERT_TRUE(created);
  const auto myClient =
      *AccountClient::make(s.service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), s.signer);
  const auto accepted = E::acceptCloneRequest(myClient, created->cloneRequest.id, me, "at-1");
  ASSERT_TRUE(accepted);
  s.devices().refreshAccountDevices();
  ASSERT_TRUE(s.h.runUntil([&] { return !s.devices().isAccountDevicesBusy() && s.devices().accountDevices().size() == 2; }));

  const auto before = s.service.requests().size();
  prompt->typed = "ZZZZ-ZZZZ-ZZZZ-ZZZZ";
  store.deviceTransfer().prepareAccountDeviceCloneTransfer(accepted->cloneRequest);
  const auto& clones = store.accountDeviceClones();
  EXPECT_EQ(prompt->titles, std::vector<std::string>{"Enter Peer Pairing Code"});
  EXPECT_EQ(clones.accountDeviceCloneMessages().at(accepted->cloneRequest.id),
            "Pairing code did not match the peer device. The remote clone was blocked and no trust was saved.");
  EXPECT_EQ(prompt->failures.size(), 1u);
  EXPECT_TRUE(clones.accountDeviceCloneBusyIDs().empty());
  EXPECT_TRUE(clones.trustedPeerFingerprints().empty());
  EXPECT_EQ(s.service.requests().size(), before);
}

}  // namespace
}  // namespace velmora::mac
