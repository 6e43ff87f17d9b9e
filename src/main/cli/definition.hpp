#pragma once
// The engine's command-line definition: a tree of commands and their options, as plain data.
// The parser (parser.hpp) reads it; help, usage errors and the typed records all come from it.
//
// Tables are written with designated initialisers, one function per family of subcommands
// (commands_*.cpp), and assembled by `command_tree()`. Building the tree allocates only;
// nothing is read from the system except the environment variables of the fallbacks, which
// the parser reads when it builds the tree (once per process).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli {

enum class ValueKind {
  text,     // any UTF-8 string, the empty string included
  path,     // any non-empty value, not necessarily UTF-8
  flag,     // no value: present means true (default false unless default_value says "true")
  boolean,  // takes exactly "true" or "false"
  u16,
  u32,
  u64,
  size,            // unsigned machine-size integer, decimal digits only
  count,           // unsigned machine-size integer, optional leading "+"
  socket_address,  // IPv4 "a.b.c.d:port" or "[IPv6]:port"
  enumeration,     // one of `choices`, matched exactly
};

enum class Presence {
  optional,   // absent when not given
  required,   // must be given
  defaulted,  // `default_value` when not given
  list,       // repeatable: every value in command-line order, possibly none
};

struct Option {
  std::string_view id{};         // snake_case identifier: the record's field name
  std::string_view long_name{};  // kebab-case, without "--"; empty means `id` with '_' → '-'
  ValueKind kind = ValueKind::text;
  Presence presence = Presence::optional;   // flags: always optional (false when absent)
  std::string_view default_value{};         // for Presence::defaulted (and flag defaults)
  std::string_view env{};                   // environment fallback variable, or empty
  bool hidden = false;                      // accepted but not listed in help
  bool global = false;                      // accepted before or after the subcommand, at every level
  std::vector<std::string_view> choices{};  // for ValueKind::enumeration, in help order
  std::string_view value_name{};            // empty means `id` in upper case
  std::string_view help{};
  // Further long names (without "--"), accepted like `long_name` into the same field and never
  // listed in help. Giving two spellings of one option is a repeat.
  std::vector<std::string_view> aliases{};
  // Help shows the fallback variable's current value beside its name. Off by default, so a
  // token taken from the environment never appears in help.
  bool show_env_value = false;
  // Filled by `Cli::command()` only: the fallback variable's value as read when the tree was
  // built (set means present, even when empty). Tables never set it.
  std::optional<std::string> env_value{};
};

enum class RelationKind {
  requires_all,         // when `option` is given, every one of `others` must be given
  conflicts_with,       // `option` and any one of `others` must not both be given
  required_if_equals,   // `option` is required when `others[0]` has the value `value`
  required_unless_any,  // `option` is required unless one of `others` is given
};

struct Relation {
  RelationKind kind = RelationKind::requires_all;
  std::string_view option{};
  std::vector<std::string_view> others{};
  std::string_view value{};
};

struct Positional {
  std::string_view id{};
  std::string_view value_name{};  // empty means `id` in upper case
  bool required = false;
  std::string_view help{};
  ValueKind kind = ValueKind::text;         // text or enumeration
  std::vector<std::string_view> choices{};  // for ValueKind::enumeration, in help order
};

struct Command {
  std::string_view name{};    // as typed on the command line (kebab-case)
  std::string_view record{};  // the record name (UpperCamelCase); empty for nested group levels
  std::string_view about{};
  bool hidden = false;
  std::vector<Option> options{};
  std::vector<Relation> relations{};
  std::optional<Positional> positional{};
  std::vector<Command> subcommands{};  // non-empty for a group: one of them is required
};

// The whole tree: the top-level command "velmora" with its 94 subcommands in help order.
Command command_tree();

// The names of the 94 top-level subcommands, in help order.
const std::vector<std::string_view>& top_level_command_names();

// The subcommand tables, one function per family (each in its own commands_*.cpp). Each
// returns its subcommands in any order; command_tree() puts them in help order.
std::vector<Command> server_log_and_memory_commands();     // update-endpoints … notifications
std::vector<Command> monitoring_and_readiness_commands();  // monitor-ide … invalidate-server-readiness
std::vector<Command> ide_and_project_mode_commands();      // discover-ides … normalize-logo
std::vector<Command> application_and_build_commands();     // application settings, builds, dispatch, control
std::vector<Command> database_and_sql_commands();  // generate-schema-snapshot … generate-cleanup-index-maintenance-sql
std::vector<Command> transfer_commands();          // the transfer group

}  // namespace velmora::cli
