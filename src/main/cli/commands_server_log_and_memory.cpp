#include "cli/definition.hpp"

namespace velmora::cli {

std::vector<Command> server_log_and_memory_commands() { return {}; }

}  // namespace velmora::cli
