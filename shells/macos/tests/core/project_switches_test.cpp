// Fast Server Mode, the product model verification skip and APD access: command lines, the
// preferences and rules, and recorded runs replayed by the fake engine.

#include <gtest/gtest.h>

#include "engine_client/process_scanner_client.hpp"
#include "server_ops/apd_access.hpp"
#include "server_ops/fast_server_mode.hpp"
#include "server_ops/product_model_verification_skip.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using Args = std::vector<std::string>;
using C = ProcessScannerClient;
using Target = AutomaticFastServerModeTarget;
namespace FSM = AutomaticFastServerModePreference;
namespace Skip = ProductModelVerificationSkipPreference;

TEST(FastServerMode, CommandLines) {
  EXPECT_EQ(C::setFastServerModeArguments(" /p ", " Server ", true, false),
            (Args{"set-fast-server-mode", "--pretty", "--project-root", "/p", "--application-name", "Server",
                  "--enabled", "on"}));
  EXPECT_EQ(C::setFastServerModeApplicationPropertiesArguments(" ", "\n", false, true),
            (Args{"set-fast-server-mode-properties", "--pretty", "--enabled", "off", "--dry-run"}));
  EXPECT_EQ(C::setProductModelVerificationSkipArguments("/p", "S", true, true),
            (Args{"set-productmodel-verification-skip", "--pretty", "--project-root", "/p", "--application-name", "S",
                  "--enabled", "on", "--dry-run"}));
}

TEST(FastServerMode, PreferencesAndOptOuts) {
  testing::TempDir dir;
  UserDefaults defaults(dir.path() / "d.json");
  EXPECT_TRUE(FSM::load(defaults));
  defaults.set(FSM::userDefaultsKey, "  OfF ");
  EXPECT_FALSE(FSM::load(defaults));
  defaults.set(FSM::userDefaultsKey, "maybe");
  EXPECT_TRUE(FSM::load(defaults));
  FSM::persist(false, defaults);
  EXPECT_EQ(defaults.object(FSM::userDefaultsKey), UserDefaults::Value(false));

  EXPECT_EQ(Target::make("/p/", " S ")->id(), std::string("/p") + '\0' + "S");
  EXPECT_FALSE(Target::make("  ", "S"));
  defaults.set(FSM::manualOptOutTargetsUserDefaultsKey, UserDefaults::Data{"{\"not\":\"an array\"}"});
  EXPECT_TRUE(FSM::loadManualOptOutTargets(defaults).empty());
  defaults.set(
      FSM::manualOptOutTargetsUserDefaultsKey,
      UserDefaults::Data{R"([{"applicationName":"S","projectRoot":"/p/"},{"projectRoot":"/p","applicationName":" S "},)"
                         R"({"projectRoot":" ","applicationName":"S"}])"});
  const auto loaded = FSM::loadManualOptOutTargets(defaults);
  EXPECT_EQ(loaded, (std::set<Target>{*Target::make("/p", "S")}));

  auto targets = FSM::applyingManualSelection(false, *Target::make("/b", "S"), loaded);
  targets = FSM::applyingManualSelection(false, *Target::make("/a", "S"), targets);
  FSM::persistManualOptOutTargets(targets, defaults);
  EXPECT_EQ(std::get<UserDefaults::Data>(*defaults.object(FSM::manualOptOutTargetsUserDefaultsKey)).bytes,
            R"([{"projectRoot":"/a","applicationName":"S"},{"projectRoot":"/b","applicationName":"S"},)"
            R"({"projectRoot":"/p","applicationName":"S"}])");
  EXPECT_EQ(FSM::loadManualOptOutTargets(defaults), targets);
  EXPECT_EQ(FSM::applyingManualSelection(true, *Target::make("/a", "S"), targets).size(), 2u);
  EXPECT_EQ(FSM::removingManualOptOuts("/b/", targets).size(), 2u);
  EXPECT_EQ(FSM::removingManualOptOuts("  ", targets), targets);
}

TEST(FastServerMode, EligibleTarget) {
  IdeDiscoveryFastServerMode mode;
  mode.supported = true;
  AutomaticFastServerModeCandidate c{.isEnabled = true,
                                     .hasFreshEngineAuthority = true,
                                     .projectRoot = "/p",
                                     .selectedApplicationName = "Server",
                                     .selectableApplications = {"Server"},
                                     .isPolicyCenter = true,
                                     .fastServerMode = mode};
  EXPECT_EQ(FSM::eligibleTarget(c, {}), Target::make("/p", "Server"));
  EXPECT_FALSE(FSM::eligibleTarget(c, {*Target::make("/p", "Server")}));
  auto on = c;
  on.fastServerMode->effectiveEnabled = true;
  EXPECT_FALSE(FSM::eligibleTarget(on, {}));
  on.fastServerMode->components.push_back({});
  on.fastServerMode->components.back().scope = "project";
  on.fastServerMode->components.back().status = "inactive";
  EXPECT_EQ(FSM::eligibleTarget(on, {}), Target::make("/p", "Server"));
  auto spaced = c;
  spaced.selectedApplicationName = "Server ";
  EXPECT_FALSE(FSM::eligibleTarget(spaced, {}));
  auto unsupported = c;
  unsupported.fastServerMode->supported = false;
  EXPECT_FALSE(FSM::eligibleTarget(unsupported, {}));
  unsupported.fastServerMode->capabilityStatus = "managed_available";
  EXPECT_TRUE(FSM::eligibleTarget(unsupported, {}));
  auto saving = c;
  saving.isApplicationPortSavePending = true;
  EXPECT_FALSE(FSM::eligibleTarget(saving, {}));
}

TEST(ProductModelVerificationSkip, Rules) {
  EXPECT_EQ(Skip::boolValue(std::string(" YES ")), true);
  EXPECT_FALSE(Skip::boolValue(std::string("enabled")));
  EXPECT_TRUE(Skip::displayedValue(std::string("enabled"), false, true, true));  // discovery decides
  EXPECT_FALSE(Skip::displayedValue(std::string("on"), true, true, false));      // not PolicyCenter
  EXPECT_FALSE(Skip::showsActivationControl(false, true));
  EXPECT_FALSE(Skip::effectiveOpenIDERequest(false, true, true));
  EXPECT_EQ(Skip::effectiveOpenIDERequest(true, true, false), false);
  EXPECT_TRUE(Skip::activationValue(std::nullopt, false, true, true, true));
  EXPECT_FALSE(Skip::activationValue(std::nullopt, true, std::nullopt, true, false));
  EXPECT_TRUE(Skip::activationValue(std::nullopt, true, std::nullopt, true, true));
  EXPECT_FALSE(Skip::persistedOverride(true, true));
  EXPECT_EQ(Skip::persistedOverride(false, true), "off");
  EXPECT_EQ(Skip::persistedActivation(true, false), "on");
}

TEST(APDAccess, CommandLineEnvironmentAndEnabledSet) {
  EXPECT_EQ(C::syncAPDArguments("/p", " ", false, true),
            (Args{"sync-apd", "--pretty", "--project-root", "/p", "--execute-browser"}));
  EXPECT_EQ(C::syncAPDArguments("/p", "S", true, false).back(), "--force");
  EXPECT_TRUE(C::syncAPDEnvironment(false).empty());
  const auto url = C::syncAPDEnvironment(true).at("VELMORA_APD_PORTAL_URL");
  EXPECT_TRUE(url.starts_with("https://"));
  EXPECT_TRUE(url.ends_with("/starsystem/gwcp/planet/dev/app/apd/products"));

  testing::TempDir dir;
  const auto file = dir.path() / "d.json";
  UserDefaults defaults(file);
  defaults.set(APDAccessPreference::enabledIDEIDsUserDefaultsKey, std::vector<std::string>{"  ", " id "});
  ASSERT_TRUE(defaults.synchronize());
  const auto before = testing::readFile(file);
  EXPECT_EQ(APDAccessPreference::loadEnabledIDEIDs(defaults), std::set<std::string>{" id "});
  ASSERT_TRUE(defaults.synchronize());
  EXPECT_EQ(testing::readFile(file), before);  // no legacy dictionary: nothing written

  defaults.set(APDAccessPreference::legacyPortalURLsUserDefaultsKey,
               UserDefaults::Dictionary{{"b", std::string("https://portal")},
                                        {"a", std::string(" ")},
                                        {"c", std::int64_t{1}},
                                        {"d", std::string("https://portal")}});
  EXPECT_EQ(APDAccessPreference::loadEnabledIDEIDs(defaults), (std::set<std::string>{" id ", "b", "d"}));
  EXPECT_FALSE(defaults.object(APDAccessPreference::legacyPortalURLsUserDefaultsKey));
  EXPECT_EQ(defaults.object(APDAccessPreference::enabledIDEIDsUserDefaultsKey),
            UserDefaults::Value(std::vector<std::string>{" id ", "b", "d"}));
}

TEST(ProjectSwitches, RecordedRunsReplayedThroughTheRunner) {
  testing::TempDir dir;
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  testing::ScopedEnv env("FAKE_ENGINE_ENV_FILE", (dir.path() / "env").string());
  {
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", testing::recordedRun(dir.path() / "fsm", R"({"changed":true})"));
    const auto result = client.setFastServerMode(testing::fakeEngine(), "/p", "S", true, false, 300);
    ASSERT_TRUE(result) << describe(result.error());
    EXPECT_EQ(result->stdout, R"({"changed":true})");
    EXPECT_TRUE(client.setFastServerModeApplicationProperties(testing::fakeEngine(), "/p", "S", true, false, 60));
    EXPECT_TRUE(client.setProductModelVerificationSkip(testing::fakeEngine(), "/p", "S", false, true, 60));
  }
  {
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS",
                               testing::recordedRun(dir.path() / "apd", "{}", "portal sign-in failed\n", {3}, 1));
    const auto refused = client.syncAPD(testing::fakeEngine(), "/p", "S", true, true, 900);
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<EngineCommandError>(refused.error()).as<EngineCommandError::NonZeroExit>()->stderr,
              "portal sign-in failed\n\n{}");
    EXPECT_NE(testing::readFile(dir.path() / "env").find("VELMORA_APD_PORTAL_URL=https://"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::mac
