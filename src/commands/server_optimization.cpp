#include "commands/server_optimization.hpp"

#include <system_error>

namespace velmora::commands {

namespace fs = std::filesystem;

Status optimize_zedorizid_server_jar(const fs::path& project_root) {
  const fs::path base = project_root / "repository/com/zedorizid";
  std::error_code error;
  bool found = false;
  if (fs::is_directory(fs::symlink_status(base, error))) {
    for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      if (it->is_regular_file(error) && !it->is_symlink(error) && it->path().extension() == ".jar") {
        found = true;
        break;
      }
    }
  }
  if (!found) return VelmoraError::message("no Zedorizid jar found under repository/com/zedorizid");
  return VelmoraError::message(
      "bytecode mutation is intentionally not implemented; use inspection, backup, and reporting APIs first");
}

}  // namespace velmora::commands
