#include "cli/definition.hpp"

namespace velmora::cli {

std::vector<Command> ide_and_project_mode_commands() { return {}; }

}  // namespace velmora::cli
