/*
 * Pins down the command line of the IDE and project mode commands, both as a static table and as
 * parsed input. The table tests render what ide_and_project_mode_commands() and command_tree()
 * return into short strings and names, and compare them with the hand-written kRecords. The parse
 * tests send argument lists through parse() against one shared tree, then read the resulting
 * record by option id or check the error. Success and failure share one std::expected, and help
 * output arrives on the failure side with exit status 0, while usage errors carry 2. A change to a
 * command's options or position therefore has to be repeated in kRecords.
 */
#include "cli/definition.hpp"
#include "cli/records.hpp"
#include "cli_test_support.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace velmora::cli {
namespace {

using test_support::first_line;
using test_support::kind_name;

// Turns the presence rule of an option into the suffix used in kRecords. Flags are handled first
// and their presence is ignored: a plain flag gets no suffix, and one whose default is "true" gets
// "=true", as macos_home_scope_only does.
std::string presence_name(const Option& o) {
  if (o.kind == ValueKind::flag) return o.default_value == "true" ? "=true" : "";
  switch (o.presence) {
    case Presence::optional:
      return "?";
    case Presence::required:
      return "!";
    case Presence::defaulted:
      return "=" + std::string(o.default_value);
    case Presence::list:
      return "*";
  }
  // Reached only if presence holds a value outside the four enumerators, as each case above
  // returns.
  return "?";
}

// One option as "id:kind<presence>": ! required, ? optional, * list, =X default X.
std::string describe(const Option& o) {
  // For example, an option with id active_build_count, kind u16 and a default of 1 becomes
  // "active_build_count:u16=1". A change of id, kind, presence or default changes the string, so
  // comparing strings covers all four at once.
  return std::string(o.id) + ":" + std::string(kind_name(o.kind)) + presence_name(o);
}

// Indexes the commands by name so that they can be looked up regardless of table order. That order
// is lost here and is checked separately by TreeListsTheFamilyInHelpOrder.
std::map<std::string, Command> family() {
  std::map<std::string, Command> out;
  // Moving the command in the same call that reads its name is sound: std::move is only a cast,
  // and the key string is built before emplace constructs the stored Command. If two commands
  // shared a name, emplace would keep the first and drop the second.
  for (auto& c : ide_and_project_mode_commands()) out.emplace(std::string(c.name), std::move(c));
  return out;
}

// One command as it is expected to be defined. Both orders matter in the list built from this
// type: the fields are compared as a sequence, and the entries themselves must follow the order of
// the command tree.
struct Expected {
  std::string name;
  std::string record;
  bool hidden;
  std::vector<std::string> fields;  // in record order
};

// The records of this family, field by field.
const std::vector<Expected> kRecords = {
    {"discover-ides",
     "DiscoverIdes",
     false,
     {"search_root:path?", "explicit_project_roots:path*", "explicit_project_roots_own_scope:flag",
      "membership_only:flag", "explicit_roots_only:flag", "max_results:count?", "cache_path:path?", "cache_only:flag",
      "write_cache:flag", "macos_home_scope_only:flag=true", "prefer_cached_disk_usage:flag", "parent_pid:u32?",
      "pretty:flag"}},
    {"discover-toolchains",
     "DiscoverToolchains",
     false,
     {"max_results:count?", "cache_path:path?", "cache_only:flag", "write_cache:flag", "pretty:flag"}},
    {"open-ide",
     "OpenIde",
     false,
     {"project_root:path!", "application_name:text?", "ide_app_path:path?", "power_save_mode:enum?",
      "lightweight_ide:enum?", "build_accelerator:enum?", "skip_productmodel_verification:enum?",
      "focus_existing_only:flag", "dry_run:flag", "pretty:flag"}},
    {"inspect-ide-plugins", "InspectIdePlugins", false, {"ide_app_path:path?", "project_root:path!", "pretty:flag"}},
    {"apply-ide-plugins",
     "ApplyIdePlugins",
     false,
     {"ide_app_path:path!", "project_root:path!", "expected_revision:text!", "enabled_plugin_ids:text*",
      "disabled_plugin_ids:text*", "dry_run:flag", "pretty:flag"}},
    {"set-productmodel-verification-skip",
     "SetProductModelVerificationSkip",
     false,
     {"project_root:path!", "application_name:text!", "enabled:enum!", "dry_run:flag", "pretty:flag"}},
    {"set-fast-server-mode-properties",
     "SetFastServerModeProperties",
     false,
     {"project_root:path!", "application_name:text!", "enabled:enum!", "dry_run:flag", "pretty:flag"}},
    {"set-fast-server-mode",
     "SetFastServerMode",
     false,
     {"project_root:path!", "application_name:text!", "enabled:enum!", "dry_run:flag", "pretty:flag"}},
    {"inspect-lightweight-ide",
     "InspectLightweightIde",
     false,
     {"project_root:path!", "ide_app_path:path!", "pretty:flag"}},
    {"set-lightweight-ide",
     "SetLightweightIde",
     false,
     {"project_root:path!", "ide_app_path:path!", "enabled:enum!", "dry_run:flag", "pretty:flag"}},
    {"inspect-build-accelerator",
     "InspectBuildAccelerator",
     false,
     {"project_root:path!", "application_name:text!", "ide_app_path:path!", "pretty:flag"}},
    {"watch-build-accelerator",
     "WatchBuildAccelerator",
     false,
     {"project_root:path!", "application_name:text!", "ide_app_path:path!", "parent_pid:u32!"}},
    {"watch-build-accelerator-batch", "WatchBuildAcceleratorBatch", false, {"targets_json:text!", "parent_pid:u32!"}},
    {"set-build-accelerator",
     "SetBuildAccelerator",
     false,
     {"project_root:path!", "application_name:text!", "ide_app_path:path!", "enabled:enum!", "dry_run:flag",
      "pretty:flag"}},
    {"prepare-build-accelerator",
     "PrepareBuildAccelerator",
     false,
     {"project_root:path!", "application_name:text!", "ide_app_path:path!", "pretty:flag"}},
    {"release-build-accelerator",
     "ReleaseBuildAccelerator",
     false,
     {"project_root:path!", "application_name:text!", "ide_app_path:path!", "pretty:flag"}},
    {"headless-jps-broker",
     "HeadlessJpsBroker",
     true,
     {"project_root:path!", "application_name:text!", "ide_app_path:path?", "block_build_on_low_memory:boolean=true"}},
    {"inspect-minimal-ui-theme", "InspectMinimalUiTheme", false, {"project_root:path!", "pretty:flag"}},
    {"set-minimal-ui-theme",
     "SetMinimalUiTheme",
     false,
     {"project_root:path!", "enabled:enum!", "dry_run:flag", "pretty:flag", "native_parent_pid:u32?"}},
    {"clone-project",
     "CloneProject",
     false,
     {"project_root:path!", "dry_run:flag", "progress_json:flag", "cancel_file:path?", "pretty:flag"}},
    {"import-project", "ImportProject", false, {"source_path:path!", "cancel_file:path?", "pretty:flag"}},
    {"apply-gradle-fast-mode",
     "ApplyGradleFastMode",
     true,
     {"project_root:path!", "enabled:enum!", "active_build_count:u16=1", "state_dir:path?", "dry_run:flag",
      "pretty:flag"}},
    {"install-gradle-bootstrap", "InstallGradleBootstrap", false, {}},
    {"verify-gradle-bootstrap", "VerifyGradleBootstrap", false, {}},
    {"install-portable-toolchain",
     "InstallPortableToolchain",
     false,
     {"artifact_id:text!", "allowlist:path!", "install_root:path?", "state_dir:path?", "dry_run:flag", "pretty:flag"}},
    {"portable-toolchain-status",
     "PortableToolchainStatus",
     false,
     {"artifact_id:text!", "state_dir:path?", "pretty:flag"}},
    {"cancel-portable-toolchain-install",
     "CancelPortableToolchainInstall",
     false,
     {"artifact_id:text!", "install_root:path?", "state_dir:path?", "pretty:flag"}},
    {"normalize-logo",
     "NormalizeLogo",
     false,
     {"project_root:path!", "logo_path:path!", "output_dir:path!", "pretty:flag"}},
};

// Looks up each expected command and compares its record name, visibility and options with the
// real definition.
TEST(IdeAndProjectModeTable, RecordsMatchFieldByField) {
  auto commands = family();
  // The loop below walks only kRecords, so without this size check a newly added command that has
  // no entry there would go unnoticed.
  ASSERT_EQ(commands.size(), kRecords.size());
  for (const auto& expected : kRecords) {
    SCOPED_TRACE(expected.name);
    auto it = commands.find(expected.name);
    // Has to be an ASSERT, because the next line dereferences the iterator.
    ASSERT_NE(it, commands.end());
    const Command& c = it->second;
    EXPECT_EQ(c.record, expected.record);
    EXPECT_EQ(c.hidden, expected.hidden);
    std::vector<std::string> fields;
    for (const auto& o : c.options) fields.push_back(describe(o));
    // Comparing whole vectors catches a missing, extra or reordered option as well as a changed
    // one, and the failure message prints both lists.
    EXPECT_EQ(fields, expected.fields);
    // Commands of this family are flat: their input comes through named options, with no nested
    // commands and no positional argument.
    EXPECT_TRUE(c.subcommands.empty());
    EXPECT_FALSE(c.positional.has_value());
  }
}

// Checks conventions that hold across the family rather than the content of one command, so a new
// command is covered without a new entry here unless it adds a list option.
TEST(IdeAndProjectModeTable, NamingRulesHold) {
  // List options have a plural id but are given once per value, so their flag is spelled in the
  // singular. The record field stays explicit_project_roots while the user types
  // --explicit-project-root.
  const std::map<std::string, std::string> renamed = {{"explicit_project_roots", "explicit-project-root"},
                                                      {"enabled_plugin_ids", "enable-plugin-id"},
                                                      {"disabled_plugin_ids", "disable-plugin-id"}};
  const auto& names = top_level_command_names();
  for (const auto& c : ide_and_project_mode_commands()) {
    SCOPED_TRACE(std::string(c.name));
    // The command must also appear in the separate list of top-level names, so adding one to the
    // table alone fails here.
    EXPECT_NE(std::find(names.begin(), names.end(), c.name), names.end());
    // One about line each, and no option help.
    EXPECT_FALSE(c.about.empty());
    EXPECT_EQ(c.about.find('\n'), std::string_view::npos);
    EXPECT_TRUE(c.relations.empty());
    // Declared inside the loop, so ids must be unique within one command but may recur across
    // commands, as project_root and pretty do.
    std::set<std::string_view> ids;
    for (const auto& o : c.options) {
      SCOPED_TRACE(std::string(o.id));
      EXPECT_TRUE(ids.insert(o.id).second) << "duplicate id";
      EXPECT_TRUE(o.help.empty());
      EXPECT_TRUE(o.env.empty());
      EXPECT_TRUE(o.value_name.empty()) << "value name is the id in upper case";
      EXPECT_FALSE(o.hidden);
      EXPECT_FALSE(o.global);
      auto r = renamed.find(std::string(o.id));
      // Works in both directions: an option in the map must be a list with the given flag name,
      // and one outside it must not be a list. A new list option therefore needs an entry in
      // renamed.
      if (r != renamed.end()) {
        EXPECT_EQ(o.long_name, r->second);
        EXPECT_EQ(o.presence, Presence::list);
      } else {
        // An empty long_name leaves the flag to follow from the id, with hyphens for underscores:
        // the parse tests reach search_root through --search-root.
        EXPECT_TRUE(o.long_name.empty());
        EXPECT_NE(o.presence, Presence::list);
      }
      if (o.kind == ValueKind::enumeration) {
        // The order of the choices is compared too, so {"off", "on"} would fail.
        EXPECT_EQ(o.choices, (std::vector<std::string_view>{"on", "off"}));
      } else {
        EXPECT_TRUE(o.choices.empty());
      }
    }
  }
}

// Expects the family to sit in the tree as one unbroken run starting at discover-ides, in the
// order of kRecords. Hidden commands count as well, since the subcommands are taken without
// looking at their hidden mark.
TEST(IdeAndProjectModeTable, TreeListsTheFamilyInHelpOrder) {
  Command root = command_tree();
  std::vector<std::string_view> listed;
  for (const auto& c : root.subcommands) listed.push_back(c.name);
  auto first = std::find(listed.begin(), listed.end(), "discover-ides");
  ASSERT_NE(first, listed.end());
  // The 28 is the number of entries in kRecords and has to grow with it, or the comparison fails.
  // The min keeps the range inside the vector when fewer commands follow: with 20 left, 20 are
  // copied and the comparison reports the difference.
  std::vector<std::string_view> ours(first, first + std::min<std::ptrdiff_t>(listed.end() - first, 28));
  std::vector<std::string_view> expected;
  for (const auto& r : kRecords) expected.push_back(r.name);
  EXPECT_EQ(ours, expected);
}

// Parsing through the engine's own tree.

using Args = std::vector<std::string>;

const Command& tree() {
  // Built on the first call and then reused, so the many parses in these tests share one
  // definition.
  static const Command root = Cli::command_definition();
  return root;
}

// Takes the arguments by value because the program name is inserted at the front, where argv[0]
// would be. Test cases therefore start with the command name, and their own lists stay unchanged.
std::expected<Cli, CliError> parse(Args args) {
  args.insert(args.begin(), "velmora");
  return Cli::try_parse_from(tree(), args);
}

// The parser hands lists on exactly as typed: /b, /a, /b stays three entries, neither sorted nor
// reduced to two.
TEST(IdeAndProjectModeParse, ListsKeepOrderAndDuplicatesAndDefaultToEmpty) {
  auto roots = parse({"discover-ides", "--explicit-project-root", "/b", "--explicit-project-root", "/a",
                      "--explicit-project-root", "/b"});
  ASSERT_TRUE(roots) << roots.error().rendered();
  EXPECT_EQ(roots->command.record, "DiscoverIdes");
  EXPECT_EQ(roots->command.paths("explicit_project_roots"), (std::vector<std::filesystem::path>{"/b", "/a", "/b"}));

  // An absent list reads as empty, while an absent single option shows up through has() or an
  // empty optional.
  auto none = parse({"discover-ides"});
  ASSERT_TRUE(none) << none.error().rendered();
  EXPECT_TRUE(none->command.paths("explicit_project_roots").empty());
  EXPECT_FALSE(none->command.has("search_root"));
  EXPECT_FALSE(none->command.optional_number("max_results").has_value());

  // Two rules in one call: the forms "--enable-plugin-id x" and "--enable-plugin-id=x" feed the
  // same list, and a required text option accepts an empty string. Path options differ, as
  // UsageErrors expects an empty --source-path to be refused.
  auto ids =
      parse({"apply-ide-plugins", "--ide-app-path", "/Apps/Studio.app", "--project-root", "/p", "--expected-revision",
             "", "--enable-plugin-id", "x", "--enable-plugin-id=x", "--disable-plugin-id", "y"});
  ASSERT_TRUE(ids) << ids.error().rendered();
  EXPECT_EQ(ids->command.text("expected_revision"), "");
  EXPECT_EQ(ids->command.texts("enabled_plugin_ids"), (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(ids->command.texts("disabled_plugin_ids"), (std::vector<std::string>{"y"}));

  auto no_ids =
      parse({"apply-ide-plugins", "--ide-app-path", "/i", "--project-root", "/p", "--expected-revision", "r1"});
  ASSERT_TRUE(no_ids) << no_ids.error().rendered();
  EXPECT_TRUE(no_ids->command.texts("enabled_plugin_ids").empty());
  EXPECT_TRUE(no_ids->command.texts("disabled_plugin_ids").empty());
}

TEST(IdeAndProjectModeParse, DiscoveryScopeFlagsAndCounts) {
  // The home-scope flag is true whether or not it is given.
  for (const Args& args : {Args{"discover-ides"}, Args{"discover-ides", "--macos-home-scope-only"}}) {
    auto cli = parse(args);
    ASSERT_TRUE(cli) << cli.error().rendered();
    // The value cannot be switched off either: UsageErrors expects --macos-home-scope-only=false
    // to be rejected, because a flag takes no value.
    EXPECT_TRUE(cli->command.flag("macos_home_scope_only"));
  }
  // The combination rule of --explicit-roots-only belongs to the discovery, not the parser.
  auto combo = parse({"discover-ides", "--explicit-roots-only", "--membership-only", "--cache-only"});
  ASSERT_TRUE(combo) << combo.error().rendered();
  EXPECT_TRUE(combo->command.flag("explicit_roots_only"));
  EXPECT_TRUE(combo->command.flag("cache_only"));
  EXPECT_FALSE(combo->command.flag("write_cache"));

  for (auto name : {"discover-ides", "discover-toolchains"}) {
    // A leading plus sign is accepted and dropped, so "+5" reads as 5, whereas "-1" is a usage
    // error.
    auto plus = parse({name, "--max-results", "+5"});
    ASSERT_TRUE(plus) << plus.error().rendered();
    EXPECT_EQ(plus->command.optional_number("max_results"), 5u);
  }
  // 4294967295 is 2^32 - 1, the largest value of a u32 option. UsageErrors covers the other side
  // of the limit with 4294967296.
  auto guarded = parse({"discover-ides", "--parent-pid", "4294967295", "--write-cache"});
  ASSERT_TRUE(guarded) << guarded.error().rendered();
  EXPECT_EQ(guarded->command.optional_number("parent_pid"), 4294967295u);
}

// These switches have three states. Leaving one out gives an empty optional, which is not the same
// as "off", so code reading the record can tell "not mentioned" from "turn off".
TEST(IdeAndProjectModeParse, SwitchesAreAbsentOnOrOff) {
  auto bare = parse({"open-ide", "--project-root", "/p"});
  ASSERT_TRUE(bare) << bare.error().rendered();
  for (auto id : {"power_save_mode", "lightweight_ide", "build_accelerator", "skip_productmodel_verification"}) {
    EXPECT_FALSE(bare->command.optional_enumeration(id).has_value()) << id;
  }
  // Plain flags have only two states, and leaving one out reads as false.
  for (auto id : {"focus_existing_only", "dry_run", "pretty"}) EXPECT_FALSE(bare->command.flag(id)) << id;

  auto set = parse({"open-ide", "--project-root", "/p", "--power-save-mode", "on", "--lightweight-ide=off",
                    "--build-accelerator", "off", "--skip-productmodel-verification", "on", "--focus-existing-only"});
  ASSERT_TRUE(set) << set.error().rendered();
  EXPECT_EQ(set->command.optional_enumeration("power_save_mode"), "on");
  EXPECT_EQ(set->command.optional_enumeration("lightweight_ide"), "off");
  EXPECT_EQ(set->command.optional_enumeration("build_accelerator"), "off");
  EXPECT_EQ(set->command.optional_enumeration("skip_productmodel_verification"), "on");
  EXPECT_TRUE(set->command.flag("focus_existing_only"));

  // A blank Application name is the feature's refusal, not the parser's.
  auto blank = parse({"set-fast-server-mode", "--project-root", "/p", "--application-name", " ", "--enabled", "on"});
  ASSERT_TRUE(blank) << blank.error().rendered();
  EXPECT_EQ(blank->command.text("application_name"), " ");
  EXPECT_EQ(blank->command.enumeration("enabled"), "on");
}

TEST(IdeAndProjectModeParse, DefaultedValuesOfTheBrokerAndGradleCommands) {
  struct Case {
    Args args;
    std::string_view id;
    std::uint64_t number;
  };
  const Args gradle = {"apply-gradle-fast-mode", "--project-root", "/p", "--enabled", "on"};
  // Copies the base list before appending, so gradle and broker can be reused for several cases.
  auto with = [](Args base, std::initializer_list<std::string> more) {
    base.insert(base.end(), more);
    return base;
  };
  // The raise of 0 to 1 is the feature's: the record keeps what was given.
  for (const auto& c : {Case{gradle, "active_build_count", 1},
                        Case{with(gradle, {"--active-build-count", "0"}), "active_build_count", 0},
                        Case{with(gradle, {"--active-build-count=3"}), "active_build_count", 3}}) {
    auto cli = parse(c.args);
    ASSERT_TRUE(cli) << cli.error().rendered();
    // The three cases give 1 when the option is absent, then 0 and 3 as typed. The default fills
    // in only for a missing option and does not replace an explicit 0.
    EXPECT_EQ(cli->command.number(c.id), c.number) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(cli->command.has("state_dir"));
  }

  // The argument list the engine builds to start its broker, with and without the IDE.
  const Args broker = {"headless-jps-broker", "--project-root", "/p\xff", "--application-name", "App"};
  auto defaulted = parse(broker);
  ASSERT_TRUE(defaulted) << defaulted.error().rendered();
  EXPECT_EQ(defaulted->command.record, "HeadlessJpsBroker");
  // The byte 0xff cannot occur in valid UTF-8, so this shows that a path argument passes through
  // byte for byte instead of being rejected or repaired as text.
  EXPECT_EQ(defaulted->command.path("project_root"), std::filesystem::path("/p\xff"));
  EXPECT_FALSE(defaulted->command.has("ide_app_path"));
  // The default of true is present even though the option was not given. Unlike a flag, a boolean
  // option takes a value, which is how the next call can set it to false.
  EXPECT_EQ(defaulted->command.optional_boolean("block_build_on_low_memory"), true);
  auto spawned = parse(with(broker, {"--block-build-on-low-memory", "false", "--ide-app-path", "/i"}));
  ASSERT_TRUE(spawned) << spawned.error().rendered();
  EXPECT_EQ(spawned->command.optional_boolean("block_build_on_low_memory"), false);
  EXPECT_EQ(spawned->command.path("ide_app_path"), std::filesystem::path("/i"));

  auto bootstrap = parse({"install-gradle-bootstrap"});
  ASSERT_TRUE(bootstrap) << bootstrap.error().rendered();
  EXPECT_EQ(bootstrap->command.record, "InstallGradleBootstrap");
  EXPECT_TRUE(bootstrap->command.fields.empty());
  // The config option is accepted after a command that defines no options of its own, and its
  // value lands on the Cli object, not among the command's fields.
  auto configured = parse({"verify-gradle-bootstrap", "--config", "/etc/velmora.toml"});
  ASSERT_TRUE(configured) << configured.error().rendered();
  EXPECT_EQ(configured->config, std::filesystem::path("/etc/velmora.toml"));
}

// Checks the exact wording of the first error line, so a rewording in the parser shows up here.
TEST(IdeAndProjectModeParse, UsageErrors) {
  struct Case {
    Args args;
    std::string first_line;
  };
  const std::string possible = "";  // the possible values follow on the next line
  // Each argument list holds a single fault, so the expected message does not depend on which
  // problem the parser reports first. The placeholder in angle brackets is the id in upper case,
  // which is why --explicit-project-root is shown with the plural EXPLICIT_PROJECT_ROOTS.
  const std::vector<Case> cases = {
      {{"discover-ides", "--search-root", "/a", "--search-root", "/b"},
       "error: the argument '--search-root <SEARCH_ROOT>' cannot be used multiple times"},
      {{"discover-ides", "--max-results", "-1"},
       "error: invalid value '-1' for '--max-results <MAX_RESULTS>': invalid digit found in string"},
      {{"discover-ides", "--parent-pid", "4294967296"},
       "error: invalid value '4294967296' for '--parent-pid <PARENT_PID>': expected a decimal integer in "
       "0..=4294967295"},
      {{"discover-ides", "--explicit-project-root", ""},
       "error: a value is required for '--explicit-project-root <EXPLICIT_PROJECT_ROOTS>' but none was supplied"},
      {{"discover-ides", "--explicit-project-roots", "/a"},
       "error: unexpected argument '--explicit-project-roots' found"},
      {{"discover-ides", "--macos-home-scope-only=false"},
       "error: unexpected value 'false' for '--macos-home-scope-only' found; no more were expected"},
      {{"open-ide"}, "error: the following required arguments were not provided: --project-root <PROJECT_ROOT>"},
      {{"open-ide", "--project-root", "/p", "--power-save-mode", "On"},
       "error: invalid value 'On' for '--power-save-mode <POWER_SAVE_MODE>'" + possible},
      {{"set-productmodel-verification-skip", "--project-root", "/p", "--application-name", "A", "--enabled", "true"},
       "error: invalid value 'true' for '--enabled <ENABLED>'" + possible},
      {{"set-fast-server-mode-properties", "--project-root", "/p", "--enabled", "on"},
       "error: the following required arguments were not provided: --application-name <APPLICATION_NAME>"},
      {{"apply-ide-plugins", "--project-root", "/p", "--expected-revision", "r"},
       "error: the following required arguments were not provided: --ide-app-path <IDE_APP_PATH>"},
      {{"apply-ide-plugins", "--project-root", "/p", "--ide-app-path", "/i"},
       "error: the following required arguments were not provided: --expected-revision <EXPECTED_REVISION>"},
      {{"set-lightweight-ide", "--project-root", "/p", "--enabled", "off"},
       "error: the following required arguments were not provided: --ide-app-path <IDE_APP_PATH>"},
      {{"set-minimal-ui-theme", "--project-root", "/p"},
       "error: the following required arguments were not provided: --enabled <ENABLED>"},
      {{"watch-build-accelerator", "--project-root", "/p", "--application-name", "A", "--ide-app-path", "/i"},
       "error: the following required arguments were not provided: --parent-pid <PARENT_PID>"},
      {{"watch-build-accelerator-batch", "--parent-pid", "1"},
       "error: the following required arguments were not provided: --targets-json <TARGETS_JSON>"},
      {{"set-build-accelerator", "--project-root", "/p", "--application-name", "A", "--ide-app-path", "/i", "--enabled",
        "OFF"},
       "error: invalid value 'OFF' for '--enabled <ENABLED>'" + possible},
      {{"headless-jps-broker", "--project-root", "/p", "--application-name", "A", "--block-build-on-low-memory"},
       "error: a value is required for '--block-build-on-low-memory <BLOCK_BUILD_ON_LOW_MEMORY>' but none was "
       "supplied"},
      {{"headless-jps-broker", "--project-root", "/p", "--application-name", "A", "--block-build-on-low-memory", "yes"},
       "error: invalid value 'yes' for '--block-build-on-low-memory <BLOCK_BUILD_ON_LOW_MEMORY>'"},
      {{"apply-gradle-fast-mode", "--project-root", "/p", "--enabled", "on", "--active-build-count", "65536"},
       "error: invalid value '65536' for '--active-build-count <ACTIVE_BUILD_COUNT>': expected a decimal integer "
       "in 0..=65535"},
      {{"verify-gradle-bootstrap", "--pretty"}, "error: unexpected argument '--pretty' found"},
      {{"install-gradle-bootstrap", "--dry-run"}, "error: unexpected argument '--dry-run' found"},
      {{"clone-project", "--project-root", "/p", "--pretty=true"},
       "error: unexpected value 'true' for '--pretty' found; no more were expected"},
      {{"clone-project", "--project-root", "/p", "--dry-run", "--dry-run"},
       "error: the argument '--dry-run' cannot be used multiple times"},
      {{"import-project", "--source-path", ""},
       "error: a value is required for '--source-path <SOURCE_PATH>' but none was supplied"},
      {{"install-portable-toolchain", "--artifact-id", "jdk"},
       "error: the following required arguments were not provided: --allowlist <ALLOWLIST>"},
      {{"portable-toolchain-status", "--artifact-id", "jdk", "--install-root", "/r"},
       "error: unexpected argument '--install-root' found"},
      {{"normalize-logo", "--project-root", "/p", "--logo-path", "/p/l.svg"},
       "error: the following required arguments were not provided: --output-dir <OUTPUT_DIR>"},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.args);
    // Must stop the test on an unexpected success, since calling error() on a std::expected that
    // holds a value is undefined behaviour.
    ASSERT_FALSE(cli) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli.error().exit_status(), 2);
    // Only the first line is compared, so text on later lines, such as the possible values of a
    // switch, is not pinned here.
    EXPECT_EQ(first_line(cli.error()), c.first_line) << ::testing::PrintToString(c.args);
  }
}

// The parser treats an artifact id as plain text and returns it unchanged, even with path
// separators, leading dots or 97 characters. Code that reads artifact_id cannot assume that its
// form was checked during parsing.
TEST(IdeAndProjectModeParse, ArtifactIdsAreCheckedByTheProvisioningNotTheParser) {
  for (const std::string& id : std::vector<std::string>{"..", ".hidden", "a/b", std::string(97, 'a')}) {
    auto cli = parse({"portable-toolchain-status", "--artifact-id", id});
    ASSERT_TRUE(cli) << cli.error().rendered();
    EXPECT_EQ(cli->command.text("artifact_id"), id);
  }
}

TEST(IdeAndProjectModeParse, HiddenCommandsRunButAreNotListed) {
  // A help request produces no command to run, so it comes back as an error whose rendered text is
  // the help page and whose exit status is 0.
  auto root = parse({"--help"});
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().exit_status(), 0);
  const std::string& help = root.error().rendered();
  EXPECT_NE(help.find("discover-ides"), std::string::npos);
  EXPECT_NE(help.find("verify-gradle-bootstrap"), std::string::npos);
  // Both commands are marked hidden in kRecords. The two visible names checked above guard against
  // a help text that is simply empty.
  EXPECT_EQ(help.find("headless-jps-broker"), std::string::npos);
  EXPECT_EQ(help.find("apply-gradle-fast-mode"), std::string::npos);

  // Hiding affects only the listing: asked for by name, the command still parses and prints its
  // own options.
  auto broker_help = parse({"headless-jps-broker", "--help"});
  ASSERT_FALSE(broker_help);
  EXPECT_EQ(broker_help.error().exit_status(), 0);
  EXPECT_NE(broker_help.error().rendered().find("--block-build-on-low-memory <BLOCK_BUILD_ON_LOW_MEMORY>"),
            std::string::npos);

  // The "help <command>" form must give the same kind of result as the --help flag. The text shows
  // the singular flag next to the placeholder made from the plural id.
  auto discover_help = parse({"help", "discover-ides"});
  ASSERT_FALSE(discover_help);
  EXPECT_EQ(discover_help.error().exit_status(), 0);
  EXPECT_NE(discover_help.error().rendered().find("--explicit-project-root <EXPLICIT_PROJECT_ROOTS>"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::cli
