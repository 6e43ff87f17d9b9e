#pragma once
// Builders for the command tables: the plain option shapes, and the common options whose
// meaning is the same in every subcommand (only presence and help differ). A family whose
// commands have no per-option help passes no help text.

#include <string_view>
#include <utility>
#include <vector>

#include "cli/definition.hpp"
#include "cli/enumerations.hpp"

namespace velmora::cli {

inline Option path_option(std::string_view id, Presence presence, std::string_view help = {}) {
  return Option{.id = id, .kind = ValueKind::path, .presence = presence, .help = help};
}

inline Option text_option(std::string_view id, Presence presence, std::string_view help = {}) {
  return Option{.id = id, .kind = ValueKind::text, .presence = presence, .help = help};
}

inline Option flag_option(std::string_view id, std::string_view help = {}) {
  return Option{.id = id, .kind = ValueKind::flag, .help = help};
}

inline Option number_option(std::string_view id, ValueKind kind, Presence presence = Presence::optional,
                            std::string_view help = {}) {
  return Option{.id = id, .kind = kind, .presence = presence, .help = help};
}

// An on/off switch that takes its value ("on" or "off").
inline Option switch_option(std::string_view id, Presence presence, std::string_view help = {}) {
  return Option{
      .id = id, .kind = ValueKind::enumeration, .presence = presence, .choices = choices_of<OnOffArg>(), .help = help};
}

// Help texts of the common options, for the families that show per-option help.
namespace common_help {
inline constexpr std::string_view project_root = "Root directory of the Zedorizid project";
inline constexpr std::string_view application_name = "Name of the project's IntelliJ Application run configuration";
inline constexpr std::string_view environment = "Zedorizid environment the Application's server runs in";
inline constexpr std::string_view pretty = "Print the JSON report indented by two spaces instead of compact";
inline constexpr std::string_view ide_app_path = "The selected IDE application bundle";
inline constexpr std::string_view dry_run = "Report what would be done without changing anything";
inline constexpr std::string_view cancel_file = "Cancel marker: the run stops once this file exists";
}  // namespace common_help

inline Option project_root(Presence presence, std::string_view help = {}) {
  return path_option("project_root", presence, help);
}
inline Option application_name(Presence presence, std::string_view help = {}) {
  return text_option("application_name", presence, help);
}
inline Option environment(Presence presence, std::string_view help = {}) {
  return text_option("environment", presence, help);
}
inline Option ide_app_path(Presence presence, std::string_view help = {}) {
  return path_option("ide_app_path", presence, help);
}
inline Option pretty(std::string_view help = {}) { return flag_option("pretty", help); }
inline Option dry_run(std::string_view help = {}) { return flag_option("dry_run", help); }
inline Option cancel_file(std::string_view help = {}) { return path_option("cancel_file", Presence::optional, help); }
inline Option parent_pid(Presence presence, std::string_view help = {}) {
  return number_option("parent_pid", ValueKind::u32, presence, help);
}
inline Option state_dir(std::string_view help = {}) { return path_option("state_dir", Presence::optional, help); }
// The discovery and report bounds are read as counts: a leading "+" is accepted.
inline Option max_results(std::string_view help = {}) {
  return number_option("max_results", ValueKind::count, Presence::optional, help);
}
inline Option targets_json(std::string_view help = {}) { return text_option("targets_json", Presence::required, help); }
inline Option sqlcmd_path() {
  return Option{.id = "sqlcmd_path", .kind = ValueKind::path, .env = "ZEDORIZID_SQLCMD_PATH"};
}
inline Option sql_user() { return Option{.id = "sql_user", .kind = ValueKind::text, .env = "ZEDORIZID_DB_SQL_USER"}; }

inline Relation needs(std::string_view option, std::vector<std::string_view> others) {
  return Relation{.kind = RelationKind::requires_all, .option = option, .others = std::move(others)};
}
inline Relation conflict(std::string_view option, std::vector<std::string_view> others) {
  return Relation{.kind = RelationKind::conflicts_with, .option = option, .others = std::move(others)};
}

}  // namespace velmora::cli
