#include "cli/definition.hpp"

namespace velmora::cli {

std::vector<Command> monitoring_and_readiness_commands() { return {}; }

}  // namespace velmora::cli
