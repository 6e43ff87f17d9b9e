#include "cli/definition.hpp"

namespace velmora::cli {

std::vector<Command> transfer_commands() { return {}; }

}  // namespace velmora::cli
