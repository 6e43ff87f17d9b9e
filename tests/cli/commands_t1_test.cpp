// The tables of update-endpoints … invalidate-server-readiness: each command's record name and its
// options in record order with their types and presence, the relations, and the notification group.

#include "cli/definition.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace velmora::cli {
namespace {

// The result points into the vector passed in, so that vector must outlive the pointer and not be
// resized while it is used. Callers therefore keep own_commands() in a local first. An unknown
// name gives null.
const Command* find(const std::vector<Command>& commands, std::string_view name) {
  auto it = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.name == name; });
  return it == commands.end() ? nullptr : &*it;
}

// Type word used by describe(). The switch has no default label, so a compiler that warns about
// unhandled enumerators can point here when ValueKind grows.
std::string kind_name(const Option& option) {
  switch (option.kind) {
    case ValueKind::text: return "text";
    case ValueKind::path: return "path";
    case ValueKind::flag: return "flag";
    case ValueKind::boolean: return "boolean";
    case ValueKind::u16: return "u16";
    case ValueKind::u32: return "u32";
    case ValueKind::u64: return "u64";
    case ValueKind::size: return "size";
    case ValueKind::count: return "count";
    case ValueKind::socket_address: return "socket_address";
    case ValueKind::enumeration: {
      std::string out = "enum(";
      // The last choice gets the closing bracket and the earlier ones a comma. For stop-server and
      // restart-server the loop appends "stop-server," and then "restart-server)", giving
      // enum(stop-server,restart-server). The choice words and their order thus become part of the
      // compared text.
      for (auto choice : option.choices) out += std::string(choice) + (choice == option.choices.back() ? ")" : ",");
      return out;
    }
  }
  return "?";
}

// One field as the record tables write it: "id kind presence" (flags have no presence word).
std::string describe(const Command& command) {
  // Stays empty for a command without options, which is what the empty fields text of the
  // notifications row matches.
  std::string out;
  for (const auto& option : command.options) {
    // Testing the text built so far puts the separator between fields and not before the first or
    // after the last.
    if (!out.empty()) out += "; ";
    out += std::string(option.id) + " " + kind_name(option);
    // Leaves the loop body before a presence word is added, so a flag reads "pretty flag", not
    // "pretty flag optional".
    if (option.kind == ValueKind::flag) continue;
    switch (option.presence) {
      case Presence::required: out += " required"; break;
      case Presence::optional: out += " optional"; break;
      case Presence::list: out += " list"; break;
      // Quotes mark where a default begins and ends, since it may hold spaces, as the notification
      // bodies do.
      case Presence::defaulted: out += " default \"" + std::string(option.default_value) + "\""; break;
    }
  }
  return out;
}

// One table row. The views refer to string literals, which live as long as the program, so rows
// can be copied or kept freely.
struct Expected {
  std::string_view name;
  std::string_view record;
  std::string_view fields;
};

// Row order matters: TreeListsTheseCommandsInHelpOrder compares it with the start of the command
// tree. Adjacent literals are joined into one string, so a piece that continues on the next line
// must end in "; " or the text will not match describe().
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

// Joins the two command groups under test into one vector. The tests look commands up by name, so
// the order of joining does not affect them; help order is checked on command_tree() instead.
std::vector<Command> own_commands() {
  auto commands = server_log_and_memory_commands();
  for (auto& command : monitoring_and_readiness_commands()) commands.push_back(std::move(command));
  return commands;
}

// Equal sizes together with a successful lookup for each distinct row name mean that the tables
// and kExpected hold the same commands, so an added command fails here until it gets a row.
TEST(CommandsT1, EachCommandHasItsRecordFieldsInOrder) {
  const auto commands = own_commands();
  EXPECT_EQ(commands.size(), std::size(kExpected));
  for (const auto& expected : kExpected) {
    SCOPED_TRACE(std::string(expected.name));
    const Command* command = find(commands, expected.name);
    // ASSERT rather than EXPECT, because the following checks dereference the pointer. It ends the
    // whole test, so later rows are not examined after a missing command.
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->record, expected.record);
    // One string comparison covers the option ids, types, presence, choices, defaults and order.
    // Swapping two options fails even if nothing else about them changes.
    EXPECT_EQ(describe(*command), expected.fields);
    EXPECT_FALSE(command->about.empty());
    EXPECT_FALSE(command->hidden);
    EXPECT_FALSE(command->positional.has_value());
  }
}

TEST(CommandsT1, OptionsFollowTheNamingRulesAndNothingIsHidden) {
  for (const auto& command : own_commands()) {
    SCOPED_TRACE(std::string(command.name));
    std::set<std::string_view> ids;
    for (const auto& option : command.options) {
      SCOPED_TRACE(std::string(option.id));
      // insert() reports false in its second member when the id is already in the set, which is
      // how a repeated option shows up.
      EXPECT_TRUE(ids.insert(option.id).second) << "duplicate id";
      // Long name and value name derive from the id; no option of these commands overrides them.
      EXPECT_TRUE(option.long_name.empty());
      EXPECT_TRUE(option.value_name.empty());
      EXPECT_TRUE(option.env.empty());
      EXPECT_FALSE(option.hidden);
      EXPECT_FALSE(option.global);
      EXPECT_FALSE(option.help.empty());
      // Comparing two conditions checks both directions: an enumeration must have choices, and an
      // option of another kind must have none.
      EXPECT_EQ(option.kind == ValueKind::enumeration, !option.choices.empty());
      // The same two-way check for defaults: a defaulted option needs a non-empty default text,
      // and an option with another presence must not carry one.
      EXPECT_EQ(option.presence == Presence::defaulted, !option.default_value.empty());
      // npos means no character outside the set was found. An id such as "max-results" would give
      // 3, the position of the hyphen, and fail; digits and capitals are refused too.
      EXPECT_EQ(option.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
    }
  }
}

TEST(CommandsT1, RelationsNameRealOptions) {
  const auto commands = own_commands();
  for (const auto& command : commands) {
    for (const auto& relation : command.relations) {
      // Looks only among the options of the command being visited, so a relation cannot name an
      // option of a different command.
      auto known = [&](std::string_view id) {
        return std::any_of(command.options.begin(), command.options.end(),
                           [&](const Option& o) { return o.id == id; });
      };
      EXPECT_TRUE(known(relation.option)) << command.name << ": " << relation.option;
      for (auto other : relation.others) EXPECT_TRUE(known(other)) << command.name << ": " << other;
    }
  }
  // The relations themselves: the expected-process pair, the three inspect targets, the suppression reason.
  auto requires_of = [&](std::string_view name) {
    // Flattens relations into (option, needed option) pairs. One relation with two others and two
    // relations with one other each give the same set, so the tests do not depend on how the table
    // groups them.
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    for (const auto& relation : find(commands, name)->relations) {
      // Must stay an EXPECT: an ASSERT macro returns without a value, which does not compile in a
      // lambda that returns a set.
      EXPECT_EQ(relation.kind, RelationKind::requires_all);
      for (auto other : relation.others) pairs.emplace(relation.option, other);
    }
    return pairs;
  };
  using Pairs = std::set<std::pair<std::string_view, std::string_view>>;
  // Both directions are present, so giving either half of the process identity calls for the
  // other. The outer parentheses are needed because the preprocessor splits macro arguments at
  // commas inside braces.
  EXPECT_EQ(requires_of("check-server-action-safety"),
            (Pairs{{"expected_pid", "expected_process_instance_id"}, {"expected_process_instance_id", "expected_pid"}}));
  // Three options that each require the other two make 3 x 2 = 6 pairs, so the target is given
  // completely or left out, although the record marks the fields optional.
  EXPECT_EQ(requires_of("inspect-server-memory"),
            (Pairs{{"project_root", "application_name"}, {"project_root", "environment"},
                   {"application_name", "project_root"}, {"application_name", "environment"},
                   {"environment", "project_root"}, {"environment", "application_name"}}));
  const auto& ack = find(commands, "ack-native-macos-lifecycle-notification")->relations;
  // Guards the ack[0] accesses below, which would read past the end of an empty vector.
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].kind, RelationKind::required_if_equals);
  EXPECT_EQ(ack[0].option, "reason");
  EXPECT_EQ(ack[0].others, std::vector<std::string_view>{"outcome"});
  // The record lists reason as optional; this value ties it to the suppressed outcome, so the
  // delivered outcome brings no such demand.
  EXPECT_EQ(ack[0].value, "suppressed");
  // The remaining 16 of the 19 commands must have no relations. A command that gains one has to be
  // named in this condition and given its own check above.
  for (const auto& command : commands) {
    if (command.name != "check-server-action-safety" && command.name != "inspect-server-memory" &&
        command.name != "ack-native-macos-lifecycle-notification") {
      EXPECT_TRUE(command.relations.empty()) << command.name;
    }
  }
}

TEST(CommandsT1, NotificationGroupHasThreeChannelsEachWithTest) {
  const auto commands = own_commands();
  const Command* group = find(commands, "notifications");
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->options.empty());
  struct Channel {
    std::string_view name, record, body;
  };
  const Channel channels[] = {{"telegram", "Telegram", "Telegram notifications are connected."},
                              {"webex", "Webex", "Webex notifications are connected."},
                              {"teams", "Teams", "Microsoft Teams notifications are connected."}};
  // The loop below indexes subcommands by the position in channels, so the sizes must agree before
  // it starts. It also makes the channel order part of the test.
  ASSERT_EQ(group->subcommands.size(), std::size(channels));
  for (std::size_t i = 0; i < std::size(channels); ++i) {
    const Command& channel = group->subcommands[i];
    SCOPED_TRACE(std::string(channel.name));
    EXPECT_EQ(channel.name, channels[i].name);
    EXPECT_EQ(channel.record, channels[i].record);
    EXPECT_TRUE(channel.options.empty());
    // Checked before subcommands[0] is read.
    ASSERT_EQ(channel.subcommands.size(), 1u);
    const Command& test = channel.subcommands[0];
    EXPECT_EQ(test.name, "test");
    EXPECT_EQ(test.record, "Test");
    EXPECT_TRUE(test.subcommands.empty());
    // Rebuilds the text describe() gives for the two defaulted options. The body is turned into a
    // std::string first, since a string_view cannot simply be added to a string in the language
    // versions before C++26. Only the body differs between channels; the title is the same.
    EXPECT_EQ(describe(test), "title text default \"Velmora\"; body text default \"" + std::string(channels[i].body) +
                                  "\"");
  }
}

TEST(CommandsT1, TreeListsTheseCommandsInHelpOrder) {
  const Command tree = command_tree();
  std::vector<std::string_view> names;
  for (const auto& command : tree.subcommands) names.push_back(command.name);
  std::vector<std::string_view> expected;
  for (const auto& e : kExpected) expected.push_back(e.name);
  // Without this many names, names.begin() + expected.size() below would go past the end.
  ASSERT_GE(names.size(), expected.size());
  // Compares just the leading 19 names, so commands that follow in the tree may change without
  // touching this test, while one inserted before or among these breaks it.
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.begin() + expected.size()), expected);
}

}  // namespace
}  // namespace velmora::cli
