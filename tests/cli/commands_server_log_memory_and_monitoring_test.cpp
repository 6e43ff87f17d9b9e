// The tables of update-endpoints … invalidate-server-readiness: each command's record name and its
// options in record order with their types and presence, the relations, and the notification group.

#include "cli/definition.hpp"
#include "cli/records.hpp"
#include "cli_test_support.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace velmora::cli {
namespace {

using test_support::first_line;
using test_support::kind_name;

// Linear search on the exact name; the first match wins and an unknown name gives nullptr. The
// result points into the vector passed in, so it stays usable only while the caller keeps that
// vector alive and unchanged. The tests below therefore hold the commands in a local before
// looking one up.
const Command* find(const std::vector<Command>& commands, std::string_view name) {
  auto it = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.name == name; });
  return it == commands.end() ? nullptr : &*it;
}

// One field as the record tables write it: "id kind presence" (flags have no presence word).
std::string describe(const Command& command) {
  // The result is compared as one string, so option order, type words and presence words are all
  // pinned at once. A command without options gives an empty string, which is what the
  // notifications row expects.
  std::string out;
  for (const auto& option : command.options) {
    // The separator goes in front of each later field, so the text has no leading or trailing ";
    // ".
    if (!out.empty()) out += "; ";
    out += std::string(option.id) + " " + std::string(kind_name(option.kind));
    // Choices are written in their stored order, as in "action enum(stop-server,restart-server)
    // required", so reordering them changes the text and fails the comparison.
    if (option.kind == ValueKind::enumeration) {
      out += "(";
      // The closing bracket is chosen by comparing the text with the last choice, not by position.
      // This relies on the choices being distinct: a repeat of the last word earlier in the list
      // would close the bracket too soon.
      for (auto choice : option.choices) out += std::string(choice) + (choice == option.choices.back() ? ")" : ",");
    }
    // Leaves before the presence switch, so a flag ends as "pretty flag" whatever its presence
    // field holds.
    if (option.kind == ValueKind::flag) continue;
    switch (option.presence) {
      case Presence::required:
        out += " required";
        break;
      case Presence::optional:
        out += " optional";
        break;
      case Presence::list:
        out += " list";
        break;
      case Presence::defaulted:
        // The quotes show where the default begins and ends, so a change in its spaces is visible
        // in a failure message.
        out += " default \"" + std::string(option.default_value) + "\"";
        break;
    }
  }
  return out;
}

// One row of the table below. The views point at string literals, which live for the whole
// program, so the rows own nothing.
struct Expected {
  std::string_view name;
  std::string_view record;
  std::string_view fields;
};

// Row order matters as well as content: the help order test compares the start of the command tree
// with these names in this sequence. A new command in either group needs a row here at its place
// in the tree, otherwise the count check or the order check fails.
const Expected kExpected[] = {
    {"update-endpoints", "UpdateEndpoints",
     "project_root path required; application_name text required; endpoints_script_prefix text optional; "
     "update_vcs_files flag"},
    {"watch-logs", "WatchLogs",
     "project_root path required; application_name text required; timeout_seconds u64 optional"},
    {"stream-server-log", "StreamServerLog",
     "project_root path required; application_name text required; server_pid u32 required; "
     "process_instance_id text required; parent_pid u32 required"},
    {"monitor-server-memory", "MonitorServerMemory",
     "project_root path required; application_name text required; environment text required; "
     "server_pid u32 required; process_instance_id text required; parent_pid u32 required"},
    {"inspect-server-memory", "InspectServerMemory",
     "project_root path optional; application_name text optional; environment text optional; pretty flag"},
    {"inspect-server-memory-batch", "InspectServerMemoryBatch", "targets_json text required"},
    {"reset-server-memory", "ResetServerMemory",
     "project_root path required; application_name text required; environment text required; pretty flag"},
    {"check-server-action-safety", "CheckServerActionSafety",
     "project_root path required; application_name text required; expected_pid u32 optional; "
     "expected_process_instance_id text optional; action enum(stop-server,restart-server) required; "
     "tail_lines count optional; pretty flag"},
    {"notifications", "Notifications", ""},
    {"monitor-ide", "MonitorIde", "project_root path required"},
    {"monitor-idea-builds", "MonitorIdeaBuilds",
     "project_root path required; application_name text required; project_name text optional; "
     "correlation_id text optional; parent_pid u32 optional"},
    {"monitor-idea-builds-batch", "MonitorIdeaBuildsBatch", "targets_json text required; parent_pid u32 required"},
    {"prepare-ide-monitoring", "PrepareIdeMonitoring",
     "project_root path required; ide_app_path path optional; dry_run flag; pretty flag"},
    {"scan-processes", "ScanProcesses",
     "project_root path optional; application_name text optional; max_results count optional; pretty flag"},
    {"refresh-server-readiness", "RefreshServerReadiness",
     "project_root path required; application_name text required; project_name text optional; notify_ready flag; "
     "timeout_ms u64 optional; pretty flag"},
    {"drain-lifecycle-notifications", "DrainLifecycleNotifications", "pretty flag"},
    {"list-native-macos-lifecycle-notifications", "ListNativeMacosLifecycleNotifications", "pretty flag"},
    {"ack-native-macos-lifecycle-notification", "AckNativeMacosLifecycleNotification",
     "event_id text required; outcome enum(delivered,suppressed) required; "
     "reason enum(preference-disabled,authorization-denied,authorization-not-determined) optional; pretty flag"},
    {"invalidate-server-readiness", "InvalidateServerReadiness",
     "project_root path required; application_name text required; pretty flag"},
};

// Joins the two groups in the order the table uses. Each call builds a new vector, so a pointer or
// reference taken from one result says nothing about another and must not outlive the vector it
// came from.
std::vector<Command> own_commands() {
  auto commands = server_log_and_memory_commands();
  for (auto& command : monitoring_and_readiness_commands()) commands.push_back(std::move(command));
  return commands;
}

// Works from the table towards the code: each row must find its command, and the count check
// catches a command that was added without a row.
TEST(ServerLogMemoryAndMonitoringTables, EachCommandHasItsRecordFieldsInOrder) {
  const auto commands = own_commands();
  // A non-fatal check, so a wrong count still lets the rows below report which command is absent
  // or different.
  EXPECT_EQ(commands.size(), std::size(kExpected));
  for (const auto& expected : kExpected) {
    // Adds the command name to failures raised inside this iteration; without it a mismatch in the
    // loop would not say which row it belongs to when the compared texts look alike.
    SCOPED_TRACE(std::string(expected.name));
    const Command* command = find(commands, expected.name);
    // Fatal, because the lines below dereference the pointer. A missing command ends the test
    // here, and later rows are not compared.
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->record, expected.record);
    EXPECT_EQ(describe(*command), expected.fields);
    EXPECT_FALSE(command->about.empty());
    EXPECT_FALSE(command->hidden);
    // These commands take their input through named options only, so a bare extra word has no
    // place to go; the parsing cases show it refused as an unexpected argument.
    EXPECT_FALSE(command->positional.has_value());
  }
}

TEST(ServerLogMemoryAndMonitoringTables, OptionsFollowTheNamingRulesAndNothingIsHidden) {
  // The vector returned by value lives until the loop ends, so the references to its commands and
  // options stay valid inside the body. Only top-level commands are visited; the options of the
  // notification subcommands are compared in a later test.
  for (const auto& command : own_commands()) {
    SCOPED_TRACE(std::string(command.name));
    // Declared inside the loop, so ids must be unique within one command but may recur across
    // commands, as project_root does.
    std::set<std::string_view> ids;
    for (const auto& option : command.options) {
      SCOPED_TRACE(std::string(option.id));
      // The second member of the insert result is false when the id was already in the set, which
      // is how a duplicate shows up.
      EXPECT_TRUE(ids.insert(option.id).second) << "duplicate id";
      // Long name and value name derive from the id; no option of these commands overrides them.
      EXPECT_TRUE(option.long_name.empty());
      EXPECT_TRUE(option.value_name.empty());
      EXPECT_TRUE(option.env.empty());
      EXPECT_FALSE(option.hidden);
      EXPECT_FALSE(option.global);
      EXPECT_FALSE(option.help.empty());
      // Comparing the two conditions checks both directions: an enumeration must have choices, and
      // an option of another kind must have none.
      EXPECT_EQ(option.kind == ValueKind::enumeration, !option.choices.empty());
      // Also checked both ways. A default text on an option that is not defaulted fails, and so
      // does a defaulted option whose default is empty.
      EXPECT_EQ(option.presence == Presence::defaulted, !option.default_value.empty());
      // The id also shapes what the user types and reads: project_root appears as --project-root
      // and <PROJECT_ROOT> in the parsing cases. Capitals, digits and hyphens in an id fail here.
      EXPECT_EQ(option.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
    }
  }
}

// Relations refer to options by id text, so the compiler cannot notice a renamed option. This test
// first checks that the ids exist, then compares the exact relations of the three commands that
// have some.
TEST(ServerLogMemoryAndMonitoringTables, RelationsNameRealOptions) {
  const auto commands = own_commands();
  for (const auto& command : commands) {
    for (const auto& relation : command.relations) {
      // Searches the options of the current command only; a relation that names an option
      // belonging to a different command is reported as unknown.
      auto known = [&](std::string_view id) {
        return std::any_of(command.options.begin(), command.options.end(), [&](const Option& o) { return o.id == id; });
      };
      EXPECT_TRUE(known(relation.option)) << command.name << ": " << relation.option;
      for (auto other : relation.others) EXPECT_TRUE(known(other)) << command.name << ": " << other;
    }
  }
  // The relations themselves: the expected-process pair, the three inspect targets, the suppression reason.
  auto requires_of = [&](std::string_view name) {
    // Flattens relations into (trigger, required) pairs. A set forgets order and grouping, so one
    // relation from project_root to both application_name and environment compares equal to two
    // relations with one target each.
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    for (const auto& relation : find(commands, name)->relations) {
      // The pairs carry no kind, so another kind of relation has to be caught here; otherwise it
      // would pass as a plain requirement.
      EXPECT_EQ(relation.kind, RelationKind::requires_all);
      for (auto other : relation.others) pairs.emplace(relation.option, other);
    }
    return pairs;
  };
  using Pairs = std::set<std::pair<std::string_view, std::string_view>>;
  // The requirement is stored once in each direction. With only the first pair, giving the
  // instance id without the pid would be accepted.
  EXPECT_EQ(requires_of("check-server-action-safety"), (Pairs{{"expected_pid", "expected_process_instance_id"},
                                                              {"expected_process_instance_id", "expected_pid"}}));
  // Three options that each require the other two make 3 x 2 = 6 directed pairs. Drop one pair,
  // say environment to project_root, and that combination is no longer demanded directly.
  EXPECT_EQ(requires_of("inspect-server-memory"), (Pairs{{"project_root", "application_name"},
                                                         {"project_root", "environment"},
                                                         {"application_name", "project_root"},
                                                         {"application_name", "environment"},
                                                         {"environment", "project_root"},
                                                         {"environment", "application_name"}}));
  // The roles are turned round compared with requires_all. Here the option field names what
  // becomes required, others holds the option that is looked at, and value is the word that
  // triggers it: reason is needed when outcome equals suppressed.
  const auto& ack = find(commands, "ack-native-macos-lifecycle-notification")->relations;
  // Fatal, since the checks below index the first relation.
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].kind, RelationKind::required_if_equals);
  EXPECT_EQ(ack[0].option, "reason");
  EXPECT_EQ(ack[0].others, std::vector<std::string_view>{"outcome"});
  EXPECT_EQ(ack[0].value, "suppressed");
  // The other commands must have no relations. A command that gains one has to be exempted here
  // and should get its own comparison above, or the new relation makes this loop fail.
  for (const auto& command : commands) {
    if (command.name != "check-server-action-safety" && command.name != "inspect-server-memory" &&
        command.name != "ack-native-macos-lifecycle-notification") {
      EXPECT_TRUE(command.relations.empty()) << command.name;
    }
  }
}

// Checks the nested structure that the flat table cannot show: the group row has no fields, and
// the options sit two levels down, on the test subcommand of each channel.
TEST(ServerLogMemoryAndMonitoringTables, NotificationGroupHasThreeChannelsEachWithTest) {
  const auto commands = own_commands();
  const Command* group = find(commands, "notifications");
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->options.empty());
  // A channel's own name and record, plus the default body that its test subcommand must carry.
  // The default title is the same for the three, so it is written once in the comparison.
  struct Channel {
    std::string_view name, record, body;
  };
  const Channel channels[] = {{"telegram", "Telegram", "Telegram notifications are connected."},
                              {"webex", "Webex", "Webex notifications are connected."},
                              {"teams", "Teams", "Microsoft Teams notifications are connected."}};
  // Fatal, because the loop uses one index for both lists. Channels are matched by position, so
  // their order is part of the expectation.
  ASSERT_EQ(group->subcommands.size(), std::size(channels));
  for (std::size_t i = 0; i < std::size(channels); ++i) {
    const Command& channel = group->subcommands[i];
    SCOPED_TRACE(std::string(channel.name));
    EXPECT_EQ(channel.name, channels[i].name);
    EXPECT_EQ(channel.record, channels[i].record);
    EXPECT_TRUE(channel.options.empty());
    // Exactly one subcommand is required before the first is read; a second action under a channel
    // would fail here.
    ASSERT_EQ(channel.subcommands.size(), 1u);
    const Command& test = channel.subcommands[0];
    EXPECT_EQ(test.name, "test");
    EXPECT_EQ(test.record, "Test");
    EXPECT_TRUE(test.subcommands.empty());
    // Reuses the field notation of the main table. Both options are defaulted and only the body
    // differs by channel, so a body copied to the wrong channel shows up as a text difference.
    EXPECT_EQ(describe(test),
              "title text default \"Velmora\"; body text default \"" + std::string(channels[i].body) + "\"");
  }
}

// Compares the names at the start of the full tree with the table rows in sequence. The tree may
// continue with further commands, which this test ignores.
TEST(ServerLogMemoryAndMonitoringTables, TreeListsTheseCommandsInHelpOrder) {
  const Command tree = command_tree();
  std::vector<std::string_view> names;
  for (const auto& command : tree.subcommands) names.push_back(command.name);
  std::vector<std::string_view> expected;
  for (const auto& e : kExpected) expected.push_back(e.name);
  // Guards the iterator arithmetic below: with fewer names than rows, begin plus the expected size
  // would run past the end of the vector.
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.begin() + expected.size()), expected);
}

// Parsing through the whole tree, with the environment fallbacks read as the engine reads them.

using Args = std::vector<std::string>;

// The arguments start at the command name, without a program name. The result holds either the
// parsed command line or an error, and requests for help also come back through the error side,
// with exit status 0.
std::expected<Cli, CliError> parse(Args args) { return test_support::parse_engine_line(std::move(args)); }

// The two options that many of these commands require. Passing them as the common part lets a case
// show only what is special to it.
const Args kApp = {"--project-root", "/p", "--application-name", "App"};

// Joins command name, shared options and case-specific options in that order. The order matters
// because the options belong to the command and have to follow its name. Both later parts may be
// left out, which gives just the head.
Args line(std::initializer_list<std::string> head, const Args& common = {}, const Args& tail = {}) {
  Args out(head);
  out.insert(out.end(), common.begin(), common.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// One command line and its expected outcome. The refusal is a fragment, so a case can pin the
// telling part of a message without repeating its full wording.
struct Case {
  Args args;
  std::string refusal;  // empty: accepted; else a piece of the error's first line
};

// Runs the command lines through the whole parser, so the declared types, presence and relations
// are tested by their effect rather than by their stored form.
TEST(ServerLogMemoryAndMonitoringParsing, AcceptsAndRefusesCommandLines) {
  // Shared opening of the missing-argument message. Several missing options follow it separated by
  // a comma and a space: inspect-server-memory with only a project root names the application name
  // and then the environment.
  const std::string missing = "the following required arguments were not provided: ";
  // A complete server identity. It is enough for stream-server-log, while monitor-server-memory
  // still refuses it because that command also requires an environment.
  const Args kServer = {"--server-pid", "41", "--process-instance-id", "i-41", "--parent-pid", "7"};
  // Number limits are tested at their edges. 18446744073709551615 is 2^64 - 1 and is accepted for
  // a u64; one more is refused with the range in the message. 4294967296 is 2^32, one too many for
  // a u32. Options of the count type word it differently: the same 2^64 gives "number too large to
  // fit in target type" and 2.5 gives "invalid digit found in string".
  const std::vector<Case> cases = {
      // The version-control update is opt-in: a bare switch that takes no value.
      {line({"update-endpoints"}, kApp, {"--update-vcs-files"}), ""},
      {line({"update-endpoints"}, kApp, {"--update-vcs-files=true"}),
       "unexpected value 'true' for '--update-vcs-files'"},
      {line({"update-endpoints"}, kApp, {"--update-vcs-files", "true"}), "unexpected argument 'true'"},
      {{"update-endpoints", "--project-root", "/p"}, missing + "--application-name <APPLICATION_NAME>"},
      {line({"watch-logs"}, kApp, {"--timeout-seconds", "18446744073709551615"}), ""},
      {line({"watch-logs"}, kApp, {"--timeout-seconds", "18446744073709551616"}), "0..=18446744073709551615"},
      // The exact server instance: all three identities are required, numbers within u32.
      {line({"stream-server-log"}, kApp, kServer), ""},
      {line({"stream-server-log"}, kApp, {"--server-pid", "41", "--process-instance-id", "i"}),
       missing + "--parent-pid <PARENT_PID>"},
      {line({"stream-server-log"}, kApp,
            {"--server-pid", "4294967296", "--process-instance-id", "i", "--parent-pid", "7"}),
       "0..=4294967295"},
      {line({"stream-server-log"}, kApp, {"--server-pid=-1", "--process-instance-id", "i", "--parent-pid", "7"}),
       "invalid value '-1' for '--server-pid <SERVER_PID>'"},
      // Zero and an empty instance id are the feature's to refuse, not the parser's.
      {line({"monitor-server-memory"}, kApp,
            {"--environment", "dev", "--server-pid", "0", "--process-instance-id", "", "--parent-pid", "7"}),
       ""},
      {line({"monitor-server-memory"}, kApp, kServer), missing + "--environment <ENVIRONMENT>"},
      // The three inspect targets come together or not at all.
      {{"inspect-server-memory"}, ""},
      {line({"inspect-server-memory"}, kApp, {"--environment", "dev", "--pretty"}), ""},
      {{"inspect-server-memory", "--project-root", "/p"},
       missing + "--application-name <APPLICATION_NAME>, --environment <ENVIRONMENT>"},
      {line({"inspect-server-memory"}, kApp), missing + "--environment <ENVIRONMENT>"},
      {{"inspect-server-memory", "--environment", "dev"}, missing + "--project-root <PROJECT_ROOT>"},
      // The batch's JSON is read by the command, not the parser.
      {{"inspect-server-memory-batch", "--targets-json", "[]"}, ""},
      {{"inspect-server-memory-batch"}, missing + "--targets-json <TARGETS_JSON>"},
      {line({"reset-server-memory"}, kApp, {"--environment", "dev", "--pretty", "--pretty"}),
       "cannot be used multiple times"},
      {line({"reset-server-memory"}, kApp, {"--environment", "dev", "--pretty=false"}),
       "unexpected value 'false' for '--pretty'"},
      // The safety check: the expected-process pair requires each other, the action its list.
      {line({"check-server-action-safety"}, kApp, {"--action", "stop-server"}), ""},
      {line({"check-server-action-safety"}, kApp,
            {"--action", "restart-server", "--expected-pid", "41", "--expected-process-instance-id", "i"}),
       ""},
      {line({"check-server-action-safety"}, kApp, {"--action", "stop-server", "--expected-pid", "41"}),
       missing + "--expected-process-instance-id <EXPECTED_PROCESS_INSTANCE_ID>"},
      {line({"check-server-action-safety"}, kApp, {"--action", "stop-server", "--expected-process-instance-id", "i"}),
       missing + "--expected-pid <EXPECTED_PID>"},
      {line({"check-server-action-safety"}, kApp, {"--action", "Stop-Server"}),
       "invalid value 'Stop-Server' for '--action <ACTION>'"},
      {line({"check-server-action-safety"}, kApp, {"--action", "start-server"}),
       "invalid value 'start-server' for '--action <ACTION>'"},
      {line({"check-server-action-safety"}, kApp), missing + "--action <ACTION>"},
      {line({"check-server-action-safety"}, kApp, {"--action", "stop-server", "--tail-lines", "2.5"}),
       "invalid digit found in string"},
      {line({"check-server-action-safety"}, kApp, {"--action", "stop-server", "--tail-lines", "-1"}),
       "invalid value '-1' for '--tail-lines <TAIL_LINES>'"},
      // Notifications: channels and the action are exact names.
      {{"notifications", "slack", "test"}, "unrecognized subcommand 'slack'"},
      {{"notifications", "webex", "send"}, "unrecognized subcommand 'send'"},
      {{"notifications", "Teams", "test"}, "unrecognized subcommand 'Teams'"},
      {{"notifications", "teams", "test", "--channel", "x"}, "unexpected argument '--channel' found"},
      // Monitoring and readiness.
      {{"monitor-ide"}, missing + "--project-root <PROJECT_ROOT>"},
      {{"monitor-ide", "--project-root", ""}, "a value is required for '--project-root <PROJECT_ROOT>'"},
      {line({"monitor-idea-builds"}, kApp, {"--correlation-id", "c", "--parent-pid", "7", "--project-name", "Shop"}),
       ""},
      {line({"monitor-idea-builds"}, kApp, {"--parent-pid", "x"}), "invalid value 'x' for '--parent-pid <PARENT_PID>'"},
      {{"monitor-idea-builds-batch", "--targets-json", "[]", "--parent-pid", "0"}, ""},
      {{"monitor-idea-builds-batch", "--targets-json", "[]"}, missing + "--parent-pid <PARENT_PID>"},
      {{"prepare-ide-monitoring", "--project-root", "/p", "--ide-app-path", "/Apps/Studio.app", "--dry-run"}, ""},
      {{"prepare-ide-monitoring", "--project-root", "/p", "--ide-app-path", ""}, "--ide-app-path <IDE_APP_PATH>"},
      {{"scan-processes"}, ""},
      {{"scan-processes", "--application-name", "App"}, ""},
      {{"scan-processes", "--max-results", "512", "--max-results", "1"}, "cannot be used multiple times"},
      {{"scan-processes", "--max-results", "18446744073709551616"}, "number too large to fit in target type"},
      {line({"refresh-server-readiness"}, kApp, {"--notify-ready", "--timeout-ms", "2500"}), ""},
      {line({"refresh-server-readiness"}, kApp, {"--timeout-ms", "2.5"}),
       "invalid value '2.5' for '--timeout-ms <TIMEOUT_MS>'"},
      {{"refresh-server-readiness", "--application-name", "App"}, missing + "--project-root <PROJECT_ROOT>"},
      {{"drain-lifecycle-notifications", "--pretty"}, ""},
      {{"drain-lifecycle-notifications", "--project-root", "/p"}, "unexpected argument '--project-root' found"},
      {{"list-native-macos-lifecycle-notifications"}, ""},
      // Acknowledgements: the reason is required only with a suppression; the words are exact.
      {{"ack-native-macos-lifecycle-notification", "--event-id", "e1", "--outcome", "delivered"}, ""},
      {{"ack-native-macos-lifecycle-notification", "--event-id", "e1", "--outcome", "delivered", "--reason",
        "authorization-denied"},
       ""},
      {{"ack-native-macos-lifecycle-notification", "--event-id", "e1", "--outcome", "suppressed", "--reason",
        "preference-disabled"},
       ""},
      {{"ack-native-macos-lifecycle-notification", "--event-id", "e1", "--outcome", "suppressed"},
       missing + "--reason <REASON>"},
      {{"ack-native-macos-lifecycle-notification", "--event-id", "e1", "--outcome", "Delivered"},
       "invalid value 'Delivered' for '--outcome <OUTCOME>'"},
      {{"ack-native-macos-lifecycle-notification", "--event-id", "e1", "--outcome", "suppressed", "--reason",
        "configuration-disabled"},
       "invalid value 'configuration-disabled' for '--reason <REASON>'"},
      {{"ack-native-macos-lifecycle-notification", "--outcome", "delivered"}, missing + "--event-id <EVENT_ID>"},
      {line({"invalidate-server-readiness"}, kApp, {"--pretty"}), ""},
      {{"invalidate-server-readiness", "--project-root", "/p"}, missing + "--application-name <APPLICATION_NAME>"},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.args);
    if (c.refusal.empty()) {
      // Reading the error of a successful result is undefined behaviour. It is fine in this
      // message because GoogleTest evaluates the streamed part only when the check fails, which is
      // when an error exists.
      EXPECT_TRUE(cli) << ::testing::PrintToString(c.args) << "\n" << cli.error().rendered();
      // Skips the refusal checks, which read the error and so need a failed parse.
      continue;
    }
    // Fatal for the same reason: without an error the lines below have nothing to read. A line
    // that is wrongly accepted therefore also stops the cases after it.
    ASSERT_FALSE(cli) << ::testing::PrintToString(c.args);
    // Refused lines share status 2, which keeps them apart from a help request, where the status
    // is 0.
    EXPECT_EQ(cli.error().exit_status(), 2) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(first_line(cli.error()).starts_with("error: ")) << cli.error().rendered();
    // Searches the first line only, so a fragment that happens to occur further down in the
    // rendered error does not count as a match.
    EXPECT_NE(first_line(cli.error()).find(c.refusal), std::string::npos) << ::testing::PrintToString(c.args) << "\n"
                                                                          << cli.error().rendered();
  }
}

// Uses one bad word per enumeration option to make the parser print its choices. The word "stop"
// also shows that a prefix of stop-server is not taken as an abbreviation.
TEST(ServerLogMemoryAndMonitoringParsing, PossibleValuesAreListedInDeclarationOrder) {
  struct Listing {
    Args args;
    std::string_view possible;
  };
  // The last row gives a valid outcome, so that the bad reason is the fault being reported.
  const Listing listings[] = {
      {line({"check-server-action-safety"}, kApp, {"--action", "stop"}),
       "[possible values: stop-server, restart-server]"},
      {{"ack-native-macos-lifecycle-notification", "--event-id", "e", "--outcome", "ok"},
       "[possible values: delivered, suppressed]"},
      {{"ack-native-macos-lifecycle-notification", "--event-id", "e", "--outcome", "suppressed", "--reason", "x"},
       "[possible values: preference-disabled, authorization-denied, authorization-not-determined]"},
  };
  for (const auto& l : listings) {
    auto cli = parse(l.args);
    ASSERT_FALSE(cli);
    // Searches the whole rendered error, unlike the refusal cases, so the list may stand on a
    // later line. The fragment includes the brackets, so an extra or reordered choice breaks the
    // match.
    EXPECT_NE(cli.error().rendered().find(l.possible), std::string::npos) << cli.error().rendered();
  }
}

// Looks at what an accepted line leaves in the record: values converted to their types, and
// omitted options that can still be told apart from empty or zero ones.
TEST(ServerLogMemoryAndMonitoringParsing, RecordsHoldTypedValuesAndAbsences) {
  auto scan = parse({"scan-processes"});
  ASSERT_TRUE(scan) << scan.error().rendered();
  EXPECT_EQ(scan->command.record, "ScanProcesses");
  EXPECT_FALSE(scan->command.has("project_root"));
  EXPECT_FALSE(scan->command.has("application_name"));
  // An omitted number has no value at all, so code that reads the record can apply its own rule
  // instead of seeing a zero.
  EXPECT_FALSE(scan->command.optional_number("max_results").has_value());
  EXPECT_FALSE(scan->command.flag("pretty"));

  // The byte 0xFF cannot occur in valid UTF-8, so this shows that a path is carried through byte
  // for byte. The number is written with a leading plus sign, and "+512" must be read as 512.
  auto scan_all = parse({"scan-processes", "--project-root", "/p/\xff", "--max-results=+512", "--pretty"});
  ASSERT_TRUE(scan_all) << scan_all.error().rendered();
  EXPECT_EQ(scan_all->command.path("project_root"), std::filesystem::path("/p/\xff"));
  EXPECT_EQ(scan_all->command.optional_number("max_results"), 512u);
  EXPECT_TRUE(scan_all->command.flag("pretty"));

  // 4294967295 is 2^32 - 1, the largest u32, and must arrive unchanged. "+25" is passed as a
  // separate argument here, so a leading plus works in that form as well as after an equals sign.
  auto safety = parse(line({"check-server-action-safety"}, kApp,
                           {"--action", "restart-server", "--tail-lines", "+25", "--expected-pid", "4294967295",
                            "--expected-process-instance-id", "i-1"}));
  ASSERT_TRUE(safety) << safety.error().rendered();
  EXPECT_EQ(safety->command.enumeration("action"), "restart-server");
  EXPECT_EQ(safety->command.optional_number("tail_lines"), 25u);
  EXPECT_EQ(safety->command.optional_number("expected_pid"), 4294967295u);
  EXPECT_EQ(*safety->command.optional_text("expected_process_instance_id"), "i-1");

  // An empty project name is a present, empty text; leaving it out is an absence.
  auto empty_name = parse(line({"refresh-server-readiness"}, kApp, {"--project-name", ""}));
  ASSERT_TRUE(empty_name) << empty_name.error().rendered();
  // Optional text is returned as a pointer, with null meaning absent. The check is fatal because
  // the next line dereferences it.
  ASSERT_NE(empty_name->command.optional_text("project_name"), nullptr);
  EXPECT_EQ(*empty_name->command.optional_text("project_name"), "");
  EXPECT_FALSE(empty_name->command.flag("notify_ready"));
  EXPECT_FALSE(empty_name->command.optional_number("timeout_ms").has_value());
  // The counterpart of the parse above, with the name left out and the number given. A timeout of
  // 0 must come back as a present 0, not as an absence.
  auto no_name = parse(line({"refresh-server-readiness"}, kApp, {"--notify-ready", "--timeout-ms=0"}));
  ASSERT_TRUE(no_name) << no_name.error().rendered();
  EXPECT_EQ(no_name->command.optional_text("project_name"), nullptr);
  EXPECT_TRUE(no_name->command.flag("notify_ready"));
  EXPECT_EQ(no_name->command.optional_number("timeout_ms"), 0u);

  // Two spaces must survive as given: the parser does not trim text. The flag is left out here and
  // has to read as false.
  auto endpoints = parse(line({"update-endpoints"}, kApp, {"--endpoints-script-prefix", "  "}));
  ASSERT_TRUE(endpoints) << endpoints.error().rendered();
  EXPECT_FALSE(endpoints->command.flag("update_vcs_files"));
  EXPECT_EQ(*endpoints->command.optional_text("endpoints_script_prefix"), "  ");
  auto update = parse(line({"update-endpoints"}, kApp, {"--update-vcs-files"}));
  ASSERT_TRUE(update) << update.error().rendered();
  EXPECT_TRUE(update->command.flag("update_vcs_files"));

  // A required text counts as provided when its value is empty, so "--event-id=" is accepted. Path
  // options differ: the cases above refuse an empty --project-root.
  auto ack = parse({"ack-native-macos-lifecycle-notification", "--event-id=", "--outcome", "delivered"});
  ASSERT_TRUE(ack) << ack.error().rendered();
  EXPECT_EQ(ack->command.text("event_id"), "");
  EXPECT_EQ(ack->command.enumeration("outcome"), "delivered");
  // Allowed to be absent because the outcome is delivered; with suppressed the same line would be
  // refused for the missing reason.
  EXPECT_FALSE(ack->command.optional_enumeration("reason").has_value());

  auto stream = parse(
      line({"stream-server-log"}, kApp, {"--server-pid", "41", "--process-instance-id", "i-41", "--parent-pid", "7"}));
  ASSERT_TRUE(stream) << stream.error().rendered();
  EXPECT_EQ(stream->command.number("server_pid"), 41u);
  EXPECT_EQ(stream->command.text("process_instance_id"), "i-41");
  EXPECT_EQ(stream->command.number("parent_pid"), 7u);
}

// Follows a notification line to its typed form: the parser fills in the defaults of the chosen
// channel, then from_record turns the nested record into channel, title and body.
TEST(ServerLogMemoryAndMonitoringParsing, NotificationTestsTakeChannelDefaults) {
  using Channel = NotificationCommand::Channel;
  struct NotificationCase {
    Args args;
    Channel channel;
    std::string title, body;
  };
  // The cases separate leaving an option out from giving it empty. Without --body the channel's
  // own text is used; with --body "" the body stays empty. Likewise "--title=" replaces the
  // default title with an empty one and leaves the body default alone.
  const NotificationCase cases[] = {
      {{"notifications", "webex", "test"}, Channel::webex, "Velmora", "Webex notifications are connected."},
      {{"notifications", "telegram", "test"}, Channel::telegram, "Velmora", "Telegram notifications are connected."},
      {{"notifications", "teams", "test"}, Channel::teams, "Velmora", "Microsoft Teams notifications are connected."},
      {{"notifications", "webex", "test", "--body", "hi"}, Channel::webex, "Velmora", "hi"},
      {{"notifications", "teams", "test", "--title", "T", "--body", ""}, Channel::teams, "T", ""},
      {{"notifications", "telegram", "test", "--title="},
       Channel::telegram,
       "",
       "Telegram notifications are connected."},
      // --config is global: accepted at the deepest level too.
      {{"notifications", "webex", "test", "--config", "/c.toml"},
       Channel::webex,
       "Velmora",
       "Webex notifications are connected."},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.args);
    ASSERT_TRUE(cli) << ::testing::PrintToString(c.args) << "\n" << cli.error().rendered();
    // The outer record is the group, whichever channel was named. The channel has to be taken from
    // the levels below it, which is what from_record does.
    EXPECT_EQ(cli->command.record, "Notifications");
    const auto notification = NotificationCommand::from_record(cli->command);
    EXPECT_EQ(notification.channel, c.channel) << ::testing::PrintToString(c.args);
    EXPECT_EQ(notification.title, c.title) << ::testing::PrintToString(c.args);
    EXPECT_EQ(notification.body, c.body) << ::testing::PrintToString(c.args);
  }
  // Although the option is written after the innermost subcommand, its value ends up on the
  // command line result itself and not in the notification.
  auto configured = parse({"notifications", "webex", "test", "--config", "/c.toml"});
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->config, std::filesystem::path("/c.toml"));
}

// Stopping at the group or at a channel is an error that answers with help. It shares status 2
// with ordinary refusals, so the kind is what identifies it.
TEST(ServerLogMemoryAndMonitoringParsing, GroupsWithoutTheirSubcommandAnswerWithHelpOnStderr) {
  for (const Args& args : {Args{"notifications"}, Args{"notifications", "telegram"}, Args{"notifications", "teams"}}) {
    auto cli = parse(args);
    ASSERT_FALSE(cli) << ::testing::PrintToString(args);
    EXPECT_EQ(cli.error().kind(), CliError::Kind::help_on_missing) << ::testing::PrintToString(args);
    EXPECT_EQ(cli.error().exit_status(), 2);
    EXPECT_FALSE(cli.error().to_stdout());
  }
  // A help request that was asked for also arrives as an error value, hence the expected failure,
  // but its status is 0.
  auto help = parse({"notifications", "webex", "test", "--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().exit_status(), 0);
  EXPECT_NE(help.error().rendered().find("--title <TITLE>"), std::string::npos) << help.error().rendered();
  EXPECT_NE(help.error().rendered().find("--body <BODY>"), std::string::npos);
  // The other spelling, with help as the leading word. Help for the group must mention each
  // channel name.
  auto group_help = parse({"help", "notifications"});
  ASSERT_FALSE(group_help);
  EXPECT_EQ(group_help.error().exit_status(), 0);
  for (auto channel : {"telegram", "webex", "teams"}) {
    EXPECT_NE(group_help.error().rendered().find(channel), std::string::npos) << group_help.error().rendered();
  }
}

}  // namespace
}  // namespace velmora::cli
