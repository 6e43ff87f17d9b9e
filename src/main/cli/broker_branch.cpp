/*
 * Turns the command's options into a broker request, fills in the services the broker works with,
 * and hands both to the broker's run function, whose result ends the command. Compiler preparation
 * is one of those services: a callback that receives the launch, the cache root, the fence and a
 * stop flag, and returns either a prepared build or an error text.
 */
#include "cli/broker_branch.hpp"

#include <csignal>

#include "build_memory_admission/broker_memory_registry.hpp"
#include "host_memory/request_peak_sampler.hpp"
#include "jps_broker/broker_process.hpp"
#include "jps_client/broker_selection_checks.hpp"
#include "jps_compiler/compiler_preparation.hpp"
#include "jps_ownership/headless_jps_ownership.hpp"
#include "jps_ownership/jps_launch_model.hpp"
#include "jps_ownership/request_run_services.hpp"
#include "process_scan/verified_signal.hpp"

namespace velmora::cli {

namespace {

// The broker's preload prepares the real controller and BuildMain, proving ownership through the
// engine's process scan.
std::expected<headless_jps::PreparedJpsBuild, std::string> prepare_engine_compiler(
    const headless_jps::BrokerPreparationInputs& inputs, const std::atomic<bool>& stop) {
  // The validated launch is dereferenced just below, so a launch without one is refused before any
  // preparation starts.
  if (!inputs.launch.validated) return std::unexpected(std::string(headless_jps::kBrokerLaunchUnvalidated));
  headless_jps::JpsBuildPreparation preparation;
  preparation.launch = *inputs.launch.validated;
  preparation.application = inputs.application;
  preparation.controller_cache_root = inputs.controller_cache;
  preparation.replacement = inputs.replacement;
  // Only the address is kept, so the caller's flag must stay alive for as long as the preparation
  // reads it.
  preparation.stop = &stop;
  preparation.identity_cell = std::make_shared<headless_jps::PreloadIdentityCell>();
  preparation.fence = inputs.fence;
  preparation.delivery_guard = inputs.delivery_guard;
  preparation.prove_ownership = [](const std::filesystem::path& root, std::optional<std::uint32_t> own_builder) {
    return headless_jps::ensure_headless_jps_ownership(root, own_builder);
  };
  return headless_jps::PreparedJpsBuild::prepare(std::move(preparation));
}

}  // namespace

Status run_headless_jps_broker_command(const Commands& command) {
  headless_jps::HeadlessJpsBrokerRequest request;
  request.project_root = command.path("project_root");
  request.application_name = command.text("application_name");
  if (const auto* ide = command.optional_path("ide_app_path")) request.ide_app_path = *ide;
  // A missing option counts as true: blocking on low memory has to be switched off explicitly.
  request.block_build_on_low_memory = command.optional_boolean("block_build_on_low_memory").value_or(true);
  std::signal(SIGPIPE, SIG_IGN);
  headless_jps::BrokerProcessServices services{.launch_model = headless_jps::engine_jps_launch_model(),
                                               .recovery = headless_jps::exact_stale_recovery_services()};
  services.prepare = prepare_engine_compiler;
  services.open_memory_registry = build_memory_admission::open_app_local_broker_memory_registry;
  services.supervision =
      headless_jps::engine_broker_supervision_services(headless_jps::ready_jps_ownership_inspection());
  services.end = headless_jps::engine_broker_end_services(process_scan::verified_process_binder());
  services.run_services = headless_jps::request_run_services();
  // This must follow the assignment of `run_services` as a whole, which would otherwise overwrite
  // the sampler set here.
  services.run_services.sampler = std::make_shared<host_memory::HostRequestPeakSampler>();
  return headless_jps::run_headless_jps_broker(request, services);
}

}  // namespace velmora::cli
