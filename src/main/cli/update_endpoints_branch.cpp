#include "cli/update_endpoints_branch.hpp"

#include "cli/interruptions.hpp"
#include "update_endpoints/update_endpoints.hpp"

namespace velmora::cli {

Status run_update_endpoints(const Commands& command) {
  update_endpoints::UpdateEndpointsRequest request;
  request.project_root = command.path("project_root").string();
  request.application_name = *command.optional_text("application_name");
  request.sql.update_vcs_files = command.flag("update_vcs_files");
  if (const auto* prefix = command.optional_text("endpoints_script_prefix")) request.endpoints_script_prefix = *prefix;
  // git and sqlcmd lead groups of their own and have no time limit: a signal ends them first.
  route_interruptions_to_cancellation();
  TRY(update_endpoints::run(request));
  return ok();
}

}  // namespace velmora::cli
