// Java feature versions of homes, the portable fallback rule and the interim provisioning.

#include "ide_runtime/open_ide_runtime.hpp"

#include "ide_runtime/project_jdk.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "paths/display.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace {

// Refuses on both routes: the permission query answers false, and a direct install call returns an
// error naming the requirement, so a caller that skips the query still gets a failure and no path.
class InterimPortableRuntimeProvisioning final : public PortableRuntimeProvisioning {
 public:
  bool auto_portable_runtime_provisioning_allowed() const override { return false; }
  Result<std::filesystem::path> ensure_portable_jdk_with_mode(
      const JavaRuntimeRequirement& requirement) const override {
    return VelmoraError::message("portable " + requirement.display_name() + " runtimes cannot be installed yet");
  }
};

}  // namespace

std::optional<std::uint32_t> java_home_feature_version(const std::filesystem::path& java_home) {
  // A readable version from which no feature number can be inferred does not end the search; the
  // path text is still tried.
  if (const auto version = read_java_version(java_home)) {
    if (const auto feature = infer_java_feature_version(*version)) return feature;
  }
  return infer_java_feature_version_from_runtime_reference(paths::display(java_home));
}

bool runtime_resolution_error_allows_portable_fallback(const std::filesystem::path& project_root,
                                                       const project::IdeaRunConfiguration* application,
                                                       const StudioProfileDefaults& profile_defaults,
                                                       const VelmoraError& error) {
  if (error.is<VelmoraError::RuntimeSelectionInputRejected>()) return false;
  // An enabled Alternative JRE decides alone: each branch in this block returns, so neither the
  // project SDK name nor the profile's requirement can override what the Application asks for.
  if (application != nullptr && application->alternative_jre_path_enabled) {
    if (!application->alternative_jre_path) return false;
    const auto value = text::trim(*application->alternative_jre_path);
    if (value.empty() || is_intellij_runtime_path_reference(value)) return false;
    return infer_java_feature_version_from_runtime_reference(value).has_value();
  }
  // An SDK name that implies no version is passed over, leaving the profile's requirement to
  // decide.
  if (const auto name = read_project_jdk_name(project_root)) {
    if (infer_java_feature_version_from_runtime_reference(*name)) return true;
  }
  return profile_defaults.java_runtime_requirement.has_value();
}

const PortableRuntimeProvisioning& interim_portable_runtime_provisioning() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const InterimPortableRuntimeProvisioning provisioning;
  return provisioning;
}

}  // namespace velmora::ide_runtime
