// The engine client's project-workspace commands: the Lightweight IDE mode, the Minimal UI Theme,
// agent guidance and project deletion, each one engine run in the workspace frame.

#include <unistd.h>

#include <atomic>
#include <memory>

#include "engine_client/process_scanner_client.hpp"
#include "error/result.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

bool hasText(std::string_view value) { return !text::trim(value).empty(); }

void appendTrimmed(std::vector<std::string>& argv, std::string_view option, std::string_view value) {
  const auto trimmed = text::trim(value);
  if (trimmed.empty()) return;
  argv.emplace_back(option);
  argv.emplace_back(trimmed);
}

const char* onOff(bool value) { return value ? "on" : "off"; }

std::vector<std::string> guidanceArguments(std::string_view subcommand, const std::string& projectRoot,
                                           const std::string& applicationName, const std::string& ideAppPath) {
  std::vector<std::string> argv{std::string(subcommand), "--pretty"};
  appendTrimmed(argv, "--project-root", projectRoot);
  appendTrimmed(argv, "--application-name", applicationName);
  appendTrimmed(argv, "--ide-app-path", ideAppPath);
  return argv;
}

void appendDefault(std::vector<std::string>& argv, std::optional<bool> buildAcceleratorDefaultEnabled) {
  if (!buildAcceleratorDefaultEnabled) return;
  argv.insert(argv.end(), {"--build-accelerator-default-enabled", onOff(*buildAcceleratorDefaultEnabled)});
}

template <class T>
EngineResult<T> decoded(Decoded<T> report) {
  if (!report) return std::unexpected(report.error());
  return std::move(*report);
}

}  // namespace

EngineResult<EngineCommandResult> ProcessScannerClient::runWorkspaceCommand(const std::string& executableURL,
                                                                            WorkspaceCommandRun run,
                                                                            std::stop_token cancellation) {
  const std::string subcommand = run.arguments.empty() ? std::string() : run.arguments.front();
  EngineCommandRunRequest request;
  request.executableURL = executableURL;
  request.arguments = std::move(run.arguments);
  request.timeoutSeconds = run.timeoutSeconds;
  request.stderrCaptureLimit = captureLimit;
  if (run.cancelFile) {
    request.cooperativeCancellationFile = *run.cancelFile;
    request.cooperativeCompletionPolicy = run.completionPolicy;
  }
  request.processDidStart = std::move(run.processDidStart);
  // Without its own stream the runner would hand standard error to the standard-output stream.
  request.stderrStreamOutput = run.stderrStreamOutput ? std::move(run.stderrStreamOutput) : [](std::string_view) {};
  auto seen = std::make_shared<std::atomic<std::int64_t>>(0);
  if (run.stdoutCaptureLimit) {
    request.stdoutCaptureLimit = run.stdoutCaptureLimit;
  } else {
    // Kept whole up to the ceiling (the capture then stays within it); the count tells a run
    // that went past it.
    request.stdoutCaptureLimit = WorkspaceCommandRun::outputCeilingBytes;
    request.streamOutput = [seen](std::string_view text) {
      seen->fetch_add(static_cast<std::int64_t>(text.size()), std::memory_order_relaxed);
    };
  }
  auto result = runner_->run(request, cancellation);
  if (result && !run.stdoutCaptureLimit && seen->load() > WorkspaceCommandRun::outputCeilingBytes)
    return std::unexpected(ProcessScannerClientInputError{workspaceOutputCeilingMessage(subcommand)});
  return result;
}

std::optional<ProcessScannerClientInputError> ProcessScannerClient::validateBuildAcceleratorSelection(
    const std::string& applicationName, const std::string& ideAppPath) {
  if (!hasText(applicationName))
    return ProcessScannerClientInputError{"Build Accelerator requires a selected IntelliJ Application."};
  if (!hasText(ideAppPath))
    return ProcessScannerClientInputError{"Build Accelerator requires a selected IntelliJ IDE application."};
  return std::nullopt;
}

// Lightweight IDE: root and path pass unchanged; blank ones are left out.

std::vector<std::string> ProcessScannerClient::inspectLightweightIDEArguments(const std::string& projectRoot,
                                                                              const std::string& ideAppPath) {
  std::vector<std::string> argv{"inspect-lightweight-ide", "--pretty"};
  if (hasText(projectRoot)) argv.insert(argv.end(), {"--project-root", projectRoot});
  if (hasText(ideAppPath)) argv.insert(argv.end(), {"--ide-app-path", ideAppPath});
  return argv;
}

std::vector<std::string> ProcessScannerClient::setLightweightIDEArguments(const std::string& projectRoot,
                                                                          const std::string& ideAppPath, bool enabled,
                                                                          bool dryRun) {
  auto argv = inspectLightweightIDEArguments(projectRoot, ideAppPath);
  argv.front() = "set-lightweight-ide";
  argv.insert(argv.end(), {"--enabled", onOff(enabled)});
  if (dryRun) argv.emplace_back("--dry-run");
  return argv;
}

EngineResult<LightweightIDEReport> ProcessScannerClient::inspectLightweightIDE(const std::string& executableURL,
                                                                               const std::string& projectRoot,
                                                                               const std::string& ideAppPath,
                                                                               double timeoutSeconds,
                                                                               std::stop_token cancellation) {
  const auto result = TRY(runWorkspaceCommand(
      executableURL, WorkspaceCommandRun::retained(inspectLightweightIDEArguments(projectRoot, ideAppPath), timeoutSeconds),
      cancellation));
  return decodeLightweightIDEReport(result.stdout);
}

EngineResult<LightweightIDEReport> ProcessScannerClient::setLightweightIDE(const std::string& executableURL,
                                                                           const std::string& projectRoot,
                                                                           const std::string& ideAppPath, bool enabled,
                                                                           bool dryRun, double timeoutSeconds,
                                                                           std::stop_token cancellation) {
  const auto result =
      TRY(runWorkspaceCommand(executableURL,
                              WorkspaceCommandRun::retained(setLightweightIDEArguments(projectRoot, ideAppPath, enabled, dryRun), timeoutSeconds),
                              cancellation));
  return decodeLightweightIDEReport(result.stdout);
}

// Minimal UI Theme: the report is kept whole (up to the ceiling).

std::vector<std::string> ProcessScannerClient::inspectMinimalUIThemeArguments(const std::string& projectRoot) {
  std::vector<std::string> argv{"inspect-minimal-ui-theme", "--pretty"};
  appendTrimmed(argv, "--project-root", projectRoot);
  return argv;
}

std::vector<std::string> ProcessScannerClient::setMinimalUIThemeArguments(const std::string& projectRoot,
                                                                          bool enabled, bool dryRun) {
  std::vector<std::string> argv{"set-minimal-ui-theme", "--pretty"};
  appendTrimmed(argv, "--project-root", projectRoot);
  argv.insert(argv.end(), {"--enabled", onOff(enabled)});
  if (dryRun) argv.emplace_back("--dry-run");
  return argv;
}

EngineResult<MinimalUIThemeReport> ProcessScannerClient::inspectMinimalUITheme(const std::string& executableURL,
                                                                               const std::string& projectRoot,
                                                                               double timeoutSeconds,
                                                                               std::stop_token cancellation) {
  const auto result = TRY(runWorkspaceCommand(executableURL,
                                              WorkspaceCommandRun::whole(inspectMinimalUIThemeArguments(projectRoot), timeoutSeconds),
                                              cancellation));
  return decoded(decodeDocument(result.stdout, MinimalUIThemeReport::decode));
}

EngineResult<MinimalUIThemeReport> ProcessScannerClient::setMinimalUITheme(const std::string& executableURL,
                                                                           const std::string& projectRoot,
                                                                           bool enabled, bool dryRun,
                                                                           double timeoutSeconds,
                                                                           std::stop_token cancellation) {
  const auto result = TRY(runWorkspaceCommand(executableURL,
                                              WorkspaceCommandRun::whole(setMinimalUIThemeArguments(projectRoot, enabled, dryRun), timeoutSeconds),
                                              cancellation));
  return decoded(decodeDocument(result.stdout, MinimalUIThemeReport::decode));
}

// Agent guidance.

std::vector<std::string> ProcessScannerClient::inspectApplicationAgentsGuidanceArguments(
    const std::string& projectRoot, const std::string& applicationName, const std::string& ideAppPath,
    std::optional<bool> buildAcceleratorDefaultEnabled) {
  auto argv = guidanceArguments("inspect-application-agents-guidance", projectRoot, applicationName, ideAppPath);
  appendDefault(argv, buildAcceleratorDefaultEnabled);
  return argv;
}

std::vector<std::string> ProcessScannerClient::setApplicationAgentsGuidanceArguments(
    const std::string& projectRoot, const std::string& applicationName, const std::string& ideAppPath,
    const std::string& itemID, bool enabled, bool dryRun, std::optional<bool> buildAcceleratorDefaultEnabled) {
  auto argv = guidanceArguments("set-application-agents-guidance", projectRoot, applicationName, ideAppPath);
  appendTrimmed(argv, "--item", itemID);
  argv.insert(argv.end(), {"--enabled", onOff(enabled)});
  appendDefault(argv, buildAcceleratorDefaultEnabled);
  if (dryRun) argv.emplace_back("--dry-run");
  return argv;
}

std::vector<std::string> ProcessScannerClient::syncApplicationAgentsGuidanceArguments(
    const std::string& projectRoot, const std::string& applicationName, const std::string& ideAppPath, bool dryRun,
    std::optional<bool> buildAcceleratorDefaultEnabled) {
  auto argv = guidanceArguments("sync-application-agents-guidance", projectRoot, applicationName, ideAppPath);
  appendDefault(argv, buildAcceleratorDefaultEnabled);
  if (dryRun) argv.emplace_back("--dry-run");
  return argv;
}

EngineResult<ApplicationAgentsGuidanceCatalogReport> ProcessScannerClient::inspectApplicationAgentsGuidance(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::string& ideAppPath, std::optional<bool> buildAcceleratorDefaultEnabled, double timeoutSeconds,
    std::stop_token cancellation) {
  if (auto refused = validateBuildAcceleratorSelection(applicationName, ideAppPath))
    return std::unexpected(std::move(*refused));
  const auto result = TRY(runWorkspaceCommand(
      executableURL,
      WorkspaceCommandRun::retained(inspectApplicationAgentsGuidanceArguments(projectRoot, applicationName, ideAppPath,
                                                              buildAcceleratorDefaultEnabled), timeoutSeconds),
      cancellation));
  return decodeApplicationAgentsGuidanceCatalogReport(result.stdout);
}

EngineResult<ApplicationAgentsGuidanceCatalogReport> ProcessScannerClient::setApplicationAgentsGuidance(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::string& ideAppPath, const std::string& itemID, bool enabled, bool dryRun,
    std::optional<bool> buildAcceleratorDefaultEnabled, double timeoutSeconds, std::stop_token cancellation) {
  if (auto refused = validateBuildAcceleratorSelection(applicationName, ideAppPath))
    return std::unexpected(std::move(*refused));
  const auto result = TRY(runWorkspaceCommand(
      executableURL,
      WorkspaceCommandRun::retained(setApplicationAgentsGuidanceArguments(projectRoot, applicationName, ideAppPath, itemID, enabled,
                                                          dryRun, buildAcceleratorDefaultEnabled), timeoutSeconds),
      cancellation));
  return decodeApplicationAgentsGuidanceCatalogReport(result.stdout);
}

EngineResult<EngineCommandResult> ProcessScannerClient::syncApplicationAgentsGuidance(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::string& ideAppPath, bool dryRun, std::optional<bool> buildAcceleratorDefaultEnabled,
    double timeoutSeconds, std::stop_token cancellation) {
  if (auto refused = validateBuildAcceleratorSelection(applicationName, ideAppPath))
    return std::unexpected(std::move(*refused));
  return runWorkspaceCommand(executableURL,
                             WorkspaceCommandRun::retained(syncApplicationAgentsGuidanceArguments(projectRoot, applicationName,
                                                                                  ideAppPath, dryRun,
                                                                                  buildAcceleratorDefaultEnabled), timeoutSeconds),
                             cancellation);
}

// Project web resources.

std::vector<std::string> ProcessScannerClient::runProjectWebResourcesArguments(const std::string& projectRoot,
                                                                               const std::string& cancelFile,
                                                                               bool dryRun) {
  std::vector<std::string> argv{"run-project-web-resources", "--project-root", projectRoot};
  if (dryRun)
    argv.emplace_back("--dry-run");
  else
    argv.insert(argv.end(), {"--cancel-file", cancelFile, "--native-parent-pid", std::to_string(::getpid())});
  return argv;
}

std::expected<ProjectWebResourcesReport, ProjectWebResourcesError> ProcessScannerClient::runProjectWebResources(
    const std::string& executableURL, const std::string& projectRoot, const std::string& cancelFile, bool dryRun,
    double timeoutSeconds, std::stop_token cancellation) {
  const auto absolute = [](std::string_view path) { return !path.empty() && (path.front() == '/' || path.front() == '~'); };
  if (!absolute(projectRoot) || (!dryRun && !absolute(cancelFile)))
    return std::unexpected(
        ProjectWebResourcesClientError{"Web Resources requires a project and private cancellation marker."});
  const auto expectedRoot = canonicalProjectRoot(projectRoot);
  auto run = WorkspaceCommandRun::retained(runProjectWebResourcesArguments(projectRoot, cancelFile, dryRun),
                                           timeoutSeconds);
  run.stdoutCaptureLimit = ProjectWebResourcesReport::retainedStdoutBytes;
  if (!dryRun) run.cancelFile = cancelFile;
  run.completionPolicy = EngineCommandCooperativeCompletionPolicy::terminalResultWins;
  auto started = std::make_shared<std::atomic<bool>>(false);
  run.processDidStart = [started] { started->store(true); };
  auto result = runWorkspaceCommand(executableURL, std::move(run), cancellation);
  if (!result) {
    if (started->load()) return std::unexpected(result.error());
    return std::unexpected(ProjectWebResourcesClientError{describe(result.error())});
  }
  auto report = decodeProjectWebResourcesReport(result->stdout, projectRoot, dryRun, expectedRoot);
  if (!report) return std::unexpected(report.error());
  return std::move(*report);
}

// Logo normalization: a fixed time-out, the report kept whole (up to the ceiling).

EngineResult<LogoNormalizationResult> ProcessScannerClient::normalizeLogo(const std::string& executableURL,
                                                                          const std::string& projectRoot,
                                                                          const std::string& logoPath,
                                                                          const std::string& outputDirectory,
                                                                          std::stop_token cancellation) {
  const auto result = TRY(runWorkspaceCommand(
      executableURL,
      WorkspaceCommandRun::whole({"normalize-logo", "--project-root", projectRoot, "--logo-path", logoPath,
                                  "--output-dir", outputDirectory},
                                 logoNormalizationTimeoutSeconds),
      cancellation));
  return decoded(decodeDocument(result.stdout, LogoNormalizationResult::decode));
}

// Project import.

std::vector<std::string> ProcessScannerClient::importProjectArguments(const std::string& sourcePath,
                                                                      const std::string& cancelFile) {
  std::vector<std::string> argv{"import-project"};
  if (!sourcePath.empty()) argv.insert(argv.end(), {"--source-path", sourcePath});
  appendTrimmed(argv, "--cancel-file", cancelFile);
  argv.emplace_back("--pretty");
  return argv;
}

EngineResult<ProjectImportReport> ProcessScannerClient::importProject(const std::string& executableURL,
                                                                      const std::string& sourcePath,
                                                                      const std::string& cancelFile,
                                                                      double timeoutSeconds,
                                                                      std::stop_token cancellation) {
  auto run = WorkspaceCommandRun::retained(importProjectArguments(sourcePath, cancelFile), timeoutSeconds);
  const std::string marker(text::trim(cancelFile));
  if (!marker.empty()) run.cancelFile = marker;
  const auto result = TRY(runWorkspaceCommand(executableURL, std::move(run), cancellation));
  return decoded(decodeProjectImportReport(result.stdout));
}

// Project clone.

std::vector<std::string> ProcessScannerClient::cloneProjectArguments(const std::string& projectRoot, bool dryRun,
                                                                     bool progressJSON, const std::string& cancelFile) {
  std::vector<std::string> argv{"clone-project", "--pretty"};
  appendTrimmed(argv, "--project-root", projectRoot);
  if (progressJSON) argv.emplace_back("--progress-json");
  appendTrimmed(argv, "--cancel-file", cancelFile);
  if (dryRun) argv.emplace_back("--dry-run");
  return argv;
}

EngineResult<EngineCommandResult> ProcessScannerClient::cloneProject(
    const std::string& executableURL, const std::string& projectRoot, bool dryRun, double timeoutSeconds,
    bool progressJSON, const std::string& cancelFile, ProjectCloneProgressHandler progressHandler,
    ProgressFailureHandler progressFailed, std::stop_token cancellation) {
  auto run = WorkspaceCommandRun::whole(cloneProjectArguments(projectRoot, dryRun, progressJSON, cancelFile),
                                        timeoutSeconds);
  const std::string marker(text::trim(cancelFile));
  if (!dryRun && !marker.empty()) run.cancelFile = marker;
  if (progressHandler) {
    auto decoder = std::make_shared<ProjectCloneProgressStreamDecoder>();
    run.stderrStreamOutput = [decoder, handler = std::move(progressHandler),
                              failed = std::move(progressFailed)](std::string_view chunk) {
      const bool wasFailed = decoder->failure().has_value();
      for (const auto& event : decoder->consume(chunk)) handler(event);
      if (!wasFailed && decoder->failure() && failed) failed(*decoder->failure());
    };
  }
  return runWorkspaceCommand(executableURL, std::move(run), cancellation);
}

// Project deletion.

std::vector<std::string> ProcessScannerClient::deleteProjectArguments(const std::string& projectRoot,
                                                                      const std::string& applicationName,
                                                                      const std::string& configPath, bool dryRun,
                                                                      const std::string& cancelFile) {
  std::vector<std::string> argv;
  appendTrimmed(argv, "--config", configPath);
  argv.insert(argv.end(), {"dispatch", "delete-project"});
  appendTrimmed(argv, "--project-root", projectRoot);
  appendTrimmed(argv, "--application-name", applicationName);
  if (!dryRun) appendTrimmed(argv, "--confirm-project-delete", projectRoot);
  argv.emplace_back("--progress-json");
  appendTrimmed(argv, "--cancel-file", cancelFile);
  argv.emplace_back("--result-json");
  if (dryRun) argv.emplace_back("--dry-run");
  return argv;
}

EngineResult<ProjectDeleteResult> ProcessScannerClient::deleteProject(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::string& configPath, bool dryRun, const std::string& cancelFile, double timeoutSeconds,
    ProjectDeleteProgressHandler progressHandler, std::stop_token cancellation) {
  const std::string marker(text::trim(cancelFile));
  if (marker.empty())
    return std::unexpected(
        ProcessScannerClientInputError{"Project deletion requires a cooperative cancellation marker."});
  auto run = WorkspaceCommandRun::retained(
      deleteProjectArguments(projectRoot, applicationName, configPath, dryRun, marker), timeoutSeconds);
  run.cancelFile = marker;
  run.completionPolicy = EngineCommandCooperativeCompletionPolicy::terminalResultWins;
  if (progressHandler) {
    // The reader thread feeds the decoder and waits for the handler, one event at a time.
    auto decoder = std::make_shared<ProjectDeleteProgressStreamDecoder>();
    run.stderrStreamOutput = [decoder, handler = std::move(progressHandler)](std::string_view chunk) {
      for (const auto& event : decoder->consume(chunk)) handler(event);
    };
  }
  const auto result = TRY(runWorkspaceCommand(executableURL, std::move(run), cancellation));
  auto report = TRY(decoded(decodeProjectDeleteResult(result.stdout)));
  if (report.schemaVersion != ProjectDeleteResult::currentSchemaVersion)
    return std::unexpected(ProcessScannerClientInputError{"Engine returned an unsupported project deletion result."});
  return report;
}

}  // namespace velmora::mac
