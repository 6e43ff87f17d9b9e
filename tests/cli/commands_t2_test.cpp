/*
 * Compares the IDE, toolchain and project-mode commands with a hand-written table of records.
 * Options are turned into short texts such as "pretty:flag", so a whole command can be compared as
 * a list of strings. One test matches the records, a second checks what those texts leave out,
 * such as long names and enumeration choices, and a third checks where the commands stand in the
 * full tree. The table serves both as the expected records and as the expected help order, so its
 * rows must stay in that order.
 */
#include "cli/definition.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace velmora::cli {
namespace {

// Enumerations are written as "onoff" without looking at their choices. That word holds because
// NamingRulesHold separately requires the choices to be exactly on and off; an enumeration with
// other choices would need its own word here.
std::string kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::text: return "text";
    case ValueKind::path: return "path";
    case ValueKind::flag: return "flag";
    case ValueKind::boolean: return "bool";
    case ValueKind::u16: return "u16";
    case ValueKind::u32: return "u32";
    case ValueKind::u64: return "u64";
    case ValueKind::size: return "size";
    case ValueKind::count: return "count";
    case ValueKind::socket_address: return "socket";
    case ValueKind::enumeration: return "onoff";
  }
  return "?";
}

std::string presence_name(const Option& o) {
  // Flags are settled before the switch, so their presence value is not shown. A flag whose
  // default is "true" becomes "flag=true", as macos_home_scope_only does in discover-ides; other
  // flags get no suffix.
  if (o.kind == ValueKind::flag) return o.default_value == "true" ? "=true" : "";
  switch (o.presence) {
    case Presence::optional: return "?";
    case Presence::required: return "!";
    // The default follows the sign directly: active_build_count with default 1 is written
    // "active_build_count:u16=1".
    case Presence::defaulted: return "=" + std::string(o.default_value);
    case Presence::list: return "*";
  }
  return "?";
}

// One option as "id:kind<presence>": ! required, ? optional, * list, =X default X.
std::string describe(const Option& o) { return std::string(o.id) + ":" + kind_name(o.kind) + presence_name(o); }

// Indexes the commands by name for lookup, which loses table order; the order test reads
// command_tree() instead. If two commands shared a name, emplace would keep the first and drop the
// second, and the size check in RecordsMatchFieldByField would then fail.
std::map<std::string, Command> family() {
  std::map<std::string, Command> out;
  // The key is a separate string built from the name before the command is moved into the map,
  // since std::move itself moves nothing until the new element is constructed.
  for (auto& c : ide_and_project_mode_commands()) out.emplace(std::string(c.name), std::move(c));
  return out;
}

// The unnamed namespace keeps this type apart from the differently shaped Expected in the first
// test file, even when both are linked into one program.
struct Expected {
  std::string name;
  std::string record;
  // True for two rows, headless-jps-broker and apply-gradle-fast-mode. The flag is compared in
  // both directions, so hiding or revealing a command needs a change here.
  bool hidden;
  std::vector<std::string> fields;  // in record order
};

// The records of this family, field by field.
const std::vector<Expected> kRecords = {
    {"discover-ides", "DiscoverIdes", false,
     {"search_root:path?", "explicit_project_roots:path*", "explicit_project_roots_own_scope:flag",
      "membership_only:flag", "explicit_roots_only:flag", "max_results:count?", "cache_path:path?",
      "cache_only:flag", "write_cache:flag", "macos_home_scope_only:flag=true", "prefer_cached_disk_usage:flag",
      "parent_pid:u32?", "pretty:flag"}},
    {"discover-toolchains", "DiscoverToolchains", false,
     {"max_results:count?", "cache_path:path?", "cache_only:flag", "write_cache:flag", "pretty:flag"}},
    {"open-ide", "OpenIde", false,
     {"project_root:path!", "application_name:text?", "ide_app_path:path?", "power_save_mode:onoff?",
      "lightweight_ide:onoff?", "build_accelerator:onoff?", "skip_productmodel_verification:onoff?",
      "focus_existing_only:flag", "dry_run:flag", "pretty:flag"}},
    {"inspect-ide-plugins", "InspectIdePlugins", false,
     {"ide_app_path:path?", "project_root:path!", "pretty:flag"}},
    {"apply-ide-plugins", "ApplyIdePlugins", false,
     {"ide_app_path:path!", "project_root:path!", "expected_revision:text!", "enabled_plugin_ids:text*",
      "disabled_plugin_ids:text*", "dry_run:flag", "pretty:flag"}},
    {"set-productmodel-verification-skip", "SetProductModelVerificationSkip", false,
     {"project_root:path!", "application_name:text!", "enabled:onoff!", "dry_run:flag", "pretty:flag"}},
    {"set-fast-server-mode-properties", "SetFastServerModeProperties", false,
     {"project_root:path!", "application_name:text!", "enabled:onoff!", "dry_run:flag", "pretty:flag"}},
    {"set-fast-server-mode", "SetFastServerMode", false,
     {"project_root:path!", "application_name:text!", "enabled:onoff!", "dry_run:flag", "pretty:flag"}},
    {"inspect-lightweight-ide", "InspectLightweightIde", false,
     {"project_root:path!", "ide_app_path:path!", "pretty:flag"}},
    {"set-lightweight-ide", "SetLightweightIde", false,
     {"project_root:path!", "ide_app_path:path!", "enabled:onoff!", "dry_run:flag", "pretty:flag"}},
    {"inspect-build-accelerator", "InspectBuildAccelerator", false,
     {"project_root:path!", "application_name:text!", "ide_app_path:path!", "pretty:flag"}},
    {"watch-build-accelerator", "WatchBuildAccelerator", false,
     {"project_root:path!", "application_name:text!", "ide_app_path:path!", "parent_pid:u32!"}},
    {"watch-build-accelerator-batch", "WatchBuildAcceleratorBatch", false,
     {"targets_json:text!", "parent_pid:u32!"}},
    {"set-build-accelerator", "SetBuildAccelerator", false,
     {"project_root:path!", "application_name:text!", "ide_app_path:path!", "enabled:onoff!", "dry_run:flag",
      "pretty:flag"}},
    {"prepare-build-accelerator", "PrepareBuildAccelerator", false,
     {"project_root:path!", "application_name:text!", "ide_app_path:path!", "pretty:flag"}},
    {"release-build-accelerator", "ReleaseBuildAccelerator", false,
     {"project_root:path!", "application_name:text!", "ide_app_path:path!", "pretty:flag"}},
    {"headless-jps-broker", "HeadlessJpsBroker", true,
     {"project_root:path!", "application_name:text!", "ide_app_path:path?", "block_build_on_low_memory:bool=true"}},
    {"inspect-minimal-ui-theme", "InspectMinimalUiTheme", false, {"project_root:path!", "pretty:flag"}},
    {"set-minimal-ui-theme", "SetMinimalUiTheme", false,
     {"project_root:path!", "enabled:onoff!", "dry_run:flag", "pretty:flag"}},
    {"clone-project", "CloneProject", false,
     {"project_root:path!", "dry_run:flag", "progress_json:flag", "cancel_file:path?", "pretty:flag"}},
    {"import-project", "ImportProject", false, {"source_path:path!", "cancel_file:path?", "pretty:flag"}},
    {"apply-gradle-fast-mode", "ApplyGradleFastMode", true,
     {"project_root:path!", "enabled:onoff!", "active_build_count:u16=1", "state_dir:path?", "dry_run:flag",
      "pretty:flag"}},
    {"install-gradle-bootstrap", "InstallGradleBootstrap", false, {}},
    {"verify-gradle-bootstrap", "VerifyGradleBootstrap", false, {}},
    {"install-portable-toolchain", "InstallPortableToolchain", false,
     {"artifact_id:text!", "allowlist:path!", "install_root:path?", "state_dir:path?", "dry_run:flag",
      "pretty:flag"}},
    {"portable-toolchain-status", "PortableToolchainStatus", false,
     {"artifact_id:text!", "state_dir:path?", "pretty:flag"}},
    {"cancel-portable-toolchain-install", "CancelPortableToolchainInstall", false,
     {"artifact_id:text!", "install_root:path?", "state_dir:path?", "pretty:flag"}},
    {"normalize-logo", "NormalizeLogo", false,
     {"project_root:path!", "logo_path:path!", "output_dir:path!", "pretty:flag"}},
};

TEST(IdeAndProjectModeTable, RecordsMatchFieldByField) {
  auto commands = family();
  // Equal sizes plus a successful lookup for each row leave no room for a command without a row.
  // ASSERT stops here, since a count mismatch already shows that the table and the commands
  // differ.
  ASSERT_EQ(commands.size(), kRecords.size());
  for (const auto& expected : kRecords) {
    SCOPED_TRACE(expected.name);
    auto it = commands.find(expected.name);
    // Must end the test on failure, because the next line dereferences the iterator.
    ASSERT_NE(it, commands.end());
    const Command& c = it->second;
    EXPECT_EQ(c.record, expected.record);
    EXPECT_EQ(c.hidden, expected.hidden);
    // Collected in option order, so the vector comparison fails on a missing, extra, altered or
    // moved option and prints both lists.
    std::vector<std::string> fields;
    for (const auto& o : c.options) fields.push_back(describe(o));
    EXPECT_EQ(fields, expected.fields);
    EXPECT_TRUE(c.subcommands.empty());
    EXPECT_FALSE(c.positional.has_value());
  }
}

TEST(IdeAndProjectModeTable, NamingRulesHold) {
  // The options whose long name is not derived from the id. Their ids are plural because they
  // collect values, while the long name is singular for one value: explicit_project_roots is given
  // as explicit-project-root.
  const std::map<std::string, std::string> renamed = {{"explicit_project_roots", "explicit-project-root"},
                                                      {"enabled_plugin_ids", "enable-plugin-id"},
                                                      {"disabled_plugin_ids", "disable-plugin-id"}};
  const auto& names = top_level_command_names();
  for (const auto& c : ide_and_project_mode_commands()) {
    SCOPED_TRACE(std::string(c.name));
    // Checks membership alone; the position of the commands is left to
    // TreeListsTheFamilyInHelpOrder.
    EXPECT_NE(std::find(names.begin(), names.end(), c.name), names.end());
    // These commands carry no about text and no option help.
    EXPECT_TRUE(c.about.empty());
    EXPECT_TRUE(c.relations.empty());
    std::set<std::string_view> ids;
    for (const auto& o : c.options) {
      SCOPED_TRACE(std::string(o.id));
      EXPECT_TRUE(ids.insert(o.id).second) << "duplicate id";
      EXPECT_TRUE(o.help.empty());
      EXPECT_TRUE(o.env.empty());
      EXPECT_TRUE(o.value_name.empty()) << "value name is the id in upper case";
      EXPECT_FALSE(o.hidden);
      EXPECT_FALSE(o.global);
      // The id is copied into a std::string because this map has the default comparator, whose
      // find() takes the key type and does not accept a string_view.
      auto r = renamed.find(std::string(o.id));
      if (r != renamed.end()) {
        EXPECT_EQ(o.long_name, r->second);
        // Together with the other branch this makes renaming and list presence go hand in hand: a
        // renamed option must be a list, and an option missing from the map must not be one. A new
        // list option therefore needs an entry in renamed.
        EXPECT_EQ(o.presence, Presence::list);
      } else {
        EXPECT_TRUE(o.long_name.empty());
        EXPECT_NE(o.presence, Presence::list);
      }
      if (o.kind == ValueKind::enumeration) {
        // Order counts in this comparison, so off before on would fail. This is the check that the
        // word "onoff" in kind_name() relies on.
        EXPECT_EQ(o.choices, (std::vector<std::string_view>{"on", "off"}));
      } else {
        EXPECT_TRUE(o.choices.empty());
      }
    }
  }
}

TEST(IdeAndProjectModeTable, TreeListsTheFamilyInHelpOrder) {
  Command root = command_tree();
  std::vector<std::string_view> listed;
  for (const auto& c : root.subcommands) listed.push_back(c.name);
  // The family may start anywhere in the tree, so its first command is looked up instead of
  // assuming an index.
  auto first = std::find(listed.begin(), listed.end(), "discover-ides");
  ASSERT_NE(first, listed.end());
  // 28 is the number of rows in kRecords and must change with it. Taking the smaller of it and the
  // remaining length keeps the range inside the vector: with 20 names left, 20 are taken and the
  // comparison fails in the ordinary way. The explicit type is needed because the difference and
  // the literal have different types.
  std::vector<std::string_view> ours(first, first + std::min<std::ptrdiff_t>(listed.end() - first, 28));
  std::vector<std::string_view> expected;
  // The loop variable is a reference so that the stored views refer to the strings in kRecords.
  // With a copy per round they would be left pointing at destroyed strings.
  for (const auto& r : kRecords) expected.push_back(r.name);
  EXPECT_EQ(ours, expected);
}

}  // namespace
}  // namespace velmora::cli
