#include "cli/definition.hpp"

namespace velmora::cli {

std::vector<Command> database_and_sql_commands() { return {}; }

}  // namespace velmora::cli
