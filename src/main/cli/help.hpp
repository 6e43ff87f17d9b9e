#pragma once
// Help text, the usage line and the rendering of usage errors. `path` is the chain of
// commands from the root to the command concerned; options of ancestors marked `global`
// belong to every command below them.

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.hpp"
#include "cli/definition.hpp"

namespace velmora::cli {

using CommandPath = std::vector<const Command*>;

// The options a command accepts: its own, then the global options of its ancestors.
std::vector<const Option*> accepted_options(const CommandPath& path);

std::string render_usage(const CommandPath& path);
std::string render_help(const CommandPath& path);

// "error: <message>", an optional tip, the usage line and the hint to use --help.
CliError usage_error(const CommandPath& path, std::string message, std::string_view tip = {},
                     CliError::Kind kind = CliError::Kind::usage);
// A value outside a fixed set: "error: <message>", the possible values on the next line,
// then the hint (no usage line, no suggestion of a near value).
CliError invalid_value_error(std::string message, std::string_view possible_values);
// The help of the command, as a help request (stdout, 0) or as the answer to a missing
// subcommand (stderr, 2).
CliError help_error(const CommandPath& path, CliError::Kind kind);

// The candidate closest to `given`, when one is close enough to be a likely typo.
std::string_view closest_name(std::string_view given, const std::vector<std::string_view>& candidates);

}  // namespace velmora::cli
