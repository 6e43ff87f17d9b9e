// The Devices page's clone parts over a real store signed in to the fake account service: another
// Mac's project offers "Request Clone to This Mac", the pairing dialog is asked, and the request
// then shows in "Clone Requests" with its status and route; a download in progress shows its stage,
// both ends' transfer identities and its cancel control, and a cancelled request when it ended. With VELMORA_SCREENSHOT_DIR set the
// page is saved there ("-dark" added with VELMORA_SCREENSHOT_APPEARANCE=dark).
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "account_devices/account_clone_endpoints.hpp"
#include "appearance_bridge.hpp"
#include "devices_page.hpp"
#include "qt_application.hpp"
#include "support/account_devices_fixture.hpp"

namespace velmora::mac {
namespace {

using testing::SoftwareDeviceProofSource;

struct TypingPrompt final : AccountClonePairingPrompting {
  std::string typed;
  int asked = 0;
  std::optional<std::string> askForPeerPairingCode(const AccountClonePeerTrustPrompt&) override {
    ++asked;
    return typed;
  }
  void presentAccountCloneTrustFailure(const std::string&) override {}
};

QStringList texts(QWidget& root, const char* name) {
  QStringList out;
  for (auto* label : root.findChildren<QLabel*>(QString::fromLatin1(name))) out << label->text();
  return out;
}

TEST(DevicesCloneRequests, AnotherMacsProjectIsAskedForAndTheRequestShows) {
  testing::application();
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  if (appearance && std::string_view(appearance) == "dark") ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::dark);
  testing::DevicesStore s;
  AppStore& store = s.make();
  ASSERT_TRUE(s.signInAndRegister());
  auto prompt = std::make_shared<TypingPrompt>();
  store.setAccountClonePairingPrompt(prompt);

  // A peer with a transfer identity publishing one project.
  const auto peer = std::make_shared<SoftwareDeviceProofSource>();
  testing::EngineIdentity identity{peer->deviceID(), peer->publicKey()};
  const auto t = identity.transfer();
  const auto client = *AccountClient::make(s.service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), peer);
  ASSERT_TRUE(AccountDeviceEndpoints::registerDevice(
      client,
      {.deviceID = peer->deviceID(), .displayName = "Studio", .platform = "macos", .requestSigningPublicKey = peer->publicKey(),
       .transferEncryptionPublicKey = t.encryptionPublicKey, .transferSigningPublicKey = t.signingPublicKey,
       .transferEncryptionFingerprint = t.fingerprints.encryption, .transferSigningFingerprint = t.fingerprints.signing},
      "at-1"));
  s.publishPeer(peer, "Studio",
                {{.id = "ide-0000000000000001", .title = "Claims", .product = "ClaimCenter", .applicationName = "cc",
                  .active = true, .status = "running",
                  .titleSemantics = AccountDeviceIDEInstance::customOrFallbackTitleSemantics}});
  DevicesPage page(store);
  page.resize(1100, 900);
  page.show();
  s.devices().refreshAccountDevices();
  ASSERT_TRUE(s.h.runUntil([&] { return !s.devices().isAccountDevicesBusy() && s.devices().accountDevices().size() == 2; }));
  page.refresh(store);
  page.findChild<QPushButton*>(QString::fromStdString("devices-sidebar-device-" + peer->deviceID()))->click();
  QTest::qWait(20);

  auto* ask = page.findChild<QPushButton*>(QString::fromStdString(peer->deviceID() + "#ide-0000000000000001"));
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->text(), "Request Clone to This Mac");
  prompt->typed = identity.pairingCode();
  ask->click();
  EXPECT_EQ(prompt->asked, 1);
  auto& clones = store.accountDeviceClones();
  ASSERT_TRUE(s.h.runUntil([&] { return clones.accountDeviceCloneRequests().size() == 1 && clones.accountDeviceCloneBusyIDs().empty(); }));
  page.refresh(store);
  QTest::qWait(20);
  const auto request = clones.accountDeviceCloneRequests()[0];
  auto* row = page.findChild<QWidget*>(QString::fromStdString("devices-clone-request-" + request.id));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(texts(*row, "devices-clone-request-status"), QStringList{"Waiting for source device"});
  EXPECT_EQ(texts(*row, "devices-clone-request-title"), QStringList{"Claims"});
  EXPECT_EQ(texts(*row, "devices-clone-request-route"), QStringList{"Studio to Ann's MacBook Pro"});
  EXPECT_EQ(texts(*row, "devices-clone-request-database"), QStringList{"Database: Not requested"});
  // This Mac asked: it may cancel, not accept.
  EXPECT_NE(row->findChild<QPushButton*>("devices-clone-request-cancel"), nullptr);
  EXPECT_EQ(row->findChild<QPushButton*>("devices-clone-request-accept"), nullptr);

  // The source accepts and starts; this Mac's download waits for the upload. The row shows the
  // download stage with an indeterminate bar and the operation's cancel control, and on request
  // both ends' identities: this Mac's as its own, the source's as trusted by its typed code.
  ASSERT_TRUE(AccountCloneEndpoints::acceptCloneRequest(client, request.id, peer->deviceID(), "at-1"));
  const auto started = AccountCloneEndpoints::startCloneTransfer(client, request.id, peer->deviceID(), "at-1");
  ASSERT_TRUE(started);
  auto ready = started->cloneRequest;
  ready.transferPayloadReady = true;
  store.deviceTransfer().downloadAccountDeviceCloneTransfer(ready, std::nullopt, false);
  ASSERT_TRUE(s.h.runUntil([&] { return clones.accountDeviceCloneProgressStates().contains(request.id); }));
  page.refresh(store);
  const auto current = [&] {
    return page.findChild<QWidget*>(QString::fromStdString("devices-clone-request-" + request.id));
  };
  EXPECT_EQ(texts(*current(), "devices-clone-request-stage"), QStringList{"Download"});
  EXPECT_EQ(current()->findChild<QProgressBar*>("devices-clone-request-progress")->maximum(), 0);
  EXPECT_EQ(current()->findChildren<QWidget*>("devices-clone-request-identity-source").size(), 0);
  auto* disclosure = current()->findChild<QPushButton*>(QString::fromStdString("clone-request-transfer-identity-" + request.id));
  ASSERT_NE(disclosure, nullptr);
  EXPECT_EQ(disclosure->accessibleDescription(), "Expand to show device and transfer fingerprints.");
  disclosure->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return current() && !texts(*current(), "devices-clone-request-trust").isEmpty(); }));
  EXPECT_EQ(texts(*current(), "devices-clone-request-trust"),
            (QStringList{"Explicitly trusted peer identity", "Current device identity"}));
  EXPECT_TRUE(texts(*current(), "devices-clone-request-identity-line")
                  .contains(QString::fromStdString("Source signing fingerprint: " + t.fingerprints.signing)));
  EXPECT_EQ(current()->findChild<QPushButton*>(QString::fromStdString("clone-request-transfer-identity-" + request.id))
                ->accessibleDescription(),
            "Collapse transfer identity details.");
  auto* cancel = current()->findChild<QPushButton*>("devices-clone-request-cancel-operation");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->text(), "Cancel operation");
  for (const char* name : {"devices-clone-request-cancel", "devices-clone-request-reject"})
    if (auto* b = current()->findChild<QPushButton*>(name)) {
      EXPECT_FALSE(b->isEnabled()) << name;
    }
  if (const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR")) {
    const bool dark = appearance && std::string_view(appearance) == "dark";
    QTest::qWait(50);  // the rebuilt rows' layout settles before the picture
    page.grab().save(QString::fromStdString(std::string(dir) + "/devices-clone-request" + (dark ? "-dark" : "") + ".png"));
  }

  // Cancelled: the request ends, with its dismiss button and the time it ended; the disclosure stays open.
  cancel->click();
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return clones.accountDeviceCloneBusyIDs().empty(); }));
  ASSERT_TRUE(s.h.runUntil([&] {
    return !clones.accountDeviceCloneRequests().empty() &&
           clones.accountDeviceCloneRequests()[0].status == AccountDeviceCloneRequestStatus::cancelled;
  }));
  page.refresh(store);
  EXPECT_EQ(texts(*current(), "devices-clone-request-status"), QStringList{"Cancelled"});
  EXPECT_NE(current()->findChild<QPushButton*>("devices-clone-request-dismiss"), nullptr);
  const auto finished = texts(*current(), "devices-clone-request-finished");
  ASSERT_EQ(finished.size(), 1);
  EXPECT_TRUE(finished[0].startsWith("Finished ")) << finished[0].toStdString();
  EXPECT_EQ(texts(*current(), "devices-clone-request-trust").size(), 2);
}

}  // namespace
}  // namespace velmora::mac
