#pragma once
// Helpers shared by the command-line tests: parsing a line, and naming what the tables hold.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/definition.hpp"
#include "cli/records.hpp"
#include "support/scoped_env.hpp"

namespace velmora::cli::test_support {

using Args = std::vector<std::string>;

// Parses "velmora <args...>" against the engine's whole tree, with the environment
// fallbacks read now, as the engine reads them.
inline std::expected<Cli, CliError> parse_engine_line(Args args) {
  Command tree = command_tree();
  read_environment_fallbacks(tree);
  args.insert(args.begin(), "velmora");
  return Cli::try_parse_from(tree, args);
}

// The first line of a rendered usage error ("error: ...").
inline std::string first_line(const CliError& error) { return error.rendered().substr(0, error.rendered().find('\n')); }

// An option's value kind as the table tests spell it: the enumerator's name ("enum" for an
// enumeration, whose choices each test renders its own way).
inline std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::text:
      return "text";
    case ValueKind::path:
      return "path";
    case ValueKind::flag:
      return "flag";
    case ValueKind::boolean:
      return "boolean";
    case ValueKind::u16:
      return "u16";
    case ValueKind::u32:
      return "u32";
    case ValueKind::u64:
      return "u64";
    case ValueKind::size:
      return "size";
    case ValueKind::count:
      return "count";
    case ValueKind::socket_address:
      return "socket_address";
    case ValueKind::enumeration:
      return "enum";
  }
  return "?";
}

}  // namespace velmora::cli::test_support
