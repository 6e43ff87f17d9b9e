/*
 * Hands the server JAR optimization to jar::optimize and returns its Status unchanged.
 */
#include "commands/server/server_optimization.hpp"

#include "jar/optimize.hpp"

namespace velmora::commands {

Status optimize_zedorizid_server_jar(const std::filesystem::path& project_root) { return jar::optimize(project_root); }

}  // namespace velmora::commands
