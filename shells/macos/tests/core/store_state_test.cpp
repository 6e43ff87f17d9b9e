// The store as it is built: its preferences, published state and observers, sections and display
// setters, mutation guards, alert queue, and the per-IDE choices it keeps.

#include <gtest/gtest.h>

#include "support/mac_records.hpp"
#include "support/notification_center.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using testing::ide;
using testing::StoreHarness;

TEST(AppStoreConstruction, FreshUserGetsEveryDefault) {
  StoreHarness h;
  auto& store = h.make();
  EXPECT_EQ(store.selection(), AppStore::Selection::overview);
  EXPECT_EQ(store.statusText(), "Idle");
  EXPECT_FALSE(store.processPresentation().snapshot);
  EXPECT_FALSE(store.processScanError() || store.processMonitorError() || store.serverActionSafetyAlert());
  EXPECT_TRUE(std::holds_alternative<AccountAuthState::Checking>(store.accountAuthState().value));
  EXPECT_TRUE(store.notifications().systemSecurityNotificationsEnabled());
  EXPECT_FALSE(store.notifications().systemLifecycleNotificationsEnabled());
  for (const bool on :
       {store.lightweightIDE().usesLightweightIDEByDefault(), store.buildAccelerator().usesBuildAcceleratorByDefault(),
        store.minimalUITheme().usesMinimalUIThemeByDefault(),
        store.fastServerMode().automaticallyAppliesFastServerMode(), store.automaticallyAppliesLightweightMode(),
        store.idePreferences().automaticallyAppliesPowerSaveModeForNewIDEs(),
        store.idePreferences().automaticallyAppliesNotificationDeliveryForNewIDEs(), store.forceCloseIDEOnTimeout(),
        store.isMainWindowAlwaysOnTop()})
    EXPECT_TRUE(on);
  for (const bool off :
       {store.blockServerStartOnLowMemory(), store.showsProjectImportButton(), store.showsOverviewLightningSwitch(),
        store.showsOverviewDetailedMetrics(), store.idePreferences().automaticallyAppliesDetailedMessagesForNewIDEs()})
    EXPECT_FALSE(off);
  EXPECT_EQ(store.applicationAppearanceMode(), ApplicationAppearanceMode::system);
  EXPECT_EQ(store.overviewResourceTotalsMode(), OverviewResourceTotalsMode::overall);
  // Security alerts on by default only: no authorization refresh; no app bundle: no drain loops.
  EXPECT_FALSE(store.startedAuthorizationRefreshTask());
  EXPECT_FALSE(store.startedDrainLoopTask());
  EXPECT_TRUE(store.allowsLiveWorkspaceOperations());
}

TEST(AppStoreConstruction, StoredPreferencesAndTheirUnreadableForms) {
  StoreHarness h;
  auto& d = *h.defaults;
  d.set("selectedIDEApplications", UserDefaults::Dictionary{{"a", std::string("Server")}, {"b", std::int64_t{1}}});
  d.set("selectedIDEEnvironments", UserDefaults::Dictionary{{"a", std::string("dev")}});
  d.set("idePowerSaveModes",
        UserDefaults::Dictionary{{"a", false}, {"b", std::string("maybe")}, {" c", std::string(" YES ")}});
  d.set("usesLightweightIDEByDefault.v1", "Off ");
  d.set("lightweightIDEProjectOverrides.v1", UserDefaults::Dictionary{{"  ", std::string("on")}, {"/w/p/", true}});
  d.set("knownIDEEntryIDs", std::vector<std::string>{" a ", "", "b"});
  d.set("ideLoginPasswordAccounts", std::vector<std::string>{"a", "b"});
  d.set("velmora.nativeSystemNotifications.securityAlerts", true);
  d.set("applicationAppearance.v1", " Dark ");
  d.set("blockServerStartOnLowMemory.v1", "true");
  auto dependencies = h.dependencies();
  dependencies.loginProbeCredentialStore = std::make_shared<LoginProbeCredentialStore>(
      LoginProbeCredentialStore::defaultService, LoginProbeCredentialStore::Mode::inMemory);
  (void)dependencies.loginProbeCredentialStore->writePassword("secret", "a");
  (void)dependencies.loginProbeCredentialStore->writePassword("", "b");
  auto& store = h.make(dependencies);
  EXPECT_TRUE(store.idePreferences().selectedIDEApplications().empty());  // one value that is not text
  EXPECT_EQ(store.idePreferences().selectedIDEEnvironments().at("a"), "dev");
  EXPECT_EQ(store.idePreferences().idePowerSaveModes(),
            (std::map<std::string, std::string>{{"a", "off"}, {" c", "on"}}));
  EXPECT_FALSE(store.lightweightIDE().usesLightweightIDEByDefault());
  EXPECT_EQ(store.lightweightIDE().lightweightIDEProjectOverrides(),
            (std::map<std::string, std::string>{{"/w/p", "on"}}));
  EXPECT_EQ(store.discovery().knownIDEEntryIDs(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(store.ideLogin().ideLoginPasswords(), (std::map<std::string, std::string>{{"a", "secret"}}));
  EXPECT_EQ(store.applicationAppearanceMode(), ApplicationAppearanceMode::dark);
  EXPECT_FALSE(store.blockServerStartOnLowMemory());
  EXPECT_TRUE(store.startedAuthorizationRefreshTask());
  const auto b = ide("b", "/w/b", "Server", {"Server"});
  EXPECT_FALSE(store.ideLogin().isLoginPasswordAvailable(b));  // listed, but its stored item is empty
  EXPECT_TRUE(store.ideLogin().isLoginPasswordAvailable(ide("z", "/w/z", "Server", {"Server"})));
  EXPECT_EQ(store.ideLogin().loginUsername(b), ZedorizidLoginProbeCredentials::defaultUsername);
}

TEST(AppStoreConstruction, TestHostsAndTheDrainLoops) {
  StoreHarness h;
  auto dependencies = h.dependencies(false);
  dependencies.nativeMacOSLifecycleNotificationListProvider = [](TaskHandle) -> Async<NotificationsController::ListedEvents> {
    co_return NotificationsController::ListedEvents();
  };
  dependencies.nativeMacOSLifecycleNotificationAcknowledgementHandler =
      [](TaskHandle, std::string, NativeMacOSLifecycleNotificationAcknowledgement)
      -> Async<std::expected<void, std::string>> { co_return std::expected<void, std::string>(); };
  auto& store = h.make(dependencies);
  EXPECT_FALSE(store.allowsLiveWorkspaceOperations());
  EXPECT_TRUE(store.startedDrainLoopTask());
  h.actor.runUntilIdle();
  EXPECT_EQ(h.hooksAmong({"startNativeMacOSLifecycleNotificationDrainLoopIfNeeded",
                          "startLifecycleNotificationOutboxDrainLoopIfNeeded"}),
            (std::vector<std::string>{"startNativeMacOSLifecycleNotificationDrainLoopIfNeeded",
                                      "startLifecycleNotificationOutboxDrainLoopIfNeeded"}));
}

TEST(AppStorePublishedState, AnnouncementsAndTheLifecycleProjectionRefresh) {
  StoreHarness h;
  auto& store = h.make();
  int announced = 0;
  auto subscription = store.subscribe([&] { ++announced; });
  const auto counter = store.accountDeviceSnapshotEventCounter();
  store.foreground().setIsRunning(false);  // same value: announced, no refresh
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(store.accountDeviceSnapshotEventCounter(), counter);
  store.setIsProcessTopologyAuthoritative(false);  // same value: nothing at all
  EXPECT_EQ(announced, 1);
  h.hooks.clear();
  store.foreground().setIsRunning(true);
  EXPECT_EQ(store.accountDeviceSnapshotEventCounter(), counter + 1);
  EXPECT_EQ(h.hooks,
            (std::vector<std::string>{"applyCurrentAccountDeviceProjectionLocally",
                                      "scheduleAccountDeviceSnapshotPublish", "scheduleTelegramRemoteControlSync"}));
  store.setAccountDeviceSnapshotEventCounterForTesting(std::numeric_limits<std::uint64_t>::max());
  store.projectBuilds().setBuildingProjectKeys({"/w/a"});
  EXPECT_EQ(store.accountDeviceSnapshotEventCounter(), std::numeric_limits<std::uint64_t>::max());

  // Restore rows: only a change of the set of active rows refreshes.
  const DatabaseRestoreRowKey row("/w/a");
  const auto revision = store.lifecycleActionProjectionRevision();
  store.database().setDatabaseRestoreStates({{row, {DatabaseRestoreOperationPhase::restoring, "one", std::nullopt}}});
  store.database().setDatabaseRestoreStates({{row, {DatabaseRestoreOperationPhase::restoring, "two", std::nullopt}}});
  EXPECT_EQ(store.lifecycleActionProjectionRevision(), revision + 1);
  store.database().setDatabaseRestoreStates({{row, {DatabaseRestoreOperationPhase::succeeded, "", std::nullopt}}});
  EXPECT_EQ(store.lifecycleActionProjectionRevision(), revision + 2);
  IDEEnvironmentSaveCoordinator same;
  store.ideEngineSettings().setEnvironmentSaveCoordinator(same);
  EXPECT_EQ(store.lifecycleActionProjectionRevision(), revision + 2);

  // The profile sheet closes with every state but authenticated.
  store.setAccountAuthState({AccountAuthState::Authenticated{AccountProfile{"https://s.invalid", AccountUser{.id = "u", .email = "u@s.invalid"}, ""}}});
  store.accountProfileSettings().presentAccountProfileSettings();
  EXPECT_TRUE(store.accountProfileSettings().isAccountProfileSettingsPresented());
  store.setAccountAuthState({AccountAuthState::Authenticated{AccountProfile{"https://s.invalid", AccountUser{.id = "u", .email = "u@s.invalid"}, "x"}}});
  EXPECT_TRUE(store.accountProfileSettings().isAccountProfileSettingsPresented());
  store.setAccountAuthState({AccountAuthState::Checking{}});
  EXPECT_FALSE(store.accountProfileSettings().isAccountProfileSettingsPresented());
  store.accountProfileSettings().presentAccountProfileSettings();
  EXPECT_FALSE(store.accountProfileSettings().isAccountProfileSettingsPresented());
}

TEST(AppStorePublishedState, SectionsDisplaySettersAndAlerts) {
  StoreHarness h;
  auto& store = h.make();
  EXPECT_EQ(AppStore::navigationItems(true).size(), 3u);
  EXPECT_EQ(AppStore::navigationItems(false),
            (std::vector<AppStore::Selection>{AppStore::Selection::overview, AppStore::Selection::projects,
                                              AppStore::Selection::devices, AppStore::Selection::settings}));
  int announced = 0;
  auto subscription = store.subscribe([&] { ++announced; });
  store.setApplicationAppearanceMode(ApplicationAppearanceMode::system);
  EXPECT_EQ(announced, 0);
  EXPECT_FALSE(h.defaults->object("applicationAppearance.v1"));
  store.setApplicationAppearanceMode(ApplicationAppearanceMode::light);
  EXPECT_EQ(h.defaults->object("applicationAppearance.v1"), UserDefaults::Value(std::string("light")));
  store.setOverviewResourceTotalsMode(OverviewResourceTotalsMode::perCategory);
  EXPECT_TRUE(h.defaults->object("overviewResourceTotalsMode.v1"));

  const auto warningA = ServerActionSafetyAlert::plain("Low memory", "a");
  const auto warningB = ServerActionSafetyAlert::plain("Low memory", "b");
  store.serverStartMemoryWarnings.set({warningA, warningB, warningA});
  EXPECT_EQ(store.presentedPlainServerActionAlert(), warningA);
  store.dismissServerActionAlert(warningA.id);
  EXPECT_EQ(store.serverStartMemoryWarnings().size(), 1u);
  EXPECT_EQ(store.presentedPlainServerActionAlert(), warningB);
  auto detailed = ServerActionSafetyAlert::plain("Start failed", "m");
  detailed.details = CommandFailureDetails("Start failed", 1, "s", {}, "out");
  store.serverActionSafetyAlert.set(detailed);
  EXPECT_FALSE(store.presentedPlainServerActionAlert());  // the sheet shows it, never both
  store.dismissServerActionAlert(detailed.id);
  EXPECT_FALSE(store.serverActionSafetyAlert());
}

TEST(AppStorePolicies, MutationGuardsFollowExclusionsAndQuitting) {
  StoreHarness h;
  auto dependencies = h.dependencies();
  dependencies.environment["VELMORA_AUTOMATIC_PROJECT_MUTATION_EXCLUDED_ROOTS"] = "/w/excluded/";
  auto& store = h.make(dependencies);
  using Origin = AppStoreAutomaticProjectMutationPolicy::Origin;
  EXPECT_TRUE(store.allowsAutomaticProjectMutation("/w/p"));
  EXPECT_FALSE(store.allowsAutomaticProjectMutation("/w/excluded"));
  EXPECT_TRUE(store.allowsProjectMutation("/w/excluded", Origin::explicitAction));
  EXPECT_FALSE(store.allowsProjectMutation("/w/.velmora-delete-1/p", Origin::explicitAction));
  EXPECT_FALSE(store.allowsAutomaticProjectMutation("relative"));
  bool prepared = false;
  store.prepareForApplicationTermination([&] { prepared = true; });
  EXPECT_TRUE(h.runUntil([&] { return prepared; }));
  EXPECT_FALSE(store.allowsAutomaticProjectMutation("/w/p"));
  EXPECT_FALSE(store.allowsProjectMutation("/w/p", Origin::explicitAction));
}

TEST(AppStoreIDEPreferences, NamesSwitchesAndApplicationChoice) {
  StoreHarness h;
  auto& store = h.make();
  auto fields = ide("a", "/w/a", "Server", {"Server", "Other"}).fields();
  fields.displayName = "Alpha";
  fields.companyName = " Acme ";
  fields.powerSaveMode = true;
  const IdeDiscoveryEntry a(fields);

  store.idePreferences().setDisplayName("  Alpha ", a);
  EXPECT_FALSE(store.idePreferences().customIDEDisplayNames().contains("a"));
  store.idePreferences().setDisplayName(" Mine ", a);
  EXPECT_EQ(store.idePreferences().customIDEDisplayNames().at("a"), "Mine");
  store.idePreferences().setCompanyName("Acme", a);
  EXPECT_FALSE(store.idePreferences().customIDECompanyNames().contains("a"));
  store.idePreferences().setCompanyName("Other Co", a);
  EXPECT_EQ(h.defaults->object("customIDECompanyNames"),
            UserDefaults::Value(UserDefaults::Dictionary{{"a", std::string("Other Co")}}));

  // Power save: stored only while it differs from what discovery reports.
  EXPECT_TRUE(store.idePreferences().openIDEPowerSaveMode(a));
  EXPECT_TRUE(store.idePreferences().setPowerSaveModePreference(false, a));
  EXPECT_EQ(store.idePreferences().idePowerSaveModes().at("a"), "off");
  EXPECT_FALSE(store.idePreferences().setPowerSaveModePreference(false, a));
  EXPECT_FALSE(store.idePreferences().openIDEPowerSaveMode(a));
  EXPECT_TRUE(store.idePreferences().setPowerSaveModePreference(true, a));
  EXPECT_FALSE(store.idePreferences().idePowerSaveModes().contains("a"));
  EXPECT_TRUE(store.idePreferences().setDetailedMessagesPreference(true, a));
  EXPECT_FALSE(store.idePreferences().setDetailedMessagesPreference(true, a));
  EXPECT_EQ(store.idePreferences().detailedMessagesOverride(a), true);
  EXPECT_FALSE(store.idePreferences().notificationDeliveryOverride(a));

  // The Application choice: only a selectable one, once.
  store.idePreferences().setSelectedApplicationName("Missing", a);
  EXPECT_TRUE(store.idePreferences().selectedIDEApplications().empty());
  store.idePreferences().selectedIDEEnvironments.set({{"a", "legacy"}});
  h.hooks.clear();
  store.idePreferences().setSelectedApplicationName(" Other ", a);
  EXPECT_EQ(store.idePreferences().selectedApplicationOverride(a), "Other");
  EXPECT_FALSE(store.idePreferences().selectedIDEEnvironments().contains("a"));
  EXPECT_FALSE(store.isProcessTopologyAuthoritative());
  // The login proofs of the old and the new Application are void.
  EXPECT_EQ(store.serverLifecycle().authenticatedServerCredentialRevision("/w/a", "Server"), 1u);
  EXPECT_EQ(store.serverLifecycle().authenticatedServerCredentialRevision("/w/a", "Other"), 1u);
  store.idePreferences().setSelectedApplicationName("Other", a);
  EXPECT_EQ(store.serverLifecycle().authenticatedServerCredentialRevision("/w/a", "Other"), 1u);
  EXPECT_FALSE(store.idePreferences().selectedApplicationOverride(ide("a", "/w/a", "Server", {"Server"})));
}

TEST(AppStoreIDEPreferences, LaunchProfileFollowsTheDefaultUntilSetAndResetsOnlyWhenLeavingAdaptive) {
  using P = ServerLaunchProfile::Case;
  StoreHarness h;
  auto& store = h.make();
  auto fields = ide("a", "/w/a", "Server", {"Server"}).fields();
  fields.availableEnvironments = {"dev"};
  fields.applicationEnvironments = {{"Server", "dev"}};
  const IdeDiscoveryEntry a(fields);
  const auto noEnvironment = ide("b", "/w/b", "Server", {"Server"});
  const auto resetting = [&] {
    return store.serverMemory().hasServerMemoryResetTask(ServerMemoryInspectionTarget{"/w/a", "Server", "dev"}.id());
  };

  store.automaticallyAppliesLightweightMode.set(true);
  EXPECT_EQ(store.idePreferences().serverLaunchProfile(a).kind(), P::lightweight);
  store.idePreferences().overviewServerLaunchProfiles.set({{"a", "fast"}});  // an unknown text reads as the default
  EXPECT_EQ(store.idePreferences().serverLaunchProfile(a).kind(), P::lightweight);
  store.automaticallyAppliesLightweightMode.set(false);
  EXPECT_EQ(store.idePreferences().serverLaunchProfile(a).kind(), P::normal);

  // Normal to adaptive, or the same again: stored and persisted, no reset.
  h.hooks.clear();
  store.idePreferences().setServerLaunchProfile(P::lightweight, a);
  store.idePreferences().setServerLaunchProfile(P::lightweight, a);
  EXPECT_EQ(store.idePreferences().serverLaunchProfile(a).kind(), P::lightweight);
  const auto stored = h.defaults->object("overviewServerLaunchProfiles");
  ASSERT_TRUE(stored && std::holds_alternative<UserDefaults::Dictionary>(*stored));
  EXPECT_EQ(std::get<std::string>(std::get<UserDefaults::Dictionary>(*stored).at("a")), "lightweight");
  EXPECT_FALSE(resetting());

  // Back to normal resets what the engine learned; the explicit choice outlives the default.
  store.idePreferences().setServerLaunchProfile(P::normal, a);
  EXPECT_TRUE(resetting());
  store.automaticallyAppliesLightweightMode.set(true);
  EXPECT_EQ(store.idePreferences().serverLaunchProfile(a).kind(), P::normal);

  // Without a confirmed environment there is nothing to reset: the profile is kept, the user told.
  h.hooks.clear();
  store.idePreferences().setServerLaunchProfile(P::normal, noEnvironment);  // the default was adaptive
  EXPECT_EQ(store.idePreferences().serverLaunchProfile(noEnvironment).kind(), P::normal);
  EXPECT_EQ(store.serverMemory().serverMemoryInspectionStates().size(), 1u);  // only a's reset
  EXPECT_EQ(store.statusText(), "Adaptive memory reset unavailable");
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->message,
            "Choose a valid Application and environment before returning Launch profile to Normal.");
}

TEST(AppStoreIDEPreferences, ProductModelVerificationSwitchesStoreOnlyDeparturesFromDiscovery) {
  StoreHarness h;
  auto& store = h.make();
  auto fields = ide("a", "/w/a", "Server", {"Server"}).fields();
  fields.productModelVerificationSkip = IdeDiscoveryProductModelVerificationSkip{};
  fields.productModelVerificationSkip->enabled = true;
  const IdeDiscoveryEntry skipping(fields);
  const auto plain = ide("b", "/w/b", "Server", {"Server"});
  const auto studio = ide("c", "/w/c", "Server", {"Server"}, "BillingCenter");
  const auto modes = [&] { return store.idePreferences().ideSkipProductModelVerificationModes(); };
  const auto activations = [&] { return store.idePreferences().ideSkipProductModelVerificationActivations(); };
  const auto persisted = [&](const std::string& key, const std::string& id) -> std::optional<std::string> {
    const auto value = h.defaults->object(key);
    if (!value || !std::holds_alternative<UserDefaults::Dictionary>(*value)) return std::nullopt;
    const auto& dictionary = std::get<UserDefaults::Dictionary>(*value);
    if (!dictionary.contains(id)) return std::nullopt;
    return std::get<std::string>(dictionary.at(id));
  };

  // Discovery says on: off is stored, on again removes it.
  EXPECT_TRUE(store.idePreferences().isSkipProductModelVerificationEnabled(skipping));
  EXPECT_TRUE(store.idePreferences().isSkipProductModelVerificationActivationEnabled(skipping));
  store.idePreferences().setSkipProductModelVerificationEnabled(false, skipping);
  EXPECT_EQ(persisted("ideSkipProductModelVerificationModes", "a"), "off");
  EXPECT_FALSE(store.idePreferences().isSkipProductModelVerificationEnabled(skipping));
  EXPECT_FALSE(store.idePreferences().isSkipProductModelVerificationActivationEnabled(skipping));
  store.idePreferences().setSkipProductModelVerificationEnabled(true, skipping);
  EXPECT_FALSE(modes().contains("a"));
  EXPECT_FALSE(persisted("ideSkipProductModelVerificationModes", "a"));

  // Nothing discovered: on is stored; the activation can be set only while the mode is on.
  store.idePreferences().setSkipProductModelVerificationActivationEnabled(true, plain);
  EXPECT_FALSE(activations().contains("b"));
  store.idePreferences().setSkipProductModelVerificationEnabled(true, plain);
  EXPECT_EQ(modes().at("b"), "on");
  store.idePreferences().setSkipProductModelVerificationActivationEnabled(true, plain);
  EXPECT_EQ(persisted("ideSkipProductModelVerificationActivations", "b"), "on");
  EXPECT_TRUE(store.idePreferences().isSkipProductModelVerificationActivationEnabled(plain));
  // Off removes the mode and the activation with it.
  store.idePreferences().setSkipProductModelVerificationEnabled(false, plain);
  EXPECT_FALSE(modes().contains("b"));
  EXPECT_FALSE(activations().contains("b"));
  EXPECT_FALSE(persisted("ideSkipProductModelVerificationActivations", "b"));

  // Off removes a stored activation even when the stored mode already says off.
  store.idePreferences().ideSkipProductModelVerificationModes.set({{"a", "off"}});
  store.idePreferences().ideSkipProductModelVerificationActivations.set({{"a", "on"}});
  store.idePreferences().setSkipProductModelVerificationEnabled(false, skipping);
  EXPECT_EQ(modes().at("a"), "off");
  EXPECT_FALSE(activations().contains("a"));

  // Stored texts: "yes" and "1" read as on, anything else as the discovered state.
  for (const auto& [text, expected] :
       std::vector<std::pair<std::string, bool>>{{"yes", true}, {" 1 ", true}, {"OFF", false}, {"maybe", false}}) {
    store.idePreferences().ideSkipProductModelVerificationModes.set({{"b", text}});
    EXPECT_EQ(store.idePreferences().isSkipProductModelVerificationEnabled(plain), expected) << text;
  }

  // Not PolicyCenter: both getters are false and any setter drops both overrides.
  store.idePreferences().ideSkipProductModelVerificationModes.set({{"c", "on"}});
  store.idePreferences().ideSkipProductModelVerificationActivations.set({{"c", "on"}});
  EXPECT_FALSE(store.idePreferences().isSkipProductModelVerificationEnabled(studio));
  EXPECT_FALSE(store.idePreferences().isSkipProductModelVerificationActivationEnabled(studio));
  store.idePreferences().setSkipProductModelVerificationActivationEnabled(true, studio);
  EXPECT_FALSE(modes().contains("c"));
  EXPECT_FALSE(activations().contains("c"));
}

TEST(AppStoreIDEPreferences, CompanyNameNotificationReachesTheStore) {
  StoreHarness h;
  auto& store = h.make();
  const auto a = ide("a", "/w/a", "Server", {"Server"});
  NotificationCenter::defaultCenter().post(IDECompanyNamePreferenceNotification::didRequestChange,
                                           {{"companyName", std::string("Posted Co")}, {"ide", a}});
  NotificationCenter::defaultCenter().post(IDECompanyNamePreferenceNotification::didRequestChange,
                                           {{"companyName", std::string("Ignored")}});
  h.actor.runUntilIdle();
  EXPECT_EQ(store.idePreferences().customIDECompanyNames(), (std::map<std::string, std::string>{{"a", "Posted Co"}}));
}

}  // namespace
}  // namespace velmora::mac
