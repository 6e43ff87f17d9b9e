#include "cli/readiness_branches.hpp"

#include "cli/print_json.hpp"
#include "process_scan/readiness_invalidation.hpp"

namespace velmora::cli {

Status run_invalidate_server_readiness(const Commands& command) {
  const auto report = TRY(process_scan::invalidate_server_login_readiness(command.path("project_root"),
                                                                          command.text("application_name")));
  return print_json(report, command.flag("pretty"));
}

}  // namespace velmora::cli
