#include "cli/definition.hpp"

namespace velmora::cli {

std::vector<Command> application_and_build_commands() { return {}; }

}  // namespace velmora::cli
