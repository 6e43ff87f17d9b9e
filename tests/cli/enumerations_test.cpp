#include "cli/enumerations.hpp"
#include "cli/definition.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace velmora::cli {
namespace {

using Words = std::vector<std::string_view>;

template <class E>
void expect_set(const Words& expected) {
  EXPECT_EQ(choices_of<E>(), expected);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto parsed = parse_enum<E>(expected[i]);
    ASSERT_TRUE(parsed.has_value()) << expected[i];
    EXPECT_EQ(static_cast<std::size_t>(*parsed), i) << expected[i];
    EXPECT_EQ(to_text(*parsed), expected[i]);
  }
}

const Words on_off{"on", "off"};
const Words server_action{"stop-server", "restart-server"};
const Words guidance_item{"application-runtime",       "incremental-build",   "build-accelerator",
                          "gosu-property-null-safety", "boolean-comparisons", "zedorizid-ust-reading"};
const Words outcome{"delivered", "suppressed"};
const Words reason{"preference-disabled", "authorization-denied", "authorization-not-determined"};
const Words build_task{"clean", "full-clean", "build", "sync-idea-gclasses"};
const Words bundle{"mini", "nano"};
const Words transaction_mode{"atomic", "streaming"};
const Words launch_profile{"normal", "lightweight"};
const Words command_name{"start-ide",
                         "stop-ide",
                         "clean-start-ide",
                         "hard-clean-start-ide",
                         "start-server",
                         "stop-server",
                         "force-stop-server",
                         "restart-server",
                         "restart-ide",
                         "clean-restart-ide",
                         "full-clean-restart-ide",
                         "clean-restart-server",
                         "full-clean-restart-server",
                         "enable-product-model-validation",
                         "disable-product-model-validation",
                         "optimize-zedorizid-server",
                         "delete-project"};

TEST(Enumerations, EverySetHasItsSpellingsInDeclarationOrderAndRoundTrips) {
  expect_set<OnOffArg>(on_off);
  expect_set<ServerActionArg>(server_action);
  expect_set<ApplicationAgentsGuidanceItemArg>(guidance_item);
  expect_set<NativeNotificationOutcomeArg>(outcome);
  expect_set<NativeNotificationSuppressionReasonArg>(reason);
  expect_set<ProjectBuildTaskArg>(build_task);
  expect_set<SqlBundleArg>(bundle);
  expect_set<CleanupSqlTransactionModeArg>(transaction_mode);
  expect_set<LaunchProfileArg>(launch_profile);
  expect_set<commands::CommandName>(command_name);
}

TEST(Enumerations, MatchingIsExactWithoutCaseFoldingTrimmingOrPrefixes) {
  EXPECT_FALSE(parse_enum<ProjectBuildTaskArg>("Build"));
  EXPECT_FALSE(parse_enum<CleanupSqlTransactionModeArg>("stream"));
  EXPECT_FALSE(parse_enum<SqlBundleArg>("full"));
  EXPECT_FALSE(parse_enum<OnOffArg>("true"));
  EXPECT_FALSE(parse_enum<OnOffArg>("ON"));
  EXPECT_FALSE(parse_enum<OnOffArg>(" on"));
  EXPECT_FALSE(parse_enum<OnOffArg>("on "));
  EXPECT_FALSE(parse_enum<OnOffArg>(""));
  EXPECT_FALSE(parse_enum<NativeNotificationSuppressionReasonArg>("configuration-disabled"));
  EXPECT_FALSE(parse_enum<commands::CommandName>("stop"));
  EXPECT_FALSE(parse_enum<commands::CommandName>("start_ide"));
  EXPECT_FALSE(parse_enum<ServerActionArg>(std::string_view("stop-server\0", 12)));
}

TEST(Enumerations, NamedValuesMapToTheirSpellings) {
  EXPECT_EQ(parse_enum<SqlBundleArg>("mini"), SqlBundleArg::mini);
  EXPECT_EQ(parse_enum<SqlBundleArg>("nano"), SqlBundleArg::nano);
  EXPECT_EQ(parse_enum<ApplicationAgentsGuidanceItemArg>("build-accelerator"),
            ApplicationAgentsGuidanceItemArg::build_accelerator);
  EXPECT_EQ(as_str(ApplicationAgentsGuidanceItemArg::build_accelerator), "build-accelerator");
  EXPECT_EQ(as_str(ApplicationAgentsGuidanceItemArg::zedorizid_ust_reading), "zedorizid-ust-reading");
  EXPECT_EQ(commands::parse_command_name("delete-project"), commands::CommandName::DeleteProject);
  EXPECT_EQ(commands::to_text(commands::CommandName::FullCleanRestartServer), "full-clean-restart-server");
  EXPECT_EQ(parse_enum<NativeNotificationOutcomeArg>("suppressed"), NativeNotificationOutcomeArg::suppressed);
  EXPECT_EQ(to_text(ServerActionArg::restart_server), "restart-server");
}

// Every enumerated option of the command line, by top-level subcommand and option id, with its set.
// A positional takes the id "<COMMAND>".
std::map<std::pair<std::string, std::string>, Words> enumerated_options() {
  std::map<std::pair<std::string, std::string>, Words> all;
  auto add = [&](std::initializer_list<std::string_view> commands, std::string_view id, const Words& set) {
    for (auto c : commands) all[{std::string(c), std::string(id)}] = set;
  };
  add({"open-ide"}, "build_accelerator", on_off);
  add({"open-ide"}, "skip_productmodel_verification", on_off);
  add({"open-ide"}, "power_save_mode", on_off);
  add({"open-ide"}, "lightweight_ide", on_off);
  add({"set-build-accelerator", "set-productmodel-verification-skip", "set-fast-server-mode-properties",
       "set-fast-server-mode", "set-lightweight-ide", "set-minimal-ui-theme", "apply-gradle-fast-mode",
       "set-application-agents-guidance"},
      "enabled", on_off);
  add({"sync-application-agents-guidance", "inspect-application-agents-guidance", "set-application-agents-guidance"},
      "build_accelerator_default_enabled", on_off);
  add({"run-project-build-task", "dispatch"}, "build_accelerator", on_off);
  add({"check-server-action-safety"}, "action", server_action);
  add({"set-application-agents-guidance"}, "item", guidance_item);
  add({"ack-native-macos-lifecycle-notification"}, "outcome", outcome);
  add({"ack-native-macos-lifecycle-notification"}, "reason", reason);
  add({"run-project-build-task"}, "task", build_task);
  add({"generate-sql-server-bundle", "generate-h2-sql-bundle", "plan-sql-bundle", "apply-sql-bundle",
       "sql-apply-status", "cancel-sql-apply"},
      "bundle", bundle);
  add({"generate-cleanup-sql", "generate-orphan-effdated-cleanup-sql", "generate-orphan-retireable-cleanup-sql",
       "generate-external-artifact-cleanup-sql", "generate-unused-autonumbersequence-cleanup-sql",
       "generate-unused-address-cleanup-sql", "generate-unused-jobgroup-cleanup-sql",
       "generate-unused-open-balance-cleanup-sql", "generate-unused-payment-plan-summary-cleanup-sql",
       "generate-unused-renewal-notice-cleanup-sql", "generate-unused-sams-clearance-cleanup-sql",
       "generate-unused-program-cleanup-sql", "generate-unused-bond-obligation-bf-field-cleanup-sql",
       "generate-unused-contact-cleanup-sql", "generate-unactive-account-cleanup-sql"},
      "transaction_mode", transaction_mode);
  add({"dispatch"}, "launch_profile", launch_profile);
  add({"dispatch"}, "<COMMAND>", command_name);
  return all;
}

void collect(const Command& command, const std::string& top,
             std::map<std::pair<std::string, std::string>, Words>& found, std::vector<std::string>& bad_defaults) {
  for (const Option& option : command.options) {
    if (option.kind != ValueKind::enumeration) continue;
    found[{top, std::string(option.id)}] = option.choices;
    if (!option.default_value.empty() &&
        std::find(option.choices.begin(), option.choices.end(), option.default_value) == option.choices.end()) {
      bad_defaults.push_back(top + " " + std::string(option.id));
    }
  }
  if (command.positional && !command.positional->choices.empty()) {
    found[{top, "<COMMAND>"}] = command.positional->choices;
  }
  for (const Command& sub : command.subcommands) collect(sub, top, found, bad_defaults);
}

// Each family's table lists its own enumerated options; a family whose commands are not in the tree
// yet is skipped, but a present command must carry every enumerated option it is known to have.
TEST(Enumerations, EveryEnumeratedOptionOfTheTreeOffersExactlyItsSet) {
  const Command root = command_tree();
  std::set<std::string> present;
  std::map<std::pair<std::string, std::string>, Words> found;
  std::vector<std::string> bad_defaults;
  for (const Command& top : root.subcommands) {
    present.insert(std::string(top.name));
    collect(top, std::string(top.name), found, bad_defaults);
  }
  EXPECT_THAT(bad_defaults, ::testing::IsEmpty()) << "defaults outside their choices";

  const auto expected = enumerated_options();
  for (const auto& [key, choices] : found) {
    auto it = expected.find(key);
    if (it == expected.end()) {
      ADD_FAILURE() << key.first << " " << key.second << " is enumerated but takes no known set";
      continue;
    }
    EXPECT_EQ(choices, it->second) << key.first << " " << key.second;
  }
  for (const auto& [key, choices] : expected) {
    if (!present.contains(key.first)) continue;
    EXPECT_TRUE(found.contains(key)) << key.first << " " << key.second << " should be enumerated";
  }
}

}  // namespace
}  // namespace velmora::cli
