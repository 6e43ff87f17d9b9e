// Structure of the application settings, build, maintenance, control and dispatch command tables:
// each command's options in record field order with their types and presence, and relations
// that name real options.

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "cli/definition.hpp"

namespace velmora::cli {
namespace {

// Unlike a plain type word, the text for an enumeration spells out its choices, so the record
// table also fixes the accepted words and their order.
std::string kind_word(const Option& o) {
  switch (o.kind) {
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
    case ValueKind::enumeration: {
      std::string words;
      // The separator depends on whether something has been written already. For normal and
      // lightweight the steps give "normal" and then "normal|lightweight", which is returned in
      // braces.
      for (auto c : o.choices) words += (words.empty() ? "" : "|") + std::string(c);
      return "{" + words + "}";
    }
  }
  return "?";
}

// One field as "id type presence[ env VAR][ hidden]"; flags carry no presence unless defaulted.
std::string render(const Option& o) {
  std::string out = std::string(o.id) + " " + kind_word(o);
  // Flags go through this switch as well. An optional flag adds nothing, but one marked required,
  // defaulted or list would gain a word and stop matching its record.
  switch (o.presence) {
    case Presence::required: out += " required"; break;
    case Presence::optional: out += o.kind == ValueKind::flag ? "" : " optional"; break;
    case Presence::defaulted: out += " default " + std::string(o.default_value); break;
    case Presence::list: out += " list"; break;
  }
  // The environment variable comes before the hidden mark, whatever the presence. Expected texts
  // must use the same order, as in "native_parent_pid u32 optional hidden".
  if (!o.env.empty()) out += " env " + std::string(o.env);
  if (o.hidden) out += " hidden";
  return out;
}

std::string render(const Command& c) {
  // Writes the whole command as one line: the record name and a colon, then the positional
  // argument if there is one, then the options, with a semicolon after each part. A command with
  // one option gives "OptimizeJar: project_root path required;".
  std::string out = std::string(c.record) + ":";
  // Of the commands in kRecords, dispatch alone has a positional. For the others nothing is
  // written, so a positional added by mistake shows up as an unexpected <id> part.
  if (c.positional) {
    std::string words;
    for (auto w : c.positional->choices) words += (words.empty() ? "" : "|") + std::string(w);
    // The choices are printed just for an enumeration; a positional of another kind is written as
    // "text". The parentheses around the conditionals are needed, because + binds more tightly
    // than ?: and would otherwise become part of the condition.
    out += " <" + std::string(c.positional->id) + "> " +
           (c.positional->kind == ValueKind::enumeration ? "{" + words + "}" : "text") +
           (c.positional->required ? " required" : " optional") + ";";
  }
  // The space goes in front of the part, so the line ends in a semicolon with no trailing blank.
  // Expected texts must do the same.
  for (const auto& o : c.options) out += " " + render(o) + ";";
  return out;
}

// std::less<> lets find() and count() take a string_view directly. TheTreeListsThemInHelpOrder
// depends on this when it looks up command names without building strings.
std::map<std::string, Command, std::less<>> by_name() {
  std::map<std::string, Command, std::less<>> out;
  // The key is its own string, made before the command is moved. A second command with the same
  // name would be dropped by emplace and make the size check in the first test fail.
  for (auto& c : application_and_build_commands()) out.emplace(std::string(c.name), std::move(c));
  return out;
}

// Must stay above kRecords. Both are built at program start, and within one source file that
// happens in order of definition, so a later kOnOff would still be unconstructed when the table
// reads it.
const std::string kOnOff = "{on|off}";

// The records of these commands, field by field, with `--force-close-ide-on-timeout` taking a value
// that defaults to true (the app passes it "true" or "false").
const std::vector<std::pair<std::string, std::string>> kRecords = {
    {"set-application-environment",
     "SetApplicationEnvironment: project_root path required; application_name text required; env text required;"},
    {"set-application-port",
     "SetApplicationPort: project_root path required; application_name text required; port u16 required;"},
    {"inspect-application-vm-arguments",
     "InspectApplicationVmArguments: project_root path required; application_name text required; pretty flag;"},
    {"set-application-vm-arguments",
     "SetApplicationVmArguments: project_root path required; application_name text required; expected_revision text "
     "required; pretty flag;"},
    {"set-application-memory-limit",
     "SetApplicationMemoryLimit: project_root path required; application_name text required; expected_revision text "
     "required; max_heap_mib u64 optional; max_heap_bytes u64 optional; use_application_default flag; pretty flag;"},
    {"sync-application-agents-guidance",
     "SyncApplicationAgentsGuidance: project_root path required; application_name text required; ide_app_path path "
     "required; build_accelerator_default_enabled " + kOnOff + " default on; dry_run flag; pretty flag;"},
    {"inspect-application-agents-guidance",
     "InspectApplicationAgentsGuidance: project_root path required; application_name text required; ide_app_path "
     "path required; build_accelerator_default_enabled " + kOnOff + " default on; pretty flag;"},
    {"set-application-agents-guidance",
     "SetApplicationAgentsGuidance: project_root path required; application_name text required; ide_app_path path "
     "required; item {application-runtime|incremental-build|build-accelerator|gosu-property-null-safety|"
     "boolean-comparisons|zedorizid-ust-reading} required; enabled " + kOnOff + " required; "
     "build_accelerator_default_enabled " + kOnOff + " default on; dry_run flag; pretty flag;"},
    {"terminate-process",
     "TerminateProcess: project_root path required; application_name text optional; pid u32 required; expected_kind "
     "text optional; dry_run flag; pretty flag;"},
    {"run-project-web-resources",
     "RunProjectWebResources: project_root path required; cancel_file path optional; dry_run flag; native_parent_pid "
     "u32 optional hidden;"},
    {"run-project-build-task",
     "RunProjectBuildTask: project_root path required; project_name text optional hidden; application_name text "
     "optional; ide_app_path path optional; task {clean|full-clean|build|sync-idea-gclasses} required; "
     "build_accelerator " + kOnOff + " default off; block_build_on_low_memory bool optional; cancel_file path "
     "optional; dry_run flag; lifecycle_session text optional hidden; native_parent_pid u32 optional hidden;"},
    {"measure-project-build-memory",
     "MeasureProjectBuildMemory: project_root path required; application_name text required; ide_app_path path "
     "required; cancel_file path optional; dry_run flag;"},
    {"run-project-gunit-suite",
     "RunProjectRavuzSuite: project_root path required; application_name text required; suite text required; "
     "dry_run flag;"},
    {"optimize-jar", "OptimizeJar: project_root path required;"},
    {"optimize-theme", "OptimizeTheme: project_root path required;"},
    {"optimize-database", "OptimizeDatabase: project_root path required;"},
    {"sync-apd",
     "SyncApd: project_root path required; application_name text optional; state_dir path optional; force flag; "
     "execute_browser flag; pretty flag;"},
    {"backup", "Backup: project_root path required;"},
    {"restore-database",
     "RestoreDatabase: project_root path required; application_name text required; env text required; backup_path "
     "path required; dry_run flag; confirmation_token text optional; progress_json flag; pretty flag;"},
    {"serve-control",
     "ServeControl: listen socket default 127.0.0.1:8787; auth_token_file path required env "
     "VELMORA_CONTROL_AUTH_TOKEN_FILE; project_root path optional; application_name text optional;"},
    {"dispatch",
     "Dispatch: <command> {start-ide|stop-ide|clean-start-ide|hard-clean-start-ide|start-server|stop-server|"
     "force-stop-server|restart-server|restart-ide|clean-restart-ide|full-clean-restart-ide|clean-restart-server|"
     "full-clean-restart-server|enable-product-model-validation|disable-product-model-validation|"
     "optimize-zedorizid-server|delete-project} optional; text text optional; project_root path optional; "
     "project_name text optional hidden; application_name text optional; ide_app_path path optional; "
     "force_close_ide_on_timeout bool default true; build_accelerator " + kOnOff + " optional; "
     "block_server_start_on_low_memory bool optional; stop_server_command text optional; expected_server_pid u32 "
     "optional hidden; expected_server_process_instance_id text optional hidden; confirm_project_delete path "
     "optional; progress_json flag; cancel_file path optional; result_json flag; launch_profile {normal|lightweight} "
     "default normal; dry_run flag; lifecycle_session text optional hidden; native_parent_pid u32 optional hidden;"},
};

TEST(ApplicationAndBuildTables, EveryCommandMatchesItsRecord) {
  auto commands = by_name();
  // An EXPECT, so the rows are still compared when the count is off, and the output then names the
  // commands that differ. With distinct row names, equal counts and successful lookups leave no
  // command without a row.
  EXPECT_EQ(commands.size(), kRecords.size());
  for (const auto& [name, expected] : kRecords) {
    auto it = commands.find(name);
    // Ends the test when a command is missing, since it->second may not be read from the end
    // iterator.
    ASSERT_NE(it, commands.end()) << name;
    // The full text is compared, so a change to an option's type, default, choices, environment
    // variable, visibility or place needs a matching change in kRecords.
    EXPECT_EQ(render(it->second), expected) << name;
  }
}

TEST(ApplicationAndBuildTables, TablesFollowTheNamingAndValueRules) {
  // The map returned by by_name() stays alive until the loop ends, so the references to its names
  // and commands hold throughout the body.
  for (const auto& [name, c] : by_name()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(c.about.empty());
    EXPECT_TRUE(c.subcommands.empty());
    // Filled by the option loop and read by the relation loop after it. The two must not be merged
    // or swapped, because a relation may name an option that comes later in the record.
    std::set<std::string_view> ids;
    for (const auto& o : c.options) {
      SCOPED_TRACE(std::string(o.id));
      EXPECT_TRUE(ids.insert(o.id).second) << "duplicate option";
      // Long names and value names follow from the identifier.
      EXPECT_TRUE(o.long_name.empty());
      EXPECT_TRUE(o.value_name.empty());
      EXPECT_FALSE(o.global);
      EXPECT_FALSE(o.help.empty());
      // With the default check further down, this also means that a flag has no default text: its
      // presence is optional, and a default text is accepted only for defaulted options.
      if (o.kind == ValueKind::flag) {
        EXPECT_EQ(o.presence, Presence::optional);
      }
      if (o.kind == ValueKind::enumeration) {
        EXPECT_FALSE(o.choices.empty());
        // A default must be one of the listed words. For launch_profile the default normal is
        // found among normal and lightweight; a misspelt default would return end() and fail.
        if (o.presence == Presence::defaulted) {
          EXPECT_NE(std::find(o.choices.begin(), o.choices.end(), o.default_value), o.choices.end());
        }
      } else {
        EXPECT_TRUE(o.choices.empty());
      }
      // Works in both directions: a defaulted option must have a default text, and a default text
      // on an option with another presence is refused.
      EXPECT_EQ(o.presence == Presence::defaulted, !o.default_value.empty());
    }
    for (const auto& r : c.relations) {
      // count() is 0 for an id that is not in this command's set, so a misspelt or renamed option
      // in a relation fails here and is printed.
      EXPECT_TRUE(ids.count(r.option)) << r.option;
      // The inner loop would pass without checking anything if the list were empty, so an empty
      // list is refused separately.
      EXPECT_FALSE(r.others.empty());
      for (auto other : r.others) {
        EXPECT_TRUE(ids.count(other)) << other;
        // An option must not refer to itself: a conflict with itself would rule it out, and a
        // requirement on itself would say nothing.
        EXPECT_NE(other, r.option);
      }
    }
  }
}

// Relations as "option kind other,other", the parser's constraints on each command.
std::set<std::string> relations_of(const Command& c) {
  // A set, so the order in which a command declares its relations does not matter to the
  // comparison.
  std::set<std::string> out;
  for (const auto& r : c.relations) {
    std::string others;
    // The order of the other options is kept, so "a requires b,c" and "a requires c,b" are
    // different texts. Expected entries must list them as the table does.
    for (auto o : r.others) others += (others.empty() ? "" : ",") + std::string(o);
    // The last branch takes whatever the three tests before it do not match. A new RelationKind
    // would be printed as "required-unless" until it is given its own branch.
    const char* kind = r.kind == RelationKind::requires_all         ? "requires"
                       : r.kind == RelationKind::conflicts_with     ? "conflicts"
                       : r.kind == RelationKind::required_if_equals ? "required-if"
                                                                    : "required-unless";
    out.insert(std::string(r.option) + " " + kind + " " + others);
  }
  return out;
}

TEST(ApplicationAndBuildTables, RelationsBetweenOptions) {
  auto commands = by_name();
  // Lists just the commands that have relations. For the memory limit, max_heap_mib names both
  // alternatives in its conflict, so max_heap_bytes needs to add only its conflict with
  // use_application_default to cover the three pairs.
  const std::map<std::string, std::set<std::string>> expected = {
      {"set-application-memory-limit",
       {"max_heap_mib conflicts use_application_default,max_heap_bytes",
        "max_heap_mib required-unless use_application_default,max_heap_bytes",
        "max_heap_bytes conflicts use_application_default"}},
      {"run-project-web-resources", {"native_parent_pid conflicts dry_run", "native_parent_pid requires cancel_file"}},
      {"run-project-build-task",
       {"project_name requires lifecycle_session",
        "lifecycle_session requires native_parent_pid,project_name,application_name,cancel_file",
        "native_parent_pid requires lifecycle_session"}},
      {"restore-database", {"dry_run conflicts confirmation_token"}},
      {"dispatch",
       {"project_name conflicts text", "project_name requires lifecycle_session",
        "force_close_ide_on_timeout conflicts text", "block_server_start_on_low_memory conflicts text",
        "expected_server_pid conflicts text", "expected_server_pid requires expected_server_process_instance_id",
        "expected_server_process_instance_id conflicts text",
        "expected_server_process_instance_id requires expected_server_pid", "lifecycle_session conflicts text",
        "lifecycle_session requires native_parent_pid,project_name,cancel_file", "native_parent_pid conflicts text",
        "native_parent_pid requires lifecycle_session"}},
  };
  // Runs over the commands and not over the expected map, so a command without an entry is
  // compared with an empty set. A relation added to such a command fails here until it is listed.
  for (const auto& [name, c] : commands) {
    auto it = expected.find(name);
    EXPECT_EQ(relations_of(c), it == expected.end() ? std::set<std::string>{} : it->second) << name;
  }
}

TEST(ApplicationAndBuildTables, TextsTheAppAndUsersRelyOn) {
  auto commands = by_name();
  // Finds the help text of one option. at() throws for an unknown command, which GoogleTest
  // reports as a failure by default, while an unknown option gives "<missing>", so the failure
  // message tells it apart from an empty help text.
  auto help_of = [&](std::string_view command, std::string_view id) {
    for (const auto& o : commands.at(std::string(command)).options) {
      if (o.id == id) return std::string(o.help);
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(commands.at("run-project-web-resources").about,
            "Refresh styles and web assets without changing server or theme state");
  EXPECT_EQ(commands.at("measure-project-build-memory").about,
            "Run one full JPS rebuild and assess memory demand without changing heap settings");
  EXPECT_EQ(help_of("dispatch", "force_close_ide_on_timeout"),
            "Force-close only the captured IDE processes after graceful shutdown times out");
  // The adjacent literals form a single string, so the blank at the end of a piece is part of the
  // expected help.
  EXPECT_EQ(help_of("dispatch", "block_server_start_on_low_memory"),
            "Enforce host capacity checks for the required before-launch Build. False runs the Build without those "
            "checks; it never skips compilation. Defaults to the local macOS Workspace preference for Start/Restart");
  EXPECT_EQ(help_of("run-project-build-task", "block_build_on_low_memory"),
            "Override the local Workspace memory toggle for this foreground Build");
}

TEST(ApplicationAndBuildTables, TheTreeListsThemInHelpOrder) {
  const Command tree = command_tree();
  std::vector<std::string_view> listed;
  auto mine = by_name();
  for (const auto& c : tree.subcommands) {
    // Keeps the names of this family and skips the rest. Other commands may therefore stand
    // between them, unlike in the second test file, where the family must be one unbroken run.
    if (mine.count(c.name)) listed.push_back(c.name);
  }
  // A command left out of the tree makes the list shorter. The sort check below cannot notice
  // that, because a sorted list with a gap is still sorted.
  EXPECT_EQ(listed.size(), mine.size());
  const auto& order = top_level_command_names();
  // Sorts by position in top_level_command_names(), not alphabetically. A name that is not in that
  // list gets the end position and counts as last, so it fails when a known name follows it.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [&](std::string_view a, std::string_view b) {
    return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
  }));
}

}  // namespace
}  // namespace velmora::cli
