// The binding store's transitions over real files: a binding begun, polled to connected and to
// expired, its Telegram switch; the relay-only Webex and Teams switches and re-identification;
// a binding installed or adopted from the account's recovery; the managed override blocks; and
// every relay-driven operation refused without this Mac's fingerprint.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "remote_control/telegram_binding_store.hpp"
#include "support/mac_test_support.hpp"
#include "text/text.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace F = NotificationConfigFiles;
using Phase = TelegramNotificationBindingPhase;
using Error = TelegramNotificationBindingError;
using Channel = ServerLifecycleNotificationChannel;

const std::string kRelay = "https://relay.example.com";
const std::string kClient = "c0ffee00-0000-4000-8000-000000000001";
const std::string kBinding = "6f1c0c9e-51a4-4d3c-9a55-0d1f2b3c4d5e";
const std::string kLink = "https://t.me/VelmoraRelayBot?start=QX_abc123";
const std::string kBindingToken = std::string(40, 'r') + "-_relay01";

struct Fixture {
  testing::TempDir home;
  fs::path root = home.path() / "Notifications";
  std::optional<std::string> fingerprint = std::string(64, 'f');
  TelegramNotificationBindingStore store{root.string(), (home.path() / "Device").string(), [this] { return fingerprint; }};

  bool has(const std::string& leaf) const { return fs::exists(root / leaf); }
  std::string read(const std::string& leaf) const { return testing::readFile(root / leaf); }
  static unsigned mode(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
  }
  TelegramBindingSessionPayload answer(const std::string& status) const {
    TelegramBindingSessionPayload payload;
    payload.bindingID = kBinding;
    payload.clientID = kClient;
    payload.status = status;
    return payload;
  }
  TelegramNotificationBindingState begin(const std::string& server = kRelay, const std::string& client = kClient) {
    auto begun =
        store.beginServerBinding(server, client, kBinding, kLink, "2027-01-01T00:00:00Z", " " + kBindingToken + "\n");
    EXPECT_TRUE(begun) << describe(begun.error());
    return begun ? *begun : TelegramNotificationBindingState{};
  }
};

bool telegramOn(const std::string& config, bool on) {
  return config.find(std::string("[notifications.telegram]\nenabled = ") + (on ? "true" : "false") + "\n") !=
         std::string::npos;
}

TEST(TelegramBindingTransitions, ABindingBegunPolledToConnectedSwitchedAndExpired) {
  Fixture f;
  const auto pending = f.begin();
  EXPECT_EQ(pending.phase, Phase::pending);
  EXPECT_TRUE(pending.enabled);
  EXPECT_EQ(pending.deepLink, kLink);
  EXPECT_EQ(pending.lastError, std::nullopt);
  EXPECT_EQ(f.store.loadState(), pending);
  // The engine's two files, owner-only: the thirty lines with Telegram on, the token alone.
  const std::string config = f.read(F::configLeaf);
  EXPECT_EQ(config, F::generatedConfigurationText({f.root.string(), kRelay, kClient, (f.home.path() / "Device").string(),
                                                   true, false, false},
                                                  std::nullopt));
  EXPECT_EQ(std::count(config.begin(), config.end(), '\n'), 30);
  EXPECT_EQ(f.read(F::secretsLeaf), "[telegram]\nauth_token = \"" + kBindingToken + "\"\n");
  EXPECT_EQ(Fixture::mode(f.root / F::configLeaf), 0600u);
  EXPECT_EQ(Fixture::mode(f.root / F::secretsLeaf), 0600u);
  EXPECT_EQ(*f.store.relayAccessToken(), kBindingToken);

  // A second begin, an untrusted link, another binding's answer: refused, nothing written.
  EXPECT_EQ(f.store.beginServerBinding(kRelay, kClient, kBinding, kLink, "", kBindingToken).error(),
            TelegramBindingStoreError(Error::cleanupRequired));
  EXPECT_EQ(f.store.beginServerBinding(kRelay, kClient, kBinding, "", "", kBindingToken).error(),
            TelegramBindingStoreError(Error::invalidDeepLink));
  auto other = f.answer("connected");
  other.bindingID = "00000000-0000-4000-8000-000000000009";
  EXPECT_EQ(f.store.updateFromServerSession(kRelay, other).error(),
            TelegramBindingStoreError(Error::bindingIdentityMismatch));
  EXPECT_EQ(f.store.updateFromServerSession(kRelay, f.answer("cleanup_pending")).error(),
            TelegramBindingStoreError(Error::invalidState));
  EXPECT_EQ(f.store.loadState(), pending);

  // Connected without an expiry: the link cleared, the expiry and the switch kept.
  auto confirmed = f.answer("connected");
  confirmed.telegramUser = "@ann";
  const auto connected = f.store.updateFromServerSession(kRelay + "/", confirmed);
  ASSERT_TRUE(connected) << describe(connected.error());
  EXPECT_EQ(connected->phase, Phase::connected);
  EXPECT_TRUE(connected->enabled);
  EXPECT_EQ(connected->deepLink, "");
  EXPECT_EQ(connected->expiresAt, "2027-01-01T00:00:00Z");
  EXPECT_EQ(connected->telegramUser, "@ann");

  // The Telegram switch: the configuration follows, the binding and its secrets stay.
  const auto off = f.store.setNotificationDeliveryEnabled(false);
  ASSERT_TRUE(off) << describe(off.error());
  EXPECT_EQ(off->phase, Phase::connected);
  EXPECT_FALSE(off->enabled);
  EXPECT_TRUE(telegramOn(f.read(F::configLeaf), false));
  EXPECT_TRUE(f.has(F::secretsLeaf));
  ASSERT_TRUE(f.store.setNotificationDeliveryEnabled(true));
  EXPECT_TRUE(telegramOn(f.read(F::configLeaf), true));

  // Expired: Telegram off, no secrets, no configuration (no relay channel), the binding id kept.
  const auto expired = f.store.updateFromServerSession(kRelay, f.answer("expired"));
  ASSERT_TRUE(expired) << describe(expired.error());
  EXPECT_EQ(expired->phase, Phase::expired);
  EXPECT_FALSE(expired->enabled);
  EXPECT_EQ(expired->bindingID, kBinding);
  EXPECT_EQ(expired->lastError, std::nullopt);
  EXPECT_FALSE(f.has(F::secretsLeaf) || f.has(F::configLeaf));
  EXPECT_EQ(f.store.relayAccessToken().error(), TelegramBindingStoreError(Error::bindingNotConnected));
  EXPECT_EQ(f.store.setNotificationDeliveryEnabled(true).error(), TelegramBindingStoreError(Error::bindingNotConnected));
  EXPECT_EQ(f.store.beginServerBinding(kRelay, kClient, kBinding, kLink, "", kBindingToken).error(),
            TelegramBindingStoreError(Error::cleanupRequired));
  ASSERT_TRUE(f.store.unbind());
  f.begin();

  // Without a fingerprint every relay-driven operation is refused and the authority goes.
  f.fingerprint = std::nullopt;
  EXPECT_EQ(f.store.setNotificationDeliveryEnabled(false).error(),
            TelegramBindingStoreError(Error::machineFingerprintUnavailable));
  EXPECT_FALSE(f.has(F::secretsLeaf) || f.has(F::configLeaf));
  EXPECT_EQ(f.store.loadState().phase, Phase::disconnected);
}

TEST(TelegramBindingTransitions, RelayOnlySwitchesAndReIdentification) {
  Fixture f;
  // Teams alone, without any Telegram binding: a configuration with Telegram off.
  auto teams = f.store.setServerLifecycleNotificationEnabled(Channel::teams, true, kRelay, kClient);
  ASSERT_TRUE(teams) << describe(teams.error());
  EXPECT_EQ(teams->phase, Phase::disconnected);
  EXPECT_TRUE(teams->teamsEnabled);
  EXPECT_EQ(teams->clientID, kClient);
  const std::string config = f.read(F::configLeaf);
  EXPECT_TRUE(telegramOn(config, false));
  EXPECT_NE(config.find("[notifications.teams]\nenabled = true\n"), std::string::npos);
  EXPECT_FALSE(f.has(F::secretsLeaf));
  EXPECT_EQ(f.store.loadState(), *teams);

  // A Telegram binding under another client id is refused and leaves Teams' configuration.
  EXPECT_EQ(
      f.store.beginServerBinding(kRelay, "00000000-0000-4000-8000-000000000002", kBinding, kLink, "", kBindingToken)
          .error(),
      TelegramBindingStoreError(Error::bindingIdentityMismatch));
  EXPECT_EQ(f.read(F::configLeaf), config);

  // Re-identifying: the same identity writes nothing; a new device id rewrites both files.
  const auto same = f.store.reconcileRelayOnlyAccountDeviceIdentity(kRelay + "/", kClient);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->lastUpdatedUnixMs, teams->lastUpdatedUnixMs);
  const std::string moved = "0B8C1F2E-6A3D-4C5B-9E7F-1A2B3C4D5E6F";
  const auto reidentified = f.store.reconcileRelayOnlyAccountDeviceIdentity(kRelay, moved);
  ASSERT_TRUE(reidentified);
  EXPECT_EQ(reidentified->clientID, text::ascii_lower(moved));
  EXPECT_NE(f.read(F::configLeaf).find("client_id = \"" + text::ascii_lower(moved) + "\""), std::string::npos);
  EXPECT_EQ(f.store.reconcileRelayOnlyAccountDeviceIdentity(kRelay, "not-a-uuid").error(),
            TelegramBindingStoreError(Error::invalidState));

  // Teams off with Webex off: the configuration and the identity go; on again writes it back.
  const auto none = f.store.setServerLifecycleNotificationEnabled(Channel::teams, false, kRelay, text::ascii_lower(moved));
  ASSERT_TRUE(none) << describe(none.error());
  EXPECT_EQ(none->serverURL, "");
  EXPECT_EQ(none->clientID, "");
  EXPECT_FALSE(f.has(F::configLeaf));
  ASSERT_TRUE(f.store.setServerLifecycleNotificationEnabled(Channel::webex, true, kRelay, kClient));
  EXPECT_TRUE(telegramOn(f.read(F::configLeaf), false));

  // A Telegram binding under the same relay, written with a trailing "/", keeps Webex on.
  const auto pending = f.begin(kRelay + "/", kClient);
  EXPECT_TRUE(pending.webexEnabled);
  EXPECT_NE(f.read(F::configLeaf).find("[notifications.webex]\nenabled = true\n"), std::string::npos);
  EXPECT_TRUE(telegramOn(f.read(F::configLeaf), true));
  // While the binding holds authority the relay switch needs its token.
  fs::remove(f.root / F::secretsLeaf);
  EXPECT_EQ(f.store.setServerLifecycleNotificationEnabled(Channel::teams, true, kRelay, kClient).error(),
            TelegramBindingStoreError(Error::invalidRelayAccessToken));
}

TEST(TelegramBindingTransitions, InstallingAndAdoptingTheAccountsConnectedBinding) {
  Fixture f;
  auto recovered = f.answer("connected");
  recovered.chatIDPreview = "***42";
  EXPECT_EQ(f.store.installAccountRecoveredConnectedServerBinding(kRelay, kClient, f.answer("Connected"), kBindingToken)
                .error(),
            TelegramBindingStoreError(Error::bindingNotConnected));
  EXPECT_EQ(f.store.installAccountRecoveredConnectedServerBinding(kRelay, kClient, recovered, "short").error(),
            TelegramBindingStoreError(Error::invalidRelayAccessToken));
  EXPECT_FALSE(fs::exists(f.root));
  // The expected id in upper case is the same device; the lower-case form is stored.
  const auto installed = f.store.installAccountRecoveredConnectedServerBinding(kRelay, text::ascii_upper(kClient),
                                                                               recovered, kBindingToken);
  ASSERT_TRUE(installed) << describe(installed.error());
  EXPECT_EQ(installed->phase, Phase::connected);
  EXPECT_TRUE(installed->enabled);
  EXPECT_EQ(installed->clientID, kClient);
  EXPECT_EQ(installed->chatIDPreview, "***42");
  EXPECT_TRUE(telegramOn(f.read(F::configLeaf), true));

  // Adopting a reissued credential: the old ids are checked, the answer's new client id kept.
  const std::string newClient = "11111111-2222-4333-8444-555555555555";
  auto reissued = f.answer("connected");
  reissued.clientID = newClient;
  const std::string newToken(64, 'n');
  EXPECT_EQ(f.store.adoptAccountRecoveredConnectedServerBinding(kRelay, newClient, kBinding, reissued, newToken).error(),
            TelegramBindingStoreError(Error::bindingIdentityMismatch));
  const auto adopted = f.store.adoptAccountRecoveredConnectedServerBinding(kRelay, kClient, kBinding, reissued, newToken);
  ASSERT_TRUE(adopted) << describe(adopted.error());
  EXPECT_EQ(adopted->clientID, newClient);
  EXPECT_EQ(adopted->chatIDPreview, "***42");
  EXPECT_EQ(*f.store.relayAccessToken(), newToken);
  EXPECT_NE(f.read(F::configLeaf).find("client_id = \"" + newClient + "\""), std::string::npos);
  // Restoring the credential of the same binding.
  ASSERT_TRUE(f.store.restoreConnectedServerBindingCredential(kRelay, newClient, kBinding, kBindingToken));
  EXPECT_EQ(*f.store.relayAccessToken(), kBindingToken);

  // A connected binding is not installed over, and adopting needs one.
  EXPECT_EQ(f.store.installAccountRecoveredConnectedServerBinding(kRelay, newClient, reissued, kBindingToken).error(),
            TelegramBindingStoreError(Error::cleanupRequired));
  ASSERT_TRUE(f.store.unbind());
  EXPECT_EQ(
      f.store.adoptAccountRecoveredConnectedServerBinding(kRelay, newClient, kBinding, reissued, kBindingToken).error(),
      TelegramBindingStoreError(Error::bindingNotConnected));
}

TEST(TelegramBindingTransitions, TheManagedBlocksOfTheGeneratedConfiguration) {
  Fixture f;
  // No configuration yet: nothing to write into.
  ASSERT_TRUE(f.store.syncMonitoringCompanyOverrides({{"/p", "Acme"}}));
  EXPECT_FALSE(fs::exists(f.root));
  f.begin();
  const std::string full = f.read(F::configLeaf);

  // A company block after one empty line; a second run gives the same bytes.
  ASSERT_TRUE(f.store.syncMonitoringCompanyOverrides({{" /b ", " Zeta "}, {"/a", "Acme \"One\""}, {"  ", "x"}, {"/c", " "}}));
  const std::string withCompany = f.read(F::configLeaf);
  EXPECT_EQ(withCompany, full + "\n" + F::companyBlock().startMarker + "\n[monitoring.company_overrides]\n" +
                             "\"/a\" = \"Acme \\\"One\\\"\"\n\"/b\" = \"Zeta\"\n" + F::companyBlock().endMarker + "\n");
  ASSERT_TRUE(f.store.syncMonitoringCompanyOverrides({{"/b", "Zeta"}, {"/a", "Acme \"One\""}}));
  EXPECT_EQ(f.read(F::configLeaf), withCompany);

  // The delivery block follows; a full rewrite puts both back in their fixed order.
  ASSERT_TRUE(f.store.syncMonitoringNotificationDeliveryOverrides({{"/a", false}}));
  ASSERT_TRUE(f.store.syncMonitoringDetailedMessageOverrides({{"/a", true}}));
  ASSERT_TRUE(f.store.setServerLifecycleNotificationEnabled(Channel::webex, true, kRelay, kClient));
  const std::string rewritten = f.read(F::configLeaf);
  EXPECT_LT(rewritten.find(F::detailedMessageBlock().startMarker), rewritten.find(F::notificationDeliveryBlock().startMarker));
  // The first sync after it moves its block to the end, leaving one empty line where it stood.
  ASSERT_TRUE(f.store.syncMonitoringDetailedMessageOverrides({{"/a", true}}));
  const std::string moved = f.read(F::configLeaf);
  EXPECT_GT(moved.find(F::detailedMessageBlock().startMarker), moved.find(F::notificationDeliveryBlock().endMarker));
  EXPECT_EQ(moved.find("\n\n\n"), std::string::npos);

  // An empty map (or blank keys only) removes the block; the rest is trimmed, ending in one line feed.
  ASSERT_TRUE(f.store.syncMonitoringDetailedMessageOverrides({{" ", true}}));
  ASSERT_TRUE(f.store.syncMonitoringNotificationDeliveryOverrides({}));
  ASSERT_TRUE(f.store.syncMonitoringCompanyOverrides({}));
  ASSERT_TRUE(f.store.setServerLifecycleNotificationEnabled(Channel::webex, false, kRelay, kClient));
  EXPECT_EQ(f.read(F::configLeaf), full);

  // A start marker without its end stays, and the new block follows it.
  const std::string broken = full + F::companyBlock().startMarker + "\n";
  testing::writeFile(f.root / F::configLeaf, broken);
  fs::permissions(f.root / F::configLeaf, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(f.store.syncMonitoringCompanyOverrides({{"/a", "Acme"}}));
  EXPECT_TRUE(f.read(F::configLeaf).starts_with(broken + "\n" + F::companyBlock().startMarker + "\n[monitoring"));
}

}  // namespace
}  // namespace velmora::mac
