// The process-scan resolver of the live configured server.

#include "apd/live_server.hpp"

#include "process_scan/scan_lookups.hpp"

namespace velmora::apd {

Result<std::optional<process_scan::ConfiguredServerReadinessBinding>> ProcessScanApdLiveServerResolver::resolve(
    const std::filesystem::path& project_root, std::string_view application_name) const {
  return process_scan::configured_server_readiness_binding(project_root, application_name, std::nullopt);
}

}  // namespace velmora::apd
