/*
 * Supplies the LaunchModel bodies that stand in while no working model exists, plus the single
 * model object the engine uses. Apart from the frozen-capability discovery, which forwards to
 * discover_build_main_launch, and make_policy, which returns an empty value, they answer with the
 * kLaunchModelNotBuilt text. The engine's object overrides discovery with that same failure, so
 * both discovery paths end there as well.
 */
#include "headless_jps/launch_model.hpp"

namespace velmora::headless_jps {

// The last parameter is unnamed and ignored, so a supplied capability does not alter the result.
// The call goes to the derived class's discovery, and an override there takes effect here too.
Result<LaunchStatusInputs> LaunchModel::discover_build_main_launch_with_frozen_capability(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& ide,
    const std::optional<std::string>& application, const std::optional<LaunchStatusInputs>&) {
  return discover_build_main_launch(project_root, ide, application);
}

// Neither argument is examined, so this failure says nothing about whether the application is
// valid.
Status LaunchModel::validate_inspection_application(const std::filesystem::path&, std::string_view) {
  return VelmoraError::message(std::string(kLaunchModelNotBuilt));
}

Status LaunchModel::validate_selected_application(const LaunchStatusInputs&, std::string_view) {
  return VelmoraError::message(std::string(kLaunchModelNotBuilt));
}

Status LaunchModel::validate_selected_application_and_ownership(const LaunchStatusInputs&, std::string_view,
                                                                std::optional<std::uint32_t>) {
  return VelmoraError::message(std::string(kLaunchModelNotBuilt));
}

Result<SelectedScopeIdentity> LaunchModel::resolve_build_scope(const LaunchStatusInputs&, std::string_view) {
  return VelmoraError::message(std::string(kLaunchModelNotBuilt));
}

// The identity passed in is not used as a fallback: the call fails whatever fence, phase or scope
// it receives.
Result<SelectedScopeIdentity> LaunchModel::resolve_release_scope(const std::optional<DurableBrokerFence>&,
                                                                 std::optional<HeadlessJpsPhase>,
                                                                 const LaunchStatusInputs&, std::string_view,
                                                                 const SelectedScopeIdentity&) {
  return VelmoraError::message(std::string(kLaunchModelNotBuilt));
}

// The return type has no room for an error, so callers see only that there is no policy and get no
// reason.
std::optional<SelectedMakePolicy> LaunchModel::make_policy(const LaunchStatusInputs&) { return std::nullopt; }

Result<SelectedScopeIdentity> LaunchModel::resolve_request_scope(const LaunchStatusInputs&, std::string_view,
                                                                 HeadlessJpsBuildScope, bool) {
  return VelmoraError::message(std::string(kLaunchModelNotBuilt));
}

// The reason travels inside an unavailable outcome instead of an error Result, and the request is
// not read.
HeadlessJpsBuildOutcome LaunchModel::dry_run(const HeadlessJpsBuildRequest&) {
  return HeadlessJpsBuildOutcome::unavailable(std::string(kLaunchModelNotBuilt));
}

Result<std::filesystem::path> LaunchModel::resolve_ide_contents(const std::filesystem::path&) {
  return VelmoraError::message(std::string(kLaunchModelNotBuilt));
}

Result<HeadlessJpsStatus> LaunchModel::inspect_selection_for_launch(const LaunchStatusInputs&, std::string_view) {
  return VelmoraError::message(std::string(kLaunchModelNotBuilt));
}

namespace {

class UnbuiltLaunchModel final : public LaunchModel {
 public:
  Result<LaunchStatusInputs> discover_build_main_launch(const std::filesystem::path&,
                                                        const std::optional<std::filesystem::path>&,
                                                        const std::optional<std::string>&) override {
    return VelmoraError::message(std::string(kLaunchModelNotBuilt));
  }
};

}  // namespace

// The static object is built on the first call, with initialisation that is thread-safe in C++,
// and each later call returns the same one. Callers share it and must not delete it.
LaunchModel& engine_launch_model() {
  static UnbuiltLaunchModel model;
  return model;
}

}  // namespace velmora::headless_jps
