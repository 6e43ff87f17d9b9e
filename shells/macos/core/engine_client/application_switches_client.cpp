// The engine client's switches of one Application: Fast Server Mode, its two properties, and the
// product model verification skip, with the project target arguments they share.

#include "engine_client/process_scanner_client.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::vector<std::string> ProcessScannerClient::projectTargetArguments(std::string_view subcommand,
                                                                      const std::string& projectRoot,
                                                                      const std::string& applicationName) {
  std::vector<std::string> argv{std::string(subcommand), "--pretty"};
  for (const auto& [option, value] : {std::pair<std::string_view, std::string_view>{"--project-root", projectRoot},
                                      {"--application-name", applicationName}}) {
    const std::string_view trimmed = text::trim(value);
    if (trimmed.empty()) continue;
    argv.emplace_back(option);
    argv.emplace_back(trimmed);
  }
  return argv;
}

std::vector<std::string> ProcessScannerClient::applicationSwitchArguments(std::string_view subcommand,
                                                                          const std::string& projectRoot,
                                                                          const std::string& applicationName,
                                                                          bool enabled, bool dryRun) {
  auto argv = projectTargetArguments(subcommand, projectRoot, applicationName);
  argv.insert(argv.end(), {"--enabled", enabled ? "on" : "off"});
  if (dryRun) argv.emplace_back("--dry-run");
  return argv;
}

std::vector<std::string> ProcessScannerClient::setFastServerModeArguments(const std::string& projectRoot,
                                                                          const std::string& applicationName,
                                                                          bool enabled, bool dryRun) {
  return applicationSwitchArguments("set-fast-server-mode", projectRoot, applicationName, enabled, dryRun);
}

std::vector<std::string> ProcessScannerClient::setFastServerModeApplicationPropertiesArguments(
    const std::string& projectRoot, const std::string& applicationName, bool enabled, bool dryRun) {
  return applicationSwitchArguments("set-fast-server-mode-properties", projectRoot, applicationName, enabled, dryRun);
}

std::vector<std::string> ProcessScannerClient::setProductModelVerificationSkipArguments(
    const std::string& projectRoot, const std::string& applicationName, bool enabled, bool dryRun) {
  return applicationSwitchArguments("set-productmodel-verification-skip", projectRoot, applicationName, enabled,
                                    dryRun);
}

EngineResult<EngineCommandResult> ProcessScannerClient::setFastServerMode(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName, bool enabled,
    bool dryRun, double timeoutSeconds, std::stop_token cancellation) {
  return runEngine(executableURL, setFastServerModeArguments(projectRoot, applicationName, enabled, dryRun),
                   timeoutSeconds, std::nullopt, cancellation);
}

EngineResult<EngineCommandResult> ProcessScannerClient::setFastServerModeApplicationProperties(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName, bool enabled,
    bool dryRun, double timeoutSeconds, std::stop_token cancellation) {
  return runEngine(executableURL,
                   setFastServerModeApplicationPropertiesArguments(projectRoot, applicationName, enabled, dryRun),
                   timeoutSeconds, std::nullopt, cancellation);
}

EngineResult<EngineCommandResult> ProcessScannerClient::setProductModelVerificationSkip(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName, bool enabled,
    bool dryRun, double timeoutSeconds, std::stop_token cancellation) {
  return runEngine(executableURL,
                   setProductModelVerificationSkipArguments(projectRoot, applicationName, enabled, dryRun),
                   timeoutSeconds, std::nullopt, cancellation);
}

}  // namespace velmora::mac
