#pragma once
// The typed command line: `Cli` {config, command} and `Commands`, one tagged record per
// subcommand. A record's fields are its command's options in table order (the positional
// first, where the command has one), each holding its typed, owned value:
//   path → std::filesystem::path (bytes as given), text and enumeration → std::string,
//   flag → bool, boolean → bool (absent when not given), u16/u32/u64/size/count →
//   std::uint64_t (within the kind's range), socket address → SocketAddress, list options →
//   a vector of paths or texts. An optional option left out holds no value (std::monostate).
// The groups `notifications` and `transfer` hold their nested command in `nested`.
//
// Accessors name the field by id and expect the kind the table gives it; asking for an id the
// record does not have, or with the wrong kind, is a programming error and aborts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli_error.hpp"
#include "cli/definition.hpp"
#include "cli/matches.hpp"
#include "cli/values.hpp"

namespace velmora::cli {

using FieldValue = std::variant<std::monostate, std::string, std::filesystem::path, bool, std::uint64_t, SocketAddress,
                                std::vector<std::string>, std::vector<std::filesystem::path>>;

struct Field {
  std::string_view id;
  ValueKind kind = ValueKind::text;
  FieldValue value;
};

struct Commands {
  std::string_view name;    // the subcommand as typed ("scan-processes")
  std::string_view record;  // its record ("ScanProcesses"); empty for group levels without one
  std::vector<Field> fields;
  std::vector<Commands> nested;  // exactly one for a group, else none

  // The nested command of a group (`notifications`, `transfer`, a channel).
  const Commands& inner() const;

  bool has(std::string_view id) const;  // the field exists and holds a value
  const std::string& text(std::string_view id) const;
  const std::string* optional_text(std::string_view id) const;
  const std::filesystem::path& path(std::string_view id) const;
  const std::filesystem::path* optional_path(std::string_view id) const;
  bool flag(std::string_view id) const;
  std::optional<bool> optional_boolean(std::string_view id) const;
  std::uint64_t number(std::string_view id) const;
  std::optional<std::uint64_t> optional_number(std::string_view id) const;
  const SocketAddress& socket_address(std::string_view id) const;
  const std::vector<std::string>& texts(std::string_view id) const;
  const std::vector<std::filesystem::path>& paths(std::string_view id) const;
  // The word of an enumeration (or positional) field.
  std::string_view enumeration(std::string_view id) const;
  std::optional<std::string_view> optional_enumeration(std::string_view id) const;

  // Takes the matched subcommand out of `matches` and converts it (with any nested group).
  static std::expected<Commands, CliError> from_matches(ArgMatches& matches);
};

// `notifications <channel> test --title --body`.
struct NotificationCommand {
  enum class Channel { telegram, webex, teams };
  Channel channel = Channel::telegram;
  std::string title;
  std::string body;

  static std::expected<NotificationCommand, CliError> from_matches(ArgMatches& matches);
  // From the converted `notifications` record.
  static NotificationCommand from_record(const Commands& notifications);
};

struct Cli {
  std::optional<std::filesystem::path> config;
  Commands command;

  // The whole definition, with the environment fallbacks read now.
  static Command command_definition();
  static std::expected<Cli, CliError> from_matches(ArgMatches& matches);
  // Parses the program's arguments (program name first, raw bytes).
  static std::expected<Cli, CliError> try_parse_from(const std::vector<std::string>& args);
  // The same over another tree (tests); the tree's fallbacks must already be read.
  static std::expected<Cli, CliError> try_parse_from(const Command& tree, const std::vector<std::string>& args);
};

// Records the fallback variables' current values in the tree (every level).
void read_environment_fallbacks(Command& tree);

}  // namespace velmora::cli
