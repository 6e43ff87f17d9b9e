/*
 * Asks first whether the Application has a target the scan can identify, so that finding no
 * process afterwards means stopped, not unrecognisable.
 */
#include "database_restore/server_stop_guard.hpp"

#include "process_scan/scan_lookups.hpp"
#include "process_scan/server_targets.hpp"

namespace velmora::database_restore {

Status FreshConfiguredServerGuard::ensure_stopped(const std::filesystem::path& project_root,
                                                  std::string_view application) const {
  if (!process_scan::has_configured_server_runtime_target(project_root, application)) {
    return VelmoraError::message("selected Application does not expose an exact configured server target");
  }
  // TRY passes a scan error to the caller, so a scan that fails blocks the restore too.
  if (TRY(process_scan::find_configured_server_process(project_root, application))) {
    return VelmoraError::message("database restore is blocked while the selected Application server is running");
  }
  return ok();
}

}  // namespace velmora::database_restore
