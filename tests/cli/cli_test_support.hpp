#pragma once
// Parsing helpers shared by the command-line tests.

#include <expected>
#include <string>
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

}  // namespace velmora::cli::test_support
