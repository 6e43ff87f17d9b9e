// The engine client's APD operation and the portal address it hands the engine.

#include "engine_client/apd_portal.hpp"
#include "engine_client/process_scanner_client.hpp"

namespace velmora::mac {

// Joins the pieces without adding or removing slashes, so the host setting must carry neither
// scheme nor trailing slash; the path brings its leading one. Starting from a std::string makes
// the additions string joins.
std::string APDAccessPreference::portalURL() {
  return std::string("https://") + VELMORA_APD_PORTAL_HOST + portalURLPath;
}

// Each flag is appended after the target arguments only when requested.
std::vector<std::string> ProcessScannerClient::syncAPDArguments(const std::string& projectRoot,
                                                                const std::string& applicationName, bool force,
                                                                bool executeBrowser) {
  auto argv = projectTargetArguments("sync-apd", projectRoot, applicationName);
  if (force) argv.emplace_back("--force");
  if (executeBrowser) argv.emplace_back("--execute-browser");
  return argv;
}

// With access off the map is empty, so this function contributes no portal variable at all, not an
// empty one.
std::map<std::string, std::string> ProcessScannerClient::syncAPDEnvironment(bool apdAccessEnabled) {
  if (!apdAccessEnabled) return {};
  return {{"VELMORA_APD_PORTAL_URL", APDAccessPreference::portalURL()}};
}

EngineResult<EngineCommandResult> ProcessScannerClient::syncAPD(const std::string& executableURL,
                                                                const std::string& projectRoot,
                                                                const std::string& applicationName,
                                                                bool apdAccessEnabled, bool force,
                                                                double timeoutSeconds, std::stop_token cancellation) {
  // The fixed true means each run started here carries --execute-browser. Turning APD access off
  // changes only the environment; the command still runs with the same arguments.
  return runEngine(executableURL, syncAPDArguments(projectRoot, applicationName, force, true), timeoutSeconds,
                   std::nullopt, cancellation, syncAPDEnvironment(apdAccessEnabled));
}

}  // namespace velmora::mac
