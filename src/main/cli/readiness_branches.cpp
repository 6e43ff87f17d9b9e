#include "cli/readiness_branches.hpp"

#include "cli/print_json.hpp"
#include "monitoring/server_readiness_refresh.hpp"
#include "process_scan/readiness_invalidation.hpp"

namespace velmora::cli {

Status run_invalidate_server_readiness(const Commands& command) {
  const auto report = TRY(
      process_scan::invalidate_server_login_readiness(command.path("project_root"), command.text("application_name")));
  return print_json(report, command.flag("pretty"));
}

Status run_refresh_server_readiness(const Commands& command) {
  monitoring::ServerReadinessRefreshRequest request;
  request.project_root = command.path("project_root");
  request.application_name = command.text("application_name");
  if (const auto* name = command.optional_text("project_name")) request.project_name = *name;
  request.timeout = monitoring::server_readiness_refresh_timeout(command.optional_number("timeout_ms"));
  const auto report = TRY(monitoring::refresh_configured_server_readiness(request));
  return print_json(report, command.flag("pretty"));
}

}  // namespace velmora::cli
