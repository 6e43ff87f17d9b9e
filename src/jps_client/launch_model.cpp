/*
 * Answers the launch model's questions in two layers. The base class bodies decline: they return
 * an error, an unavailable outcome or nothing, and the offer of a frozen launch falls back to a
 * fresh resolution. The engine's implementation forwards each question to the free functions of
 * the launch modules and turns their results into the smaller types of the interface. A launch it
 * resolves is wrapped by `kept`, travels inside LaunchStatusInputs, and is unwrapped by `record`
 * when a later call needs it, so a launch has to be discovered before its scopes, policy or status
 * can be asked for.
 */
#include "jps_client/launch_model.hpp"

#include <utility>

#include "jps_client/broker_selection_checks.hpp"
#include "jps_client/frozen_capability.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_launch/dry_run.hpp"
#include "jps_launch/launch_discovery.hpp"
#include "jps_launch/selected_application.hpp"
#include "jps_launch/selected_ide.hpp"
#include "jps_client/selection_status.hpp"

namespace velmora::headless_jps {

// Drops the offered launch and goes to the virtual discovery, so a derived model that implements
// only that one still gives a correct answer here.
Result<LaunchStatusInputs> LaunchModel::discover_build_main_launch_with_frozen_capability(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& ide,
    const std::optional<std::string>& application, const std::optional<LaunchStatusInputs>&) {
  return discover_build_main_launch(project_root, ide, application);
}

// Nothing is an ordinary answer: the caller then has no frozen capability to offer and resolves
// without one.
std::optional<LaunchStatusInputs> LaunchModel::frozen_launch_of_running_broker(const std::filesystem::path&,
                                                                              std::string_view) {
  return std::nullopt;
}

Status LaunchModel::validate_inspection_application(const std::filesystem::path&, std::string_view) {
  return VelmoraError::message(std::string(kLaunchModelUnanswered));
}

Status LaunchModel::validate_selected_application(const LaunchStatusInputs&, std::string_view) {
  return VelmoraError::message(std::string(kLaunchModelUnanswered));
}

Status LaunchModel::validate_selected_application_and_ownership(const LaunchStatusInputs&, std::string_view,
                                                                std::optional<std::uint32_t>) {
  return VelmoraError::message(std::string(kLaunchModelUnanswered));
}

Result<SelectedScopeIdentity> LaunchModel::resolve_build_scope(const LaunchStatusInputs&, std::string_view) {
  return VelmoraError::message(std::string(kLaunchModelUnanswered));
}

Result<SelectedScopeIdentity> LaunchModel::resolve_release_scope(const std::optional<DurableBrokerFence>&,
                                                                 std::optional<HeadlessJpsPhase>,
                                                                 const LaunchStatusInputs&, std::string_view,
                                                                 const SelectedScopeIdentity&) {
  return VelmoraError::message(std::string(kLaunchModelUnanswered));
}

// The return type has no room for an error, so a model that does not answer looks the same as a
// launch whose policy could not be resolved.
std::optional<SelectedMakePolicy> LaunchModel::make_policy(const LaunchStatusInputs&) { return std::nullopt; }

Result<SelectedScopeIdentity> LaunchModel::resolve_request_scope(const LaunchStatusInputs&, std::string_view,
                                                                 HeadlessJpsBuildScope, bool) {
  return VelmoraError::message(std::string(kLaunchModelUnanswered));
}

// The refusal travels as an unavailable outcome because this call returns no Result; callers must
// look at the outcome's kind.
HeadlessJpsBuildOutcome LaunchModel::dry_run(const HeadlessJpsBuildRequest&) {
  return HeadlessJpsBuildOutcome::unavailable(std::string(kLaunchModelUnanswered));
}

Result<std::filesystem::path> LaunchModel::resolve_ide_contents(const std::filesystem::path&) {
  return VelmoraError::message(std::string(kLaunchModelUnanswered));
}

Result<HeadlessJpsStatus> LaunchModel::inspect_selection_for_launch(const LaunchStatusInputs&, std::string_view) {
  return VelmoraError::message(std::string(kLaunchModelUnanswered));
}

namespace {

namespace fs = std::filesystem;

// Keeps "no IDE chosen" as nullopt instead of an empty string, so discovery can still tell a
// missing choice from a given path.
std::optional<std::string> ide_text(const std::optional<fs::path>& ide) {
  if (!ide) return std::nullopt;
  return ide->string();
}

// Narrows a resolved scope to its request kind and parameter fingerprint; whatever else the scope
// holds is dropped and cannot be recovered from the result.
SelectedScopeIdentity scope_identity(const ResolvedBuildScope& scope) {
  return {scope.request_kind, scope.scope_parameter_fingerprint};
}

// Holds only the services given at construction and caches no launch. Each resolved launch lives
// in the LaunchStatusInputs handed back, so calls for different projects do not affect each other
// through this object.
class EngineLaunchModel final : public LaunchModel {
 public:
  explicit EngineLaunchModel(LaunchModelServices services) : services_(std::move(services)) {}

  Result<LaunchStatusInputs> discover_build_main_launch(const fs::path& project_root,
                                                        const std::optional<fs::path>& ide,
                                                        const std::optional<std::string>& application) override {
    // The namespace qualification matters here and in the overrides below: inside the class the
    // bare name finds the member of the same name, not the free function.
    return kept(headless_jps::discover_build_main_launch(project_root, ide_text(ide), application));
  }

  Result<LaunchStatusInputs> discover_build_main_launch_with_frozen_capability(
      const fs::path& project_root, const std::optional<fs::path>& ide, const std::optional<std::string>& application,
      const std::optional<LaunchStatusInputs>& frozen) override {
    // An offer without a validated record has no capability to reuse, so it is treated like no
    // offer and resolved afresh.
    if (!frozen || !frozen->validated) return discover_build_main_launch(project_root, ide, application);
    return kept(headless_jps::discover_build_main_launch_with_frozen_capability(project_root, ide_text(ide),
                                                                                application, *frozen->validated));
  }

  // Goes from canonical root to broker paths, to the fence, to the kept capability. Each step
  // needs the one before, and any failure gives nothing instead of an error, because a missing
  // frozen launch only means that the caller resolves without it.
  std::optional<LaunchStatusInputs> frozen_launch_of_running_broker(const fs::path& project_root,
                                                                   std::string_view application) override {
    const auto root = canonical_directory(project_root, "headless JPS status project root");
    if (!root) return std::nullopt;
    const auto paths = broker_paths_without_state_directory_creation(*root, services_.account_home);
    if (!paths) return std::nullopt;
    const auto fence = read_durable_broker_fence(paths->fence_path, *root);
    // The outer test catches a fence that could not be read, the inner one a fence that does not
    // exist; neither names a broker whose capability could be offered.
    if (!fence || !*fence) return std::nullopt;
    auto frozen = frozen_capability::for_fence(*paths, (*fence)->fence, application);
    if (!frozen) return std::nullopt;
    return launch_status_inputs(std::make_shared<const ValidatedBuildMainLaunch>(std::move(*frozen)));
  }

  // The project root is ignored: for this model the Application name alone decides.
  Status validate_inspection_application(const fs::path&, std::string_view application) override {
    return headless_jps::validate_inspection_application(application);
  }

  Status validate_selected_application(const LaunchStatusInputs& launch, std::string_view application) override {
    return headless_jps::validate_selected_application(TRY(record(launch)), application);
  }

  Status validate_selected_application_and_ownership(const LaunchStatusInputs& launch, std::string_view application,
                                                     std::optional<std::uint32_t> own_builder) override {
    // Without a launch record, TRY returns the error of `record` at once, and the ownership proof
    // is not even built.
    return headless_jps::validate_selected_application_and_ownership(TRY(record(launch)), application, own_builder,
                                                                     ownership_proof());
  }

  Result<SelectedScopeIdentity> resolve_build_scope(const LaunchStatusInputs& launch,
                                                    std::string_view application) override {
    // The reference points into the record that `launch` holds, so it must not outlive `launch`.
    const ValidatedBuildMainLaunch& validated = TRY(record(launch));
    if (!validated.make_policy) return VelmoraError::message("selected Application Make policy was not resolved");
    // Takes the same path as an explicit request, with the policy's own scope and flag, so a Make
    // resolved here and a request naming the same two values are resolved alike.
    return resolve_request_scope(launch, application, validated.make_policy->scope,
                                 validated.make_policy->no_error_check);
  }

  std::optional<SelectedMakePolicy> make_policy(const LaunchStatusInputs& launch) override {
    // A launch without a record gives nothing here, while the scope calls refuse it with an error.
    if (!launch.validated) return std::nullopt;
    return launch.validated->make_policy;
  }

  Result<SelectedScopeIdentity> resolve_request_scope(const LaunchStatusInputs& launch, std::string_view application,
                                                      HeadlessJpsBuildScope scope, bool no_error_check) override {
    return scope_identity(TRY(headless_jps::resolve_build_scope(TRY(record(launch)), application, scope, no_error_check,
                                                                services_.server_activity)));
  }

  HeadlessJpsBuildOutcome dry_run(const HeadlessJpsBuildRequest& request) override {
    // The request arrives const; working on a copy guarantees that the caller's request stays as
    // it was, whatever planning does to this one.
    HeadlessJpsBuildRequest resolved = request;
    auto text = launch_plan::dry_run(resolved, services_.server_activity);
    if (!text) return HeadlessJpsBuildOutcome::unavailable(text.error().text());
    HeadlessJpsBuildOutcome outcome;
    // Completed means that the plan text was produced, which goes out as standard output; a
    // planning failure has already left above as unavailable, with its reason.
    outcome.kind = HeadlessJpsBuildOutcome::Kind::Completed;
    outcome.stdout_text = std::move(*text);
    return outcome;
  }

  Result<SelectedScopeIdentity> resolve_release_scope(const std::optional<DurableBrokerFence>& fence,
                                                      std::optional<HeadlessJpsPhase> live_phase,
                                                      const LaunchStatusInputs& launch, std::string_view application,
                                                      const SelectedScopeIdentity& selected) override {
    // Only the kind and fingerprint of the proposed scope travel: it comes back unchanged or is
    // replaced whole by the stopping rebuild's.
    ResolvedBuildScope proposed;
    proposed.request_kind = selected.kind;
    proposed.scope_parameter_fingerprint = selected.parameter_fingerprint;
    return scope_identity(
        TRY(headless_jps::resolve_release_scope(fence, live_phase, launch, application, std::move(proposed))));
  }

  Result<fs::path> resolve_ide_contents(const fs::path& ide_app_path) override {
    return canonical_explicit_ide_contents(ide_app_path.string());
  }

  Result<HeadlessJpsStatus> inspect_selection_for_launch(const LaunchStatusInputs& launch,
                                                         std::string_view application) override {
    // Only a guard: the unwrapped reference is discarded, because the call below takes the shared
    // record itself. Without it a null record would be passed on.
    TRY(record(launch));
    // The model hands itself over, so launch questions asked during the inspection are answered by
    // this same object and its services.
    const SelectionStatusServices services{{*this, engine_broker_selection_checks(), ownership_proof()},
                                           services_.account_home};
    return headless_jps::inspect_selection_for_launch(launch.validated, application, services);
  }
  // May be an empty function when no check was given. Unlike the ownership proof it gets no
  // failing substitute, so a caller has to test it before calling it.
  ServerActivityCheck server_activity_check() const override { return services_.server_activity; }

 private:
  // Moves a resolved launch into a shared, const record, so that copies of the returned inputs can
  // refer to one launch that none of them can alter. A failed resolution passes its error on
  // unchanged.
  static Result<LaunchStatusInputs> kept(Result<ValidatedBuildMainLaunch> launch) {
    if (!launch) return std::unexpected(std::move(launch.error()));
    return launch_status_inputs(std::make_shared<const ValidatedBuildMainLaunch>(std::move(*launch)));
  }

  // The counterpart of `kept`, and the single place where a missing record becomes an error. It
  // returns a reference_wrapper because a Result cannot hold a plain reference, and the launch is
  // not copied.
  static Result<std::reference_wrapper<const ValidatedBuildMainLaunch>> record(const LaunchStatusInputs& launch) {
    if (!launch.validated) {
      return VelmoraError::message("standalone JPS launch was not resolved by the engine's launch model");
    }
    return std::cref(*launch.validated);
  }

  // Calling an empty std::function would throw std::bad_function_call, so a missing proof is
  // replaced by one that returns an error. Ownership thus counts as unproven, not as granted, when
  // no service was supplied.
  HeadlessJpsOwnershipProof ownership_proof() const {
    if (services_.prove_ownership) return services_.prove_ownership;
    return [](const fs::path&, std::optional<std::uint32_t>) -> Status {
      return VelmoraError::message("cannot prove standalone JPS ownership: no ownership proof was given");
    };
  }

  // Set once by the constructor; no method here reassigns it.
  LaunchModelServices services_;
};

}  // namespace

// The concrete class is local to this source, so callers own and use it only through the
// LaunchModel interface.
std::unique_ptr<LaunchModel> make_engine_launch_model(LaunchModelServices services) {
  return std::make_unique<EngineLaunchModel>(std::move(services));
}

LaunchModel& engine_launch_model() {
  // Built on the first call, which the language makes thread-safe, and then shared by all callers
  // for the rest of the process. With empty services, its ownership checks return an error.
  static EngineLaunchModel model{LaunchModelServices{}};
  return model;
}

}  // namespace velmora::headless_jps
