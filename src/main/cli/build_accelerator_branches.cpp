/*
 * Carries out the Build Accelerator subcommands by turning options into requests for the
 * accelerator, broker and bootstrap features. Prepare and release work in two stages: they call
 * the broker client, then make a fresh inspection and print its report only if it confirms the
 * expected end state. The set, inspect, prepare and release paths share the same service set, and
 * prepare and release share one form of broker request. The dispatcher at the end picks the branch
 * by name and stores its result in `status`.
 */
#include "cli/build_accelerator_branches.hpp"

#include <csignal>

#include "build_accelerator_commands/commands.hpp"
#include "build_accelerator_commands/studio_scan.hpp"
#include "build_accelerator_commands/watch.hpp"
#include "build_accelerator_commands/watch_batch.hpp"
#include "cli/interruptions.hpp"
#include "cli/output.hpp"
#include "cli/print_json.hpp"
#include "gradle_bridge/runserver_bridge.hpp"
#include "jps_client/broker_preparation.hpp"
#include "jps_ownership/headless_jps_ownership.hpp"
#include "jps_ownership/jps_launch_model.hpp"
#include "process/cancellation_marker.hpp"
#include "studio_gradle_bridge/studio_bridge.hpp"
#include "workspace_memory_preference/workspace_memory_preference.hpp"

namespace velmora::cli {
namespace {

namespace ba = build_accelerator;
using headless_jps::HeadlessJpsPhase;

// The launch model is held by address, so the object that function returns must outlive the
// services built here.
ba::BuildAcceleratorServices engine_services() {
  ba::BuildAcceleratorServices services;
  services.launch_model = &headless_jps::engine_jps_launch_model();
  services.studio_scan = ba::engine_studio_scanner();
  services.stop_context = headless_jps::exact_stop_context();
  return services;
}

ba::BuildAcceleratorInspectRequest inspect_request(const Commands& command) {
  return {command.path("project_root"), command.text("application_name"), command.path("ide_app_path")};
}

Result<ba::BuildAcceleratorReport> inspect(const Commands& command) {
  return ba::inspect_build_accelerator(inspect_request(command), engine_services());
}

// Prepare and release build their request the same way, so both address the broker by the same
// project, Application and IDE. The low-memory choice comes from the stored preference, not from
// an option of the command.
headless_jps::HeadlessJpsBrokerRequest broker_request(const Commands& command) {
  headless_jps::HeadlessJpsBrokerRequest request;
  request.project_root = command.path("project_root");
  request.application_name = command.text("application_name");
  request.ide_app_path = command.path("ide_app_path");
  request.block_build_on_low_memory = workspace_memory_preference::block_build_on_low_memory(std::nullopt);
  return request;
}

Status run_set(const Commands& command) {
  // A lease or lock wait ends on SIGINT or SIGTERM instead of the engine dying while it holds a
  // half-written change.
  route_interruptions_to_cancellation();
  // Only the exact text "on" enables the accelerator; a different value is treated as a request to
  // disable it.
  ba::BuildAcceleratorUpdateRequest request{command.path("project_root"), command.text("application_name"),
                                            command.path("ide_app_path"), command.enumeration("enabled") == "on",
                                            command.flag("dry_run")};
  const bool pretty = command.flag("pretty");
  // Printing is passed in as a callback that returns a Status, so a failed print reaches the
  // update code instead of being lost.
  return ba::run_set_build_accelerator(request, engine_services(),
                                       [&](const ba::BuildAcceleratorReport& report) { return print_json(report, pretty); });
}

// Succeeds only when two separate views agree: the status the broker client returns and an
// inspection made afterwards. If either falls short, an error is returned and no report is
// printed.
Status run_prepare(const Commands& command) {
  auto status = headless_jps::prepare_headless_jps_broker(broker_request(command), headless_jps::exact_stop_context(),
                                                          headless_jps::engine_jps_launch_model());
  if (!status) return std::unexpected(std::move(status.error()));
  // Being ready is not enough: a broker that is ready and healthy but has already been given a
  // request fails too, because preload must end with the broker still unused.
  if (status->phase != HeadlessJpsPhase::Ready || !status->ready || !status->healthy || status->request_delivered) {
    return VelmoraError::message("Build Accelerator preload did not reach an authenticated request-free READY state");
  }
  const ba::BuildAcceleratorReport report = TRY(inspect(command));
  // The inspection also covers what the broker's status does not, such as an active fallback: a
  // report that is ready and healthy with `fallback_active` set is still refused.
  if (report.phase != ba::BuildAcceleratorPhase::Ready || !report.ready || !report.healthy ||
      !report.effective_enabled || report.fallback_active) {
    return VelmoraError::message(
        "Build Accelerator reached JPS READY, but its exact compiler-preload ownership could not be verified");
  }
  return print_json(report, command.flag("pretty"));
}

// The mirror of prepare: the client's status is checked only for an error, and the proof comes
// from the inspection that follows.
Status run_release(const Commands& command) {
  auto status = headless_jps::release_headless_jps_broker(broker_request(command), headless_jps::exact_stop_context(),
                                                          headless_jps::engine_jps_launch_model());
  if (!status) return std::unexpected(std::move(status.error()));
  const ba::BuildAcceleratorReport report = TRY(inspect(command));
  // Release is proven by absence, so all six flags must be false. A broker that is no longer ready
  // or healthy but whose fence is still owned fails here.
  if (report.effective_enabled || report.ready || report.healthy || report.fallback_active ||
      report.broker_fence_owned || report.compiler_preload_managed) {
    return VelmoraError::message("Build Accelerator release did not prove complete broker and compiler-preload settlement");
  }
  return print_json(report, command.flag("pretty"));
}

}  // namespace

bool run_build_accelerator_command(const Commands& command, Status& status) {
  const std::string_view name = command.name;
  if (name == "set-build-accelerator") {
    status = run_set(command);
  } else if (name == "inspect-build-accelerator") {
    const auto report = inspect(command);
    // The error is wrapped in a Status explicitly because both arms of the conditional need one
    // common type.
    status = report ? print_json(*report, command.flag("pretty")) : Status(std::unexpected(report.error()));
  } else if (name == "watch-build-accelerator") {
    // A reader that went away makes the next line's write fail instead of ending the engine.
    std::signal(SIGPIPE, SIG_IGN);
    status = ba::watch_build_accelerator(inspect_request(command), static_cast<std::uint32_t>(command.number("parent_pid")),
                                         headless_jps::engine_jps_launch_model());
  } else if (name == "watch-build-accelerator-batch") {
    std::signal(SIGPIPE, SIG_IGN);
    status = ba::watch_build_accelerator_batch(command.text("targets_json"),
                                               static_cast<std::uint32_t>(command.number("parent_pid")),
                                               headless_jps::engine_jps_launch_model());
  } else if (name == "verify-gradle-bootstrap" || name == "install-gradle-bootstrap") {
    // Both names share this branch; verification only checks the first bootstrap and does not go
    // on to the Studio bridge.
    auto path = name == "verify-gradle-bootstrap" ? gradle_bridge::verify_trusted_bootstrap()
                                                  : gradle_bridge::install_trusted_bootstrap();
    // Open IDE never elevates: a Studio bridge it finds untrusted names this command, so the
    // command installs that bridge too.
    if (path && name == "install-gradle-bootstrap") {
      // Reached only after the first install succeeded. A Studio failure replaces the path with
      // its error, so nothing is printed and the command fails, though no step here undoes the
      // first install.
      auto studio = studio_gradle_bridge::install_trusted_bootstrap();
      if (!studio) path = std::unexpected(std::move(studio.error()));
    }
    // On install too, the path printed is that of the first bootstrap; the Studio bridge's own
    // path is not shown.
    if (path) write_stdout(path->string() + "\n");
    status = path ? ok() : Status(std::unexpected(path.error()));
  } else if (name == "prepare-build-accelerator") {
    status = run_prepare(command);
  } else if (name == "release-build-accelerator") {
    status = run_release(command);
  } else {
    // No name matched, so `status` has not been touched.
    return false;
  }
  return true;
}

}  // namespace velmora::cli
