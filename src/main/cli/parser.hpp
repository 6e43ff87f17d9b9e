#pragma once
// The command-line parser over a `Command` tree.
//
// Rules: long options only ("--name value" or "--name=value"), names matched exactly; each
// option at most once except list options, which collect every value in order; flags take
// no value; values checked by their kind (values.hpp); environment fallbacks (the values
// recorded in the tree) count as given, even when empty; then relations and required options
// are checked and defaults filled. Options marked global are accepted at every level below
// their command and are recorded on it. "-h"/"--help" print the help of the current command,
// "help <path>" that of a subcommand (stdout, status 0). A group without its subcommand
// answers with its help on stderr and status 2. Anything else refused is a usage error
// (stderr, status 2). Pure: reads nothing, writes nothing.

#include <expected>
#include <string>
#include <vector>

#include "cli/cli_error.hpp"
#include "cli/definition.hpp"
#include "cli/matches.hpp"

namespace velmora::cli {

// `args` is the whole argument list, the program name first (ignored).
std::expected<ArgMatches, CliError> parse_arguments(const Command& root, const std::vector<std::string>& args);

}  // namespace velmora::cli
