#pragma once
// Where the APD refresh finds the live configured server: held as an interface, so the sync flow
// and the identity re-checks of token insertion can run over a resolver of a test's own.

#include <filesystem>
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "process_scan/readiness_stamp.hpp"

namespace velmora::apd {

class ApdLiveServerResolver {
 public:
  virtual ~ApdLiveServerResolver() = default;
  // The one live UI-port-owning instance of the project's configured server for the Application,
  // none when none runs, or the scan's error (several instances among them). Blocking.
  virtual Result<std::optional<process_scan::ConfiguredServerReadinessBinding>> resolve(
      const std::filesystem::path& project_root, std::string_view application_name) const = 0;
};

// The process scan's readiness binding, with no log path.
class ProcessScanApdLiveServerResolver final : public ApdLiveServerResolver {
 public:
  Result<std::optional<process_scan::ConfiguredServerReadinessBinding>> resolve(
      const std::filesystem::path& project_root, std::string_view application_name) const override;
};

}  // namespace velmora::apd
