/*
 * Delivers one prepared script through the endpoint transport and turns the reply into launcher
 * output. It blocks on the delivery task's thread while the build's observation polls the same
 * delivery-started flag.
 */
#include "native_build_forwarding/forwarder.hpp"

#include <fmt/format.h>

#include "native_build_forwarding/endpoint_transport.hpp"

namespace velmora::native_build_forwarding {

Result<IdeProjectBuildLauncherOutput> run_ide_project_build_forwarder(
    const PreparedIntellijIncrementalBuild& prepared, const ide_runtime::IdeProjectBuildWorkspace& workspace,
    const DeliveryStartedFlag& delivery_started, std::stop_token stop) {
  const ide_runtime::ValidatedIdeScriptProfile profile = prepared.profile();
  const NativePreForwardAdmission admission{prepared.cancel_file, prepared.foreground_deadline};
  TRY(ensure_native_pre_forward_admission_active(admission));
  TRY(require_current_macos_ide_script_endpoint(prepared.ide_pid, profile, prepared.forwarder));
  // The endpoint check takes time, in which a cancel or the foreground deadline can arrive, so
  // admission is asked again.
  TRY(ensure_native_pre_forward_admission_active(admission));
  IdeScriptTransportRun run;
  // Borrowed: `prepared` must outlive the transport call.
  run.endpoint = &prepared.forwarder;
  run.ide_pid = prepared.ide_pid;
  run.profile = profile;
  run.project_root = prepared.project_root;
  run.script_path = workspace.script_path();
  run.admission = admission;
  run.delivery_started = delivery_started;
  run.overall = rt::Deadline::after(std::chrono::seconds(kForwarderDeadlineSeconds));
  run.stop = std::move(stop);
  auto reply = run_macos_ide_script_forwarder(run);
  if (!reply) {
    // Once the limit has passed, any transport error is reported as this timeout; an earlier
    // failure, such as a stop request, keeps its own error.
    if (run.overall.passed()) {
      return VelmoraError::message(fmt::format(
          "exact Studio process {} did not return an ideScript result within {} seconds; no IDE or external fallback "
          "was started",
          prepared.ide_pid, kForwarderDeadlineSeconds));
    }
    return std::move(reply).error();
  }
  // A failure here discards a reply already received.
  TRY(require_current_macos_ide_script_endpoint(prepared.ide_pid, profile, prepared.forwarder));
  const std::string message = reply->message.value_or("");
  // A nonzero exit is still a returned value: code 3 with message "x" gives empty stdout_text,
  // stderr_text "x" and success false.
  const bool success = reply->exit_code == 0;
  return IdeProjectBuildLauncherOutput{fmt::format("IntelliJ command exit code {}", reply->exit_code),
                                       success ? message : std::string(), success ? std::string() : message, success};
}

}  // namespace velmora::native_build_forwarding
