#include "cli/jar_branches.hpp"

#include "jar/optimize.hpp"

namespace velmora::cli {

Status run_optimize_jar(const Commands& command) { return jar::optimize(command.path("project_root")); }

}  // namespace velmora::cli
