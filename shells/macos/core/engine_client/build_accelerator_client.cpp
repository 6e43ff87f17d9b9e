// The Build Accelerator's commands: inspection and the switch, whose reports their callers judge,
// and the broker's preparation and release, whose report counts only when it proves the broker
// exactly active (prepare) or completely settled (release). One engine run each.

#include "engine_client/process_scanner_client.hpp"
#include "error/result.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

bool isAbsolute(std::string_view path) { return !path.empty() && (path.front() == '/' || path.front() == '~'); }

// Checks the trimmed selection; the first failing rule wins.
std::optional<ProcessScannerClientInputError> preparationTargetError(std::string_view projectRoot,
                                                                     std::string_view applicationName,
                                                                     std::string_view ideAppPath) {
  const auto root = text::trim(projectRoot);
  const auto application = text::trim(applicationName);
  const auto ide = text::trim(ideAppPath);
  if (!isAbsolute(root))
    return ProcessScannerClientInputError{"Build Accelerator preload requires an exact project root."};
  if (application.empty())
    return ProcessScannerClientInputError{"Build Accelerator requires a selected IntelliJ Application."};
  if (ide.empty())
    return ProcessScannerClientInputError{"Build Accelerator requires a selected IntelliJ IDE application."};
  if (!isAbsolute(ide))
    return ProcessScannerClientInputError{"Build Accelerator preload requires an exact IntelliJ IDE application."};
  return std::nullopt;
}

std::vector<std::string> lifecycleArguments(std::string_view command, std::string_view projectRoot,
                                            std::string_view applicationName, std::string_view ideAppPath) {
  std::vector<std::string> argv{std::string(command), "--pretty"};
  for (const auto& [option, value] :
       {std::pair{"--project-root", projectRoot}, std::pair{"--application-name", applicationName},
        std::pair{"--ide-app-path", ideAppPath}}) {
    const auto trimmed = text::trim(value);
    if (trimmed.empty()) continue;
    argv.emplace_back(option);
    argv.emplace_back(trimmed);
  }
  return argv;
}

}  // namespace

std::vector<std::string> ProcessScannerClient::prepareBuildAcceleratorArguments(const std::string& projectRoot,
                                                                                const std::string& applicationName,
                                                                                const std::string& ideAppPath) {
  return lifecycleArguments("prepare-build-accelerator", projectRoot, applicationName, ideAppPath);
}

std::vector<std::string> ProcessScannerClient::releaseBuildAcceleratorArguments(const std::string& projectRoot,
                                                                                const std::string& applicationName,
                                                                                const std::string& ideAppPath) {
  return lifecycleArguments("release-build-accelerator", projectRoot, applicationName, ideAppPath);
}

std::vector<std::string> ProcessScannerClient::inspectBuildAcceleratorArguments(const std::string& projectRoot,
                                                                                const std::string& applicationName,
                                                                                const std::string& ideAppPath) {
  return lifecycleArguments("inspect-build-accelerator", projectRoot, applicationName, ideAppPath);
}

std::vector<std::string> ProcessScannerClient::setBuildAcceleratorArguments(const std::string& projectRoot,
                                                                            const std::string& applicationName,
                                                                            const std::string& ideAppPath,
                                                                            bool enabled, bool dryRun) {
  auto argv = lifecycleArguments("set-build-accelerator", projectRoot, applicationName, ideAppPath);
  argv.emplace_back("--enabled");
  argv.emplace_back(enabled ? "on" : "off");
  if (dryRun) argv.emplace_back("--dry-run");
  return argv;
}

EngineResult<BuildAcceleratorReport> ProcessScannerClient::inspectBuildAccelerator(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::string& ideAppPath, double timeoutSeconds, std::stop_token cancellation) {
  if (auto refused = validateBuildAcceleratorSelection(applicationName, ideAppPath))
    return std::unexpected(std::move(*refused));
  const auto result = TRY(runWorkspaceCommand(
      executableURL,
      WorkspaceCommandRun::retained(inspectBuildAcceleratorArguments(projectRoot, applicationName, ideAppPath),
                                    timeoutSeconds),
      cancellation));
  return decodeBuildAcceleratorReport(result.stdout);
}

EngineResult<BuildAcceleratorReport> ProcessScannerClient::setBuildAccelerator(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::string& ideAppPath, bool enabled, bool dryRun, double timeoutSeconds, std::stop_token cancellation) {
  if (auto refused = validateBuildAcceleratorSelection(applicationName, ideAppPath))
    return std::unexpected(std::move(*refused));
  const auto result = TRY(runWorkspaceCommand(
      executableURL,
      WorkspaceCommandRun::retained(
          setBuildAcceleratorArguments(projectRoot, applicationName, ideAppPath, enabled, dryRun), timeoutSeconds),
      cancellation));
  return decodeBuildAcceleratorReport(result.stdout);
}

EngineResult<BuildAcceleratorReport> ProcessScannerClient::prepareBuildAccelerator(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::string& ideAppPath, double timeoutSeconds, std::stop_token cancellation) {
  return runBuildAcceleratorLifecycle(executableURL,
                                      prepareBuildAcceleratorArguments(projectRoot, applicationName, ideAppPath),
                                      projectRoot, applicationName, ideAppPath, true, timeoutSeconds, cancellation);
}

EngineResult<BuildAcceleratorReport> ProcessScannerClient::releaseBuildAccelerator(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::string& ideAppPath, double timeoutSeconds, std::stop_token cancellation) {
  return runBuildAcceleratorLifecycle(executableURL,
                                      releaseBuildAcceleratorArguments(projectRoot, applicationName, ideAppPath),
                                      projectRoot, applicationName, ideAppPath, false, timeoutSeconds, cancellation);
}

EngineResult<BuildAcceleratorReport> ProcessScannerClient::runBuildAcceleratorLifecycle(
    const std::string& executableURL, std::vector<std::string> arguments, const std::string& projectRoot,
    const std::string& applicationName, const std::string& ideAppPath, bool active, double timeoutSeconds,
    std::stop_token cancellation) {
  if (auto refused = preparationTargetError(projectRoot, applicationName, ideAppPath))
    return std::unexpected(std::move(*refused));
  const auto result = TRY(runEngine(executableURL, std::move(arguments), timeoutSeconds, captureLimit, cancellation));
  auto report = TRY(decodeBuildAcceleratorReport(result.stdout));
  // Identity is judged against the root as the caller gave it.
  if (!report.confirmsInspection(active, projectRoot))
    return std::unexpected(
        ProcessScannerClientInputError{BuildAcceleratorWarningPresentation::message(report, active)});
  return report;
}

}  // namespace velmora::mac
