#include "cli/broker_branch.hpp"

#include <csignal>

#include "headless_jps/broker_process.hpp"
#include "process_scan/headless_jps_ownership.hpp"
#include "process_scan/jps_launch_model.hpp"

namespace velmora::cli {

Status run_headless_jps_broker_command(const Commands& command) {
  headless_jps::HeadlessJpsBrokerRequest request;
  request.project_root = command.path("project_root");
  request.application_name = command.text("application_name");
  if (const auto* ide = command.optional_path("ide_app_path")) request.ide_app_path = *ide;
  request.block_build_on_low_memory = command.optional_boolean("block_build_on_low_memory").value_or(true);
  std::signal(SIGPIPE, SIG_IGN);
  headless_jps::BrokerProcessServices services{.launch_model = process_scan::engine_jps_launch_model(),
                                               .recovery = process_scan::exact_stale_recovery_services()};
  return headless_jps::run_headless_jps_broker(request, services);
}

}  // namespace velmora::cli
