#pragma once
// The Java runtime rules of the Open IDE flow that sit beside the project's own selection: the
// feature version of a Java home, whether a failed selection may fall back to a runtime found or
// provisioned for the project's requirement, and the provisioning of a portable runtime (the
// automatic one is in portable_automatic.hpp; the interim one, never allowed, serves tests).

#include <cstdint>
#include <filesystem>
#include <optional>

#include "error/result.hpp"
#include "ide_runtime/java_selection.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/version_rules.hpp"

namespace velmora::project {
struct IdeaRunConfiguration;
}

namespace velmora::ide_runtime {

// The home's release JAVA_VERSION as a feature version, else the one its path text implies.
std::optional<std::uint32_t> java_home_feature_version(const std::filesystem::path& java_home);

// False for a rejected selection input; with an Application whose Alternative JRE is on, true
// only for a non-path value that implies a feature version; otherwise true when the project SDK
// name implies a feature version or the profile names a Java requirement.
bool runtime_resolution_error_allows_portable_fallback(const std::filesystem::path& project_root,
                                                       const project::IdeaRunConfiguration* application,
                                                       const StudioProfileDefaults& profile_defaults,
                                                       const VelmoraError& error);

// Automatic provisioning of a portable runtime for a requirement.
class PortableRuntimeProvisioning {
 public:
  virtual ~PortableRuntimeProvisioning() = default;
  virtual bool auto_portable_runtime_provisioning_allowed() const = 0;
  // The installed runtime's Java home.
  [[nodiscard]] virtual Result<std::filesystem::path> ensure_portable_jdk_with_mode(
      const JavaRuntimeRequirement& requirement) const = 0;
};

// A provisioning that is never allowed.
const PortableRuntimeProvisioning& interim_portable_runtime_provisioning();

}  // namespace velmora::ide_runtime
