#pragma once
// What the parser found on one command level: the raw values given per option id (already
// checked against the option's type), where each came from, and the one subcommand matched.
// The typed records (records.hpp) are made from this.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/definition.hpp"

namespace velmora::cli {

enum class ValueSource { command_line, environment, default_value };

struct MatchedArg {
  std::vector<std::string> values;  // raw bytes as given; several only for list options
  ValueSource source = ValueSource::command_line;
};

struct ArgMatches {
  const Command* command = nullptr;
  std::map<std::string_view, MatchedArg, std::less<>> args;  // by option id (or positional id)
  std::string subcommand_name;
  std::unique_ptr<ArgMatches> subcommand;

  // Given on the command line or through the environment (a default does not count).
  bool present(std::string_view id) const;
  // Takes the values of `id` out of the matches; empty when there were none.
  std::vector<std::string> take(std::string_view id);
};

}  // namespace velmora::cli
