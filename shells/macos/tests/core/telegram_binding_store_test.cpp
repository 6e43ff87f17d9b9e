// The Telegram binding store's loader and unbinding over real files: nothing written for a fresh
// Mac, leftovers without a state and a disconnected state that still holds authority cleaned up,
// an unfinished clean-up finished with its relay-only Webex identity kept, another Mac's state
// dropped, an unreadable state shown and left byte for byte, unbinding a pending binding, and the
// store ending the binding: the account's local clean-up, Cancel and Remove with their texts.

#include <gtest/gtest.h>

#include "remote_control/telegram_binding_store.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace F = NotificationConfigFiles;
using Phase = TelegramNotificationBindingPhase;

const std::string kToken(48, 't');

// A binding store over a temporary home, with helpers to lay out its files and read them back. The
// order of the members matters: the home exists before HOME points at it, the root is built from
// the home, and the store takes the root last. Nothing is created under the root until files() is
// called.
struct StoreFixture {
  testing::TempDir home;
  testing::ScopedEnv homeEnv{"HOME", home.path().string()};
  fs::path root = home.path() / "Library/Application Support/Velmora/Notifications";
  std::optional<std::string> fingerprint = std::string(64, 'f');
  // The fingerprint is read from the fixture at each call, so a test can change it later and the
  // same store sees another Mac. The lambda holds this, so the fixture has to stay where it was
  // built.
  TelegramNotificationBindingStore store{root.string(), std::nullopt, [this] { return fingerprint; }};

  // Writes only the files asked for and removes none; with no state and both flags false, just the
  // folder is made. The folder gets mode 0700 and the files 0600, set explicitly so that the umask
  // of the test run doesn't decide them.
  void files(const std::optional<TelegramNotificationBindingState>& state, bool config, bool secrets) {
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all);
    const auto write = [&](const std::string& leaf, const std::string& text) {
      testing::writeFile(root / leaf, text);
      fs::permissions(root / leaf, fs::perms::owner_read | fs::perms::owner_write);
    };
    if (state) write(F::stateLeaf, state->encoded());
    if (config) write(F::configLeaf, "[notifications]\n");
    if (secrets) write(F::secretsLeaf, F::secretsText(kToken));
  }
  bool has(const std::string& leaf) const { return fs::exists(root / leaf); }
  // Reads the disk directly and not through loadState(), which may itself change the files. The
  // file must hold a valid state.
  TelegramNotificationBindingState stored() const {
    return *TelegramNotificationBindingState::decode(testing::readFile(root / F::stateLeaf));
  }
  // The switch follows the phase: connected and pending give true, disconnected and cleanupPending
  // false. The fingerprint is copied when this is called, so changing the fixture's afterwards
  // turns the binding into another Mac's.
  TelegramNotificationBindingState binding(Phase phase) const {
    TelegramNotificationBindingState state;
    state.phase = phase;
    state.enabled = phase == Phase::connected || phase == Phase::pending;
    state.serverURL = "https://relay.example.com";
    state.clientID = "c0ffee00-0000-4000-8000-000000000001";
    state.bindingID = "6f1c0c9e-51a4-4d3c-9a55-0d1f2b3c4d5e";
    state.machineFingerprint = fingerprint;
    return state;
  }
};

TEST(TelegramBindingStore, TheLoaderHealsWhatItFinds) {
  {
    // A fresh Mac: disconnected, nothing created.
    StoreFixture f;
    const auto state = f.store.loadState();
    EXPECT_EQ(state.phase, Phase::disconnected);
    EXPECT_EQ(state.machineFingerprint, f.fingerprint);
    EXPECT_EQ(state.configPath, (f.root / F::configLeaf).string());
    // Loading must not even create the folder.
    EXPECT_FALSE(fs::exists(f.root));
  }
  {
    // Files without a state: removed, and the state says why.
    StoreFixture f;
    f.files(std::nullopt, true, true);
    const auto state = f.store.loadState();
    EXPECT_EQ(state.phase, Phase::disconnected);
    EXPECT_EQ(state.lastError, "Telegram local files exist without valid authority.");
    EXPECT_FALSE(f.has(F::configLeaf) || f.has(F::secretsLeaf));
    // The healed state is saved as well as returned, reason included.
    EXPECT_EQ(f.stored(), state);
  }
  {
    // An unfinished clean-up with a relay-only Webex identity: finished, Webex kept, Telegram off.
    StoreFixture f;
    // The phase says clean-up has begun while the configuration and secrets are still there, as
    // after an interrupted run. The loader has to finish the job and carry the recorded error
    // over.
    auto journal = f.binding(Phase::cleanupPending);
    journal.enabled = false;
    journal.webexEnabled = true;
    journal.lastError = "Telegram server authority ended.";
    f.files(journal, true, true);
    const auto state = f.store.loadState();
    EXPECT_EQ(state.phase, Phase::disconnected);
    EXPECT_TRUE(state.webexEnabled);
    EXPECT_EQ(state.clientID, journal.clientID);
    EXPECT_EQ(state.bindingID, "");
    EXPECT_EQ(state.lastError, "Telegram server authority ended.");
    EXPECT_FALSE(f.has(F::secretsLeaf));
    const auto config = testing::readFile(f.root / F::configLeaf);
    // The fixture wrote only the bare [notifications] heading, so finding these sections shows the
    // loader wrote the configuration anew.
    EXPECT_NE(config.find("[notifications.telegram]\nenabled = false\n"), std::string::npos) << config;
    EXPECT_NE(config.find("[notifications.webex]\nenabled = true\n"), std::string::npos) << config;
  }
  {
    // A disconnected state that still holds a secrets file loses it and its switches.
    StoreFixture f;
    auto state = f.binding(Phase::disconnected);
    state.enabled = false;
    state.bindingID.clear();
    // Unlike in the unfinished clean-up above, a relay switch doesn't save the configuration here:
    // the phase is already disconnected, so the leftovers go and the switch is turned off.
    state.teamsEnabled = true;
    f.files(state, true, true);
    const auto loaded = f.store.loadState();
    EXPECT_EQ(loaded.lastError, "Telegram disconnected state retained local authority.");
    EXPECT_FALSE(loaded.teamsEnabled);
    EXPECT_FALSE(f.has(F::configLeaf) || f.has(F::secretsLeaf));
  }
  {
    // This Mac's connected binding stays as it is; another Mac's is dropped.
    StoreFixture f;
    f.files(f.binding(Phase::connected), true, true);
    auto loaded = f.store.loadState();
    EXPECT_EQ(loaded.phase, Phase::connected);
    EXPECT_TRUE(f.has(F::secretsLeaf));
    // The file still carries 64 times 'f' while the store now reports 64 times 'e', so the next
    // load treats the binding as foreign.
    f.fingerprint = std::string(64, 'e');
    loaded = f.store.loadState();
    EXPECT_EQ(loaded.phase, Phase::disconnected);
    EXPECT_EQ(loaded.lastError, "Telegram device identity belongs to a different Mac. Connect Telegram again on this Mac.");
    EXPECT_EQ(loaded.machineFingerprint, f.fingerprint);
    EXPECT_FALSE(f.has(F::secretsLeaf));
  }
  {
    // An unreadable state: shown as an unfinished clean-up in memory, the file left as it was,
    // and unbinding refuses.
    StoreFixture f;
    f.files(std::nullopt, false, false);
    // Written by hand because files() can only encode valid states; the capital C makes the phase
    // unknown.
    testing::writeFile(f.root / F::stateLeaf, "{\"phase\":\"Connected\"}");
    fs::permissions(f.root / F::stateLeaf, fs::perms::owner_read | fs::perms::owner_write);
    const auto loaded = f.store.loadState();
    EXPECT_EQ(loaded.phase, Phase::cleanupPending);
    EXPECT_EQ(loaded.lastError, description(TelegramNotificationBindingError::invalidState));
    EXPECT_EQ(f.store.unbind().error(), TelegramBindingStoreError(TelegramNotificationBindingError::invalidState));
    // Checked after both the load and the refused unbinding, so neither may rewrite the file.
    EXPECT_EQ(testing::readFile(f.root / F::stateLeaf), "{\"phase\":\"Connected\"}");
  }
}

TEST(TelegramBindingStore, UnbindingEndsTheTelegramAuthorityAndKeepsARelayOnlyIdentity) {
  {
    StoreFixture f;
    f.files(f.binding(Phase::pending), true, true);
    const auto state = f.store.unbind();
    ASSERT_TRUE(state) << describe(state.error());
    EXPECT_EQ(state->phase, Phase::disconnected);
    // An unbinding that was asked for leaves no error, whereas the loader's own repairs record
    // one.
    EXPECT_EQ(state->lastError, std::nullopt);
    EXPECT_FALSE(f.has(F::configLeaf) || f.has(F::secretsLeaf));
    EXPECT_EQ(f.stored(), *state);
    EXPECT_EQ(f.store.loadState().phase, Phase::disconnected);
  }
  {
    // Teams on: its identity and configuration stay, with Telegram off; without a fingerprint too.
    StoreFixture f;
    auto connected = f.binding(Phase::connected);
    connected.teamsEnabled = true;
    f.files(connected, true, true);
    // Set after the files are written, so the stored binding still has its fingerprint. A blank
    // one counts as none, and the result drops the old value instead of keeping it.
    f.fingerprint = " ";
    const auto state = f.store.unbind();
    ASSERT_TRUE(state) << describe(state.error());
    EXPECT_TRUE(state->teamsEnabled);
    EXPECT_EQ(state->clientID, connected.clientID);
    EXPECT_EQ(state->machineFingerprint, std::nullopt);
    EXPECT_FALSE(f.has(F::secretsLeaf));
    EXPECT_NE(testing::readFile(f.root / F::configLeaf).find("[notifications.telegram]\nenabled = false\n"),
              std::string::npos);
  }
}

TEST(TelegramBindingStore, ClearingTheLocalAccountEndsTheBindingAndPublishesIt) {
  testing::StoreHarness h;
  auto& store = h.make();
  const auto& bindings = *store.telegramBindingStore();
  const fs::path root = bindings.rootDirectory();
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all);
  auto pending = TelegramNotificationBindingState{};
  pending.phase = Phase::pending;
  pending.enabled = true;
  pending.serverURL = "https://relay.example.com";
  pending.clientID = "c0ffee00-0000-4000-8000-000000000001";
  pending.bindingID = "6f1c0c9e-51a4-4d3c-9a55-0d1f2b3c4d5e";
  // It has to be the store's own fingerprint, or loadState() would drop the binding as another
  // Mac's before the test begins.
  pending.machineFingerprint = bindings.currentMachineFingerprint();
  for (const auto& [leaf, text] : {std::pair(F::stateLeaf, pending.encoded()), std::pair(F::configLeaf, std::string("x\n")),
                                   std::pair(F::secretsLeaf, F::secretsText(kToken))}) {
    testing::writeFile(root / leaf, text);
    fs::permissions(root / leaf, fs::perms::owner_read | fs::perms::owner_write);
  }
  // The files were written after the store was made, so the binding is loaded and published by
  // hand.
  store.telegramBinding.set(bindings.loadState());
  // Without this the wait below could be met at once by a binding that was never pending.
  ASSERT_EQ(store.telegramBinding().phase, Phase::pending);
  store.account().clearLocalAccountSession();
  // The result is awaited, not expected on return from the call; the disk is checked only once the
  // new phase is published.
  ASSERT_TRUE(h.runUntil([&] { return store.telegramBinding().phase == Phase::disconnected; }));
  EXPECT_FALSE(fs::exists(root / F::secretsLeaf) || fs::exists(root / F::configLeaf));
  EXPECT_EQ(bindings.loadState().phase, Phase::disconnected);
}

TEST(TelegramBindingStore, CancelAndRemoveEndTheBindingWithTheirTexts) {
  testing::StoreHarness h;
  auto& store = h.make();
  const auto& bindings = *store.telegramBindingStore();
  const fs::path root = bindings.rootDirectory();
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all);
  // Used again before each step, because ending a binding replaces the state file.
  const auto put = [&](const std::string& leaf, const std::string& text) {
    testing::writeFile(root / leaf, text);
    fs::permissions(root / leaf, fs::perms::owner_read | fs::perms::owner_write);
  };
  TelegramNotificationBindingState pending;
  pending.phase = Phase::pending;
  pending.enabled = true;
  pending.serverURL = "https://relay.example.com";
  pending.clientID = "c0ffee00-0000-4000-8000-000000000001";
  pending.bindingID = "6f1c0c9e-51a4-4d3c-9a55-0d1f2b3c4d5e";
  pending.machineFingerprint = bindings.currentMachineFingerprint();
  const auto texts = [&] { return std::pair(store.statusText(), store.output()); };

  // This time the binding is only put on disk and not published first, so Cancel has to find it
  // there.
  put(F::stateLeaf, pending.encoded());
  put(F::secretsLeaf, F::secretsText(kToken));
  store.notifications().cancelTelegramBinding();
  EXPECT_EQ(texts(), std::pair(std::string("Telegram cancelled"), std::string("Telegram connection was cancelled.")));
  EXPECT_EQ(store.telegramBinding().phase, Phase::disconnected);
  EXPECT_FALSE(fs::exists(root / F::secretsLeaf));
  EXPECT_TRUE(h.hooked("reconcileTelegramRemoteActionPolling"));

  // Busy: Remove does nothing.
  put(F::stateLeaf, pending.encoded());
  // The flag is set by hand to stand for an operation under way. The state on disk must still be
  // pending afterwards; it survives that load although Cancel has already removed the secrets
  // file.
  store.isTelegramBindingBusy.set(true);
  store.notifications().removeTelegramNotifications();
  EXPECT_EQ(bindings.loadState().phase, Phase::pending);
  store.isTelegramBindingBusy.set(false);
  store.notifications().removeTelegramNotifications();
  EXPECT_EQ(texts(), std::pair(std::string("Telegram removed"), std::string("Telegram notifications are not connected.")));
  EXPECT_EQ(bindings.loadState().phase, Phase::disconnected);
  // Remove gives the flag back itself, here after success and below after a failure; left set, it
  // would block the next Remove.
  EXPECT_FALSE(store.isTelegramBindingBusy());

  // An unreadable state: the failure's text, on the binding too, and the file kept.
  put(F::stateLeaf, "{");
  store.notifications().removeTelegramNotifications();
  const std::string invalid = description(TelegramNotificationBindingError::invalidState);
  EXPECT_EQ(texts(), std::pair(std::string("Telegram remove failed"), invalid));
  // The state file can't take the error because it has to stay as it is, so the error is shown on
  // the published binding only.
  EXPECT_EQ(store.telegramBinding().lastError, invalid);
  EXPECT_EQ(testing::readFile(root / F::stateLeaf), "{");
  EXPECT_FALSE(store.isTelegramBindingBusy());
}

}  // namespace
}  // namespace velmora::mac
