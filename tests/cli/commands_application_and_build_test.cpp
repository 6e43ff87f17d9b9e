// Structure of the application settings, build, maintenance, control and dispatch command tables:
// each command's options in record field order with their types and presence, and relations
// that name real options.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "cli/definition.hpp"
#include "cli/parser.hpp"
#include "cli/records.hpp"
#include "cli_test_support.hpp"

namespace velmora::cli {
namespace {

using test_support::first_line;
using test_support::kind_name;
using testing::ScopedEnv;

// One field as "id type presence[ env VAR][ hidden]"; flags carry no presence unless defaulted.
std::string render(const Option& o) {
  std::string out = std::string(o.id) + " ";
  // An enumeration is spelled by its choices, joined with | in table order, so adding, dropping or
  // reordering one changes the text. The other kinds are spelled by kind_name. For dispatch's
  // launch_profile the result is launch_profile {normal|lightweight} default normal.
  if (o.kind == ValueKind::enumeration) {
    std::string words;
    for (auto c : o.choices) words += (words.empty() ? "" : "|") + std::string(c);
    out += "{" + words + "}";
  } else {
    out += kind_name(o.kind);
  }
  switch (o.presence) {
    case Presence::required:
      out += " required";
      break;
    case Presence::optional:
      // An optional flag prints no presence, since being left out is its normal state: dry_run
      // gives just "dry_run flag". A flag with another presence would still show it and so fail
      // against kRecords.
      out += o.kind == ValueKind::flag ? "" : " optional";
      break;
    case Presence::defaulted:
      out += " default " + std::string(o.default_value);
      break;
    case Presence::list:
      out += " list";
      break;
  }
  if (!o.env.empty()) out += " env " + std::string(o.env);
  if (o.hidden) out += " hidden";
  return out;
}

std::string render(const Command& c) {
  // The record name comes first, then a positional in angle brackets, then the options in table
  // order, each closed by a semicolon: backup gives "Backup: project_root path required;".
  // Comparing this one text covers the record name, the order and each option's type and presence
  // at once.
  std::string out = std::string(c.record) + ":";
  if (c.positional) {
    std::string words;
    // Choices are gathered for any positional but printed just for an enumeration; another kind is
    // written as text.
    for (auto w : c.positional->choices) words += (words.empty() ? "" : "|") + std::string(w);
    out += " <" + std::string(c.positional->id) + "> " +
           (c.positional->kind == ValueKind::enumeration ? "{" + words + "}" : "text") +
           (c.positional->required ? " required" : " optional") + ";";
  }
  for (const auto& o : c.options) out += " " + render(o) + ";";
  return out;
}

// Keys the table by command name, built anew on each call. The key is made from c.name before the
// record is moved, since std::move is just a cast and the move itself happens inside emplace. Of
// two commands with one name emplace keeps the first.
std::map<std::string, Command, std::less<>> by_name() {
  std::map<std::string, Command, std::less<>> out;
  for (auto& c : application_and_build_commands()) out.emplace(std::string(c.name), std::move(c));
  return out;
}

// Must stay above kRecords: both are built at program start in the order they are defined here,
// and kRecords joins this text into its rows.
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
     "required; build_accelerator_default_enabled " +
         kOnOff + " default on; dry_run flag; pretty flag;"},
    {"inspect-application-agents-guidance",
     "InspectApplicationAgentsGuidance: project_root path required; application_name text required; ide_app_path "
     "path required; build_accelerator_default_enabled " +
         kOnOff + " default on; pretty flag;"},
    {"set-application-agents-guidance",
     "SetApplicationAgentsGuidance: project_root path required; application_name text required; ide_app_path path "
     "required; item {application-runtime|incremental-build|build-accelerator|gosu-property-null-safety|"
     "boolean-comparisons|zedorizid-ust-reading} required; enabled " +
         kOnOff +
         " required; "
         "build_accelerator_default_enabled " +
         kOnOff + " default on; dry_run flag; pretty flag;"},
    {"terminate-process",
     "TerminateProcess: project_root path required; application_name text optional; pid u32 required; expected_kind "
     "text optional; dry_run flag; pretty flag;"},
    {"run-project-web-resources",
     "RunProjectWebResources: project_root path required; cancel_file path optional; dry_run flag; native_parent_pid "
     "u32 optional hidden;"},
    {"run-project-build-task",
     "RunProjectBuildTask: project_root path required; project_name text optional hidden; application_name text "
     "optional; ide_app_path path optional; task {clean|full-clean|build|sync-idea-gclasses} required; "
     "build_accelerator " +
         kOnOff +
         " default off; block_build_on_low_memory boolean optional; cancel_file path "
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
     "ServeControl: listen socket_address default 127.0.0.1:8787; auth_token_file path required env "
     "VELMORA_CONTROL_AUTH_TOKEN_FILE; project_root path optional; application_name text optional;"},
    {"dispatch",
     "Dispatch: <command> {start-ide|stop-ide|clean-start-ide|hard-clean-start-ide|start-server|stop-server|"
     "force-stop-server|restart-server|restart-ide|clean-restart-ide|full-clean-restart-ide|clean-restart-server|"
     "full-clean-restart-server|enable-product-model-validation|disable-product-model-validation|"
     "optimize-zedorizid-server|delete-project} optional; text text optional; project_root path optional; "
     "project_name text optional hidden; application_name text optional; ide_app_path path optional; "
     "force_close_ide_on_timeout boolean default true; build_accelerator " +
         kOnOff +
         " optional; "
         "block_server_start_on_low_memory boolean optional; stop_server_command text optional; expected_server_pid "
         "u32 "
         "optional hidden; expected_server_process_instance_id text optional hidden; confirm_project_delete path "
         "optional; progress_json flag; cancel_file path optional; result_json flag; launch_profile "
         "{normal|lightweight} "
         "default normal; dry_run flag; lifecycle_session text optional hidden; native_parent_pid u32 optional "
         "hidden;"},
};

TEST(ApplicationAndBuildTables, EveryCommandMatchesItsRecord) {
  auto commands = by_name();
  // Equal sizes together with the lookup of each row below make the match one to one: a command
  // without a row shifts the count, a row without a command fails the lookup. A new command
  // therefore needs a row in kRecords.
  EXPECT_EQ(commands.size(), kRecords.size());
  for (const auto& [name, expected] : kRecords) {
    auto it = commands.find(name);
    // ASSERT ends the test here, because the next line would dereference the end iterator.
    ASSERT_NE(it, commands.end()) << name;
    EXPECT_EQ(render(it->second), expected) << name;
  }
}

TEST(ApplicationAndBuildTables, TablesFollowTheNamingAndValueRules) {
  for (const auto& [name, c] : by_name()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(c.about.empty());
    // These commands are leaves; nested ones would go unchecked, since the loop looks at the
    // options of the command itself.
    EXPECT_TRUE(c.subcommands.empty());
    std::set<std::string_view> ids;
    for (const auto& o : c.options) {
      SCOPED_TRACE(std::string(o.id));
      // insert reports false in second when the identifier is already there, which catches
      // duplicates while filling the set the relations are checked against.
      EXPECT_TRUE(ids.insert(o.id).second) << "duplicate option";
      // Long names and value names follow from the identifier.
      EXPECT_TRUE(o.long_name.empty());
      EXPECT_TRUE(o.value_name.empty());
      EXPECT_FALSE(o.global);
      EXPECT_FALSE(o.help.empty());
      // A flag is either given or not, so the tables may not mark one as required, defaulted or
      // list.
      if (o.kind == ValueKind::flag) {
        EXPECT_EQ(o.presence, Presence::optional);
      }
      if (o.kind == ValueKind::enumeration) {
        EXPECT_FALSE(o.choices.empty());
        // A default is stored as text beside the choices, so a misspelt one would compile. For
        // launch_profile, normal has to be one of normal and lightweight.
        if (o.presence == Presence::defaulted) {
          EXPECT_NE(std::find(o.choices.begin(), o.choices.end(), o.default_value), o.choices.end());
        }
      } else {
        EXPECT_TRUE(o.choices.empty());
      }
      // Holds both ways: a defaulted option must state a value, and a value without that presence
      // is an error as well. An empty default is thus ruled out.
      EXPECT_EQ(o.presence == Presence::defaulted, !o.default_value.empty());
    }
    for (const auto& r : c.relations) {
      // Relations name options by identifier text, so a misspelling compiles and has to be caught
      // here. The set holds options and not the positional, so a relation that names dispatch's
      // command fails too.
      EXPECT_TRUE(ids.count(r.option)) << r.option;
      EXPECT_FALSE(r.others.empty());
      for (auto other : r.others) {
        EXPECT_TRUE(ids.count(other)) << other;
        EXPECT_NE(other, r.option);
      }
    }
  }
}

// Relations as "option kind other,other", the parser's constraints on each command.
std::set<std::string> relations_of(const Command& c) {
  // A set makes the order of a command's relations irrelevant. The order of the names inside one
  // relation still counts, because they are joined as they come: "a requires b,c" and "a requires
  // c,b" are different strings.
  std::set<std::string> out;
  for (const auto& r : c.relations) {
    std::string others;
    for (auto o : r.others) others += (others.empty() ? "" : ",") + std::string(o);
    // The last branch takes in whatever is not one of the three kinds tested before it, so a
    // further RelationKind needs its own branch or it is shown as required-unless.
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
  // Lists just the commands that have relations; the loop below demands an empty set from the
  // others. The three ways to set the heap limit exclude each other pairwise: max_heap_mib names
  // both rivals, so max_heap_bytes needs to name just use_application_default. The required-unless
  // row then makes one of the three necessary. Giving project_name, lifecycle_session or
  // native_parent_pid to a Build pulls in the rest of the authority through the chain of requires.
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
  for (const auto& [name, c] : commands) {
    auto it = expected.find(name);
    EXPECT_EQ(relations_of(c), it == expected.end() ? std::set<std::string>{} : it->second) << name;
  }
}

TEST(ApplicationAndBuildTables, TextsTheAppAndUsersRelyOn) {
  auto commands = by_name();
  // An unknown option gives a placeholder text, so the comparison fails with a readable message,
  // while an unknown command makes at() throw.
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
    // Keeps the tree's own order and skips commands of other tables, so listed holds just the
    // names to judge. The size check after the loop fails when the tree lacks one of them.
    if (mine.count(c.name)) listed.push_back(c.name);
  }
  EXPECT_EQ(listed.size(), mine.size());
  const auto& order = top_level_command_names();
  // Two names compare by their positions in top_level_command_names, and a name that list lacks
  // gets the end position, so it counts as last. Gaps are fine: commands of other tables may stand
  // between two of these.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [&](std::string_view a, std::string_view b) {
    return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
  }));
}

// Parsing through the whole tree, with the environment fallbacks read as the engine reads them.

using Args = std::vector<std::string>;

// The environment is read inside each call, so a ScopedEnv has to be in place before parse and
// alive during it. The program name is added there as well, so args start with the subcommand.
std::expected<Cli, CliError> parse(Args args) { return test_support::parse_engine_line(std::move(args)); }

// Common prefixes of the command lines below.
const Args kApp = {"--project-root", "/p", "--application-name", "App"};
const Args kIde = {"--project-root", "/p", "--application-name", "App", "--ide-app-path", "/Apps/Studio.app"};
// Leaves out --application-name: for dispatch these four options suffice, while
// run-project-build-task needs the application too, and the cases below use that difference.
const Args kAuthority = {"--lifecycle-session", "s1",   "--native-parent-pid", "77",
                         "--project-name",      "Shop", "--cancel-file",       "/run/c"};

Args line(std::initializer_list<std::string> head, const Args& common, std::initializer_list<std::string> tail = {}) {
  // The order is head, common, tail, so the subcommand belongs in head. With kApp and a tail of
  // --port 0 the line is set-application-port --project-root /p --application-name App --port 0.
  // An option that common brings has to stay out of head and tail, since a repeated one is
  // refused.
  Args out(head);
  out.insert(out.end(), common.begin(), common.end());
  out.insert(out.end(), tail);
  return out;
}

struct Case {
  Args args;
  std::string refusal;  // empty: accepted; else a piece of the error's first line
};

TEST(ApplicationAndBuildParsing, AcceptsAndRefusesCommandLines) {
  const std::string missing = "the following required arguments were not provided: ";
  const std::string together = "cannot be used with";
  // Limits are tried on both sides: 65535 fits a u16 and 65536 does not, and pid 4294967296 is
  // 2^32, one above the u32 range. The two authority rows for a build differ just in
  // --application-name, which lifecycle_session requires beyond what kAuthority gives. Values such
  // as Build, ON and Stop-Server show that words are matched with their case. An empty string is
  // taken for the text option --env but refused for the path option --project-root.
  const std::vector<Case> cases = {
      // Ports: the parser takes the whole u16 range; the lower bound is the command's own check.
      {line({"set-application-port"}, kApp, {"--port", "0"}), ""},
      {line({"set-application-port"}, kApp, {"--port", "65535"}), ""},
      {line({"set-application-port"}, kApp, {"--port", "65536"}), "invalid value '65536' for '--port <PORT>'"},
      {line({"set-application-port"}, kApp, {"--port=-1"}), "invalid value '-1' for '--port <PORT>'"},
      {line({"set-application-environment"}, kApp), missing + "--env <ENV>"},
      {line({"set-application-environment"}, kApp, {"--env", ""}), ""},
      // Exactly one way to state the heap limit.
      {line({"set-application-memory-limit"}, kApp, {"--expected-revision", "r", "--max-heap-mib", "4096"}), ""},
      {line({"set-application-memory-limit"}, kApp, {"--expected-revision", "r", "--max-heap-bytes", "1"}), ""},
      {line({"set-application-memory-limit"}, kApp, {"--expected-revision", "r", "--use-application-default"}), ""},
      {line({"set-application-memory-limit"}, kApp, {"--expected-revision", "r"}),
       missing + "--max-heap-mib <MAX_HEAP_MIB>"},
      {line({"set-application-memory-limit"}, kApp,
            {"--expected-revision", "r", "--max-heap-bytes", "1", "--max-heap-mib", "1"}),
       together},
      {line({"set-application-memory-limit"}, kApp,
            {"--expected-revision", "r", "--max-heap-bytes", "1", "--use-application-default"}),
       together},
      {line({"set-application-memory-limit"}, kApp,
            {"--expected-revision", "r", "--max-heap-mib", "1", "--use-application-default"}),
       together},
      {line({"set-application-memory-limit"}, kApp, {"--expected-revision", "r", "--max-heap-mib", "1.5"}),
       "invalid value '1.5'"},
      // Guidance words and switches are matched exactly.
      {line({"set-application-agents-guidance"}, kIde, {"--item", "build-accelerator", "--enabled", "off"}), ""},
      {line({"set-application-agents-guidance"}, kIde, {"--item", "Build-Accelerator", "--enabled", "off"}),
       "invalid value 'Build-Accelerator' for '--item <ITEM>'"},
      {line({"set-application-agents-guidance"}, kIde, {"--item", "build-accelerator", "--enabled", "true"}),
       "[possible values: on, off]"},
      {line({"sync-application-agents-guidance"}, kIde, {"--build-accelerator-default-enabled", "ON"}),
       "invalid value 'ON'"},
      // Processes and builds.
      {{"terminate-process", "--project-root", "/p", "--pid", "4294967296"}, "0..=4294967295"},
      {{"terminate-process", "--project-root", "/p"}, missing + "--pid <PID>"},
      {{"run-project-build-task", "--project-root", "/p", "--task", "Build"},
       "[possible values: clean, full-clean, build, sync-idea-gclasses]"},
      {{"run-project-build-task", "--project-root", "/p", "--task", "build", "--block-build-on-low-memory"},
       "a value is required for '--block-build-on-low-memory <BLOCK_BUILD_ON_LOW_MEMORY>'"},
      {{"run-project-build-task", "--project-root", "/p", "--task", "build", "--block-build-on-low-memory", "yes"},
       "[possible values: true, false]"},
      {{"run-project-build-task", "--project-root", "/p", "--task", "build", "--project-name", "Shop"},
       missing + "--lifecycle-session <LIFECYCLE_SESSION>"},
      {line({"run-project-build-task", "--project-root", "/p", "--task", "build"}, kAuthority),
       missing + "--application-name <APPLICATION_NAME>"},
      {line({"run-project-build-task", "--project-root", "/p", "--task", "build", "--application-name", "App"},
            kAuthority),
       ""},
      // The authority is not the parser's to judge further: a clean with it parses.
      {line({"run-project-build-task", "--project-root", "/p", "--task", "clean", "--application-name", "App"},
            kAuthority),
       ""},
      {{"run-project-web-resources", "--project-root", "/p", "--native-parent-pid", "77", "--cancel-file", "/c"}, ""},
      {{"run-project-web-resources", "--project-root", "/p", "--native-parent-pid", "77"},
       missing + "--cancel-file <CANCEL_FILE>"},
      {{"run-project-web-resources", "--project-root", "/p", "--native-parent-pid", "77", "--cancel-file", "/c",
        "--dry-run"},
       together},
      {{"measure-project-build-memory", "--project-root", "/p", "--application-name", "App"},
       missing + "--ide-app-path <IDE_APP_PATH>"},
      {{"run-project-gunit-suite", "--project-root", "/p", "--application-name", "App", "--suite", "Smoke"}, ""},
      {{"optimize-jar", "--project-root", ""}, "a value is required for '--project-root <PROJECT_ROOT>'"},
      {{"optimize-theme", "--project-root", "/p", "--pretty"}, "unexpected argument '--pretty' found"},
      {{"backup", "--project-root", "/p", "--project-root", "/q"}, "cannot be used multiple times"},
      // Maintenance and control.
      {{"sync-apd", "--project-root", "/p", "--force", "--execute-browser"}, ""},
      {line({"restore-database"}, kApp, {"--env", "dev", "--backup-path", "/b.bak", "--dry-run"}), ""},
      {line({"restore-database"}, kApp,
            {"--env", "dev", "--backup-path", "/b.bak", "--dry-run", "--confirmation-token", "t"}),
       together},
      {{"serve-control", "--auth-token-file", "/t", "--listen", "localhost:8787"}, "invalid socket address syntax"},
      {{"serve-control", "--auth-token-file", "/t", "--listen", "[::1]:9000"}, ""},
      {{"serve-control", "--auth-token-file", "/t", "--listen", "0.0.0.0:8787"}, ""},
      {{"serve-control", "--auth-token-file", "/t", "--listen", "::1:9000"}, "invalid socket address syntax"},
      // Dispatch: a named command, a text, or neither (refused later, not by the parser).
      {{"dispatch"}, ""},
      {{"dispatch", "restart-ide", "--text", "restart the ide"}, ""},
      {{"dispatch", "restart"}, "invalid value 'restart' for '<COMMAND>'"},
      {{"dispatch", "Stop-Server"}, "invalid value 'Stop-Server' for '<COMMAND>'"},
      {{"dispatch", "--text", "start", "--project-name", "Shop"}, together},
      {{"dispatch", "--text", "start", "--force-close-ide-on-timeout", "false"}, together},
      {{"dispatch", "--text", "start", "--block-server-start-on-low-memory", "true"}, together},
      {{"dispatch", "--text", "start", "--build-accelerator", "on", "--launch-profile", "lightweight"}, ""},
      {{"dispatch", "stop-ide", "--force-close-ide-on-timeout"},
       "a value is required for '--force-close-ide-on-timeout <FORCE_CLOSE_IDE_ON_TIMEOUT>'"},
      {{"dispatch", "stop-server", "--expected-server-pid", "41"},
       missing + "--expected-server-process-instance-id <EXPECTED_SERVER_PROCESS_INSTANCE_ID>"},
      {{"dispatch", "stop-server", "--expected-server-process-instance-id", "i"},
       missing + "--expected-server-pid <EXPECTED_SERVER_PID>"},
      {{"dispatch", "stop-server", "--expected-server-pid", "0", "--expected-server-process-instance-id", " i"}, ""},
      {line({"dispatch", "start-server"}, kAuthority), ""},
      {line({"dispatch", "start-server", "--dry-run"}, kAuthority), ""},
      {line({"dispatch", "--text", "start"}, kAuthority), together},
      {{"dispatch", "start-server", "--lifecycle-session", "s1", "--native-parent-pid", "77", "--project-name", "S"},
       missing + "--cancel-file <CANCEL_FILE>"},
      {{"dispatch", "start-server", "--native-parent-pid", "77"}, missing + "--lifecycle-session <LIFECYCLE_SESSION>"},
      {{"dispatch", "start-server", "--launch-profile", "Normal"}, "[possible values: normal, lightweight]"},
      {{"dispatch", "delete-project", "--progress-json", "--result-json", "--cancel-file", "rel/c"}, ""},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.args);
    // An empty refusal means the line must parse. The macro evaluates the streamed text only when
    // the check fails, so error() is not called on a successful result.
    if (c.refusal.empty()) {
      EXPECT_TRUE(cli) << ::testing::PrintToString(c.args) << "\n" << cli.error().rendered();
      continue;
    }
    ASSERT_FALSE(cli) << ::testing::PrintToString(c.args);
    // Usage errors exit with 2, whereas a help request, also returned as an error, exits with 0.
    EXPECT_EQ(cli.error().exit_status(), 2);
    EXPECT_TRUE(first_line(cli.error()).starts_with("error: ")) << cli.error().rendered();
    // Searches the whole rendered error, so the piece may stand on any line of it, such as a list
    // of possible values.
    EXPECT_NE(cli.error().rendered().find(c.refusal), std::string::npos) << ::testing::PrintToString(c.args) << "\n"
                                                                         << cli.error().rendered();
  }
}

TEST(ApplicationAndBuildParsing, RecordsHoldTypedValuesAndDefaults) {
  auto named = parse({"dispatch", "start-server", "--project-root", "/p"});
  ASSERT_TRUE(named) << named.error().rendered();
  const Commands& d = named->command;
  EXPECT_EQ(d.record, "Dispatch");
  // The positional is read by its identifier, command, through the same kind of accessor as an
  // option.
  EXPECT_EQ(d.optional_enumeration("command"), "start-server");
  EXPECT_FALSE(d.has("text"));
  EXPECT_EQ(d.enumeration("launch_profile"), "normal");
  // Not given on the line, yet present: the default of true fills it. The two options below have
  // no default and stay empty, which keeps "not given" apart from off or false.
  EXPECT_EQ(d.optional_boolean("force_close_ide_on_timeout"), true);
  EXPECT_FALSE(d.optional_enumeration("build_accelerator"));
  EXPECT_FALSE(d.optional_boolean("block_server_start_on_low_memory"));
  for (auto id : {"progress_json", "result_json", "dry_run"}) EXPECT_FALSE(d.flag(id)) << id;

  // Relations look at what the line states, not at the value. The default of true is also in force
  // in the next parse, and there --text is accepted.
  auto text = parse({"dispatch", "--text", "перезапусти сервер", "--force-close-ide-on-timeout=true"});
  EXPECT_FALSE(text) << "an explicit value conflicts with --text even when it equals the default";
  auto text_only = parse({"dispatch", "--text", "перезапусти сервер"});
  ASSERT_TRUE(text_only) << text_only.error().rendered();
  EXPECT_FALSE(text_only->command.optional_enumeration("command"));
  EXPECT_EQ(*text_only->command.optional_text("text"), "перезапусти сервер");

  // Both switches are given as false and must come back as false, not as empty. 4294967295 is the
  // largest u32, and the process id needs its instance id beside it because each requires the
  // other.
  auto keep_ide =
      parse({"dispatch", "stop-ide", "--force-close-ide-on-timeout", "false", "--block-server-start-on-low-memory",
             "false", "--expected-server-pid", "4294967295", "--expected-server-process-instance-id", "boot:1:2"});
  ASSERT_TRUE(keep_ide) << keep_ide.error().rendered();
  EXPECT_EQ(keep_ide->command.optional_boolean("force_close_ide_on_timeout"), false);
  EXPECT_EQ(keep_ide->command.optional_boolean("block_server_start_on_low_memory"), false);
  EXPECT_EQ(keep_ide->command.optional_number("expected_server_pid"), 4294967295u);

  // The accelerator defaults to on for guidance but to off for run-project-build-task below, and
  // has no default in dispatch.
  auto guidance = parse(line({"sync-application-agents-guidance"}, kIde));
  ASSERT_TRUE(guidance) << guidance.error().rendered();
  EXPECT_EQ(guidance->command.enumeration("build_accelerator_default_enabled"), "on");
  EXPECT_EQ(guidance->command.path("ide_app_path"), "/Apps/Studio.app");

  // An empty revision is a valid text value for the parser. 18446744073709551615 is the largest
  // u64, so the number must survive without passing through a signed or narrower type.
  auto limit = parse(line({"set-application-memory-limit"}, kApp,
                          {"--expected-revision", "", "--max-heap-mib", "18446744073709551615"}));
  ASSERT_TRUE(limit) << limit.error().rendered();
  EXPECT_EQ(limit->command.text("expected_revision"), "");
  EXPECT_EQ(limit->command.optional_number("max_heap_mib"), 18446744073709551615u);
  EXPECT_FALSE(limit->command.optional_number("max_heap_bytes"));
  EXPECT_FALSE(limit->command.flag("use_application_default"));

  // Left out, the memory switch stays empty; given as false in the next parse, it holds false.
  // resolve_project_build_memory_preference treats the two differently: for build, empty falls
  // back to the stored preference and false overrides it.
  auto task = parse({"run-project-build-task", "--project-root", "/p", "--task", "sync-idea-gclasses"});
  ASSERT_TRUE(task) << task.error().rendered();
  EXPECT_EQ(task->command.enumeration("build_accelerator"), "off");
  EXPECT_FALSE(task->command.optional_boolean("block_build_on_low_memory"));
  auto blocking_off =
      parse({"run-project-build-task", "--project-root", "/p", "--task", "build", "--block-build-on-low-memory=false"});
  ASSERT_TRUE(blocking_off) << blocking_off.error().rendered();
  EXPECT_EQ(blocking_off->command.optional_boolean("block_build_on_low_memory"), false);

  // Zero passes here because the parser checks just the range of the type; the command itself
  // refuses ports below 2, since STOP.PORT is gw.port - 1.
  auto port = parse(line({"set-application-port"}, kApp, {"--port=0"}));
  ASSERT_TRUE(port) << port.error().rendered();
  EXPECT_EQ(port->command.number("port"), 0u);

  // A path value need not be UTF-8.
  auto odd = parse({"optimize-database", "--project-root", "/p/\xff\xfe"});
  ASSERT_TRUE(odd) << odd.error().rendered();
  // native() gives the stored bytes as they are. 0xff and 0xfe cannot occur in valid UTF-8, so a
  // conversion on the way would alter or refuse them.
  EXPECT_EQ(odd->command.path("project_root").native(), "/p/\xff\xfe");
}

TEST(ApplicationAndBuildParsing, ControlTokenFileFallsBackToTheEnvironment) {
  constexpr const char* kVar = "VELMORA_CONTROL_AUTH_TOKEN_FILE";
  {
    // A null value clears the variable, so one set in the developer's shell cannot satisfy the
    // option and hide the error.
    ScopedEnv env(kVar, nullptr);
    auto cli = parse({"serve-control"});
    ASSERT_FALSE(cli);
    EXPECT_NE(first_line(cli.error()).find("--auth-token-file <AUTH_TOKEN_FILE>"), std::string::npos)
        << cli.error().rendered();
  }
  {
    ScopedEnv env(kVar, "/run/velmora/token");
    auto from_env = parse({"serve-control"});
    ASSERT_TRUE(from_env) << from_env.error().rendered();
    EXPECT_EQ(from_env->command.path("auth_token_file"), "/run/velmora/token");
    const SocketAddress& listen = from_env->command.socket_address("listen");
    EXPECT_EQ(listen.ip, "127.0.0.1");
    EXPECT_EQ(listen.port, 8787);
    EXPECT_FALSE(from_env->command.has("project_root"));

    // The variable is still set, so this shows that the command line wins over it. The brackets
    // separate an IPv6 address from the port, here ::1 and 9000; without them ::1:9000 is refused,
    // as the parsing cases show.
    auto explicit_wins = parse({"serve-control", "--auth-token-file", "/elsewhere", "--listen", "[::1]:9000"});
    ASSERT_TRUE(explicit_wins) << explicit_wins.error().rendered();
    EXPECT_EQ(explicit_wins->command.path("auth_token_file"), "/elsewhere");
    EXPECT_TRUE(explicit_wins->command.socket_address("listen").ipv6);
    EXPECT_EQ(explicit_wins->command.socket_address("listen").port, 9000);
  }
  {
    // Set but empty still counts, and an empty path is refused.
    ScopedEnv env(kVar, "");
    // An empty variable gives the same refusal as an empty value on the command line, such as the
    // --project-root of the optimize-jar case.
    auto empty = parse({"serve-control"});
    ASSERT_FALSE(empty);
    EXPECT_NE(first_line(empty.error()).find("a value is required for '--auth-token-file <AUTH_TOKEN_FILE>'"),
              std::string::npos)
        << empty.error().rendered();
  }
}

TEST(ApplicationAndBuildParsing, HelpNamesTheTokenVariableAndHidesAppOnlyOptions) {
  // The variable is set to a recognisable path so that help printing its value would be caught;
  // the name has to appear, the value must not.
  ScopedEnv env("VELMORA_CONTROL_AUTH_TOKEN_FILE", "/secret/place");
  auto control = parse({"serve-control", "--help"});
  // Help comes back on the error path, so the result is false although exit status 0 marks it as a
  // success.
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().exit_status(), 0);
  const std::string& help = control.error().rendered();
  EXPECT_NE(help.find("VELMORA_CONTROL_AUTH_TOKEN_FILE"), std::string::npos) << help;
  EXPECT_EQ(help.find("/secret/place"), std::string::npos) << help;

  auto dispatch_help = parse({"dispatch", "--help"});
  ASSERT_FALSE(dispatch_help);
  const std::string& text = dispatch_help.error().rendered();
  EXPECT_NE(text.find("delete-project"), std::string::npos);
  EXPECT_NE(text.find("--force-close-ide-on-timeout"), std::string::npos);
  // A start without monitoring is not followed, and the help says so.
  EXPECT_NE(text.find("only when the --config file's [monitoring] section sets enabled = true"), std::string::npos)
      << text;
  EXPECT_NE(text.find("return once the server process is spawned"), std::string::npos) << text;
  // The search covers the entire help text, so a hidden option must not be mentioned in another
  // option's description either.
  for (auto hidden : {"--project-name", "--expected-server-pid", "--lifecycle-session", "--native-parent-pid"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace
}  // namespace velmora::cli
