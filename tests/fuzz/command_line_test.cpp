// The command-line parser over the engine's whole command tree, to the typed records. The input
// is the argument list after the program name, one argument per NUL-separated piece.

#include <string>
#include <vector>

#include "cli/definition.hpp"
#include "cli/records.hpp"
#include "fuzz/fuzz_target.hpp"

VELMORA_FUZZ_TARGET(command_line) {
  // No environment fallbacks: the input alone decides.
  static const velmora::cli::Command tree = velmora::cli::command_tree();
  std::vector<std::string> args{"Velmora"};
  std::string_view rest = input;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  (void)velmora::cli::Cli::try_parse_from(tree, args);
}
