/*
 * Turns a requested scope into a ResolvedBuildScope along one of two paths. A project request gets
 * one fixed target type and no module list; an Application request starts from one or two seed
 * modules, expands them and hands the closure to application_request_scope. Both paths add a fresh
 * session id to the parameters and call fingerprint_scope last, because the fingerprints cover the
 * fields as they stand at that moment. A field changed afterwards no longer agrees with them.
 * Releasing and comparing scopes both rely on the session id being held out of the scope
 * fingerprint.
 */
#include "jps_launch/build_scope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "jps_launch/generation_fingerprint.hpp"
#include "jps_launch/launch_status.hpp"
#include "jps_launch/metadata_properties.hpp"
#include "jps_launch/model_paths.hpp"
#include "jps_launch/module_scope.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "jps_launch/validated_launch.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace {

bool project_kind(std::string_view kind) { return kind == "project_make" || kind == "project_rebuild"; }

// Ends the scope: the parameter fingerprint with the session id held out, then the request one.
void fingerprint_scope(ResolvedBuildScope& scope) {
  // The texts and their order define the digest: adding, moving or rewording one changes the
  // fingerprint, so it no longer matches one computed before the change.
  FingerprintHasher hasher;
  fingerprint_text(hasher, "headless-jps-scope-v2");
  fingerprint_text(hasher, scope.request_kind);
  fingerprint_text(hasher, scope.include_tests ? "tests:on" : "tests:off");
  fingerprint_text(hasher, scope.no_error_check ? "compiler-errors:non-blocking" : "compiler-errors:blocking");
  // The dependency texts follow the request kind; recursive_dependencies itself is not hashed.
  const bool project = project_kind(scope.request_kind);
  fingerprint_text(hasher, project ? "dependencies:project-scope" : "dependencies:recursive");
  fingerprint_text(hasher, project ? "runtime-dependencies:project-scope" : "runtime-dependencies:on");
  // Both lists are hashed in vector order, so the same names in another order give another digest.
  for (const std::string& type : scope.target_types) fingerprint_text(hasher, type);
  for (const std::string& module : scope.modules) fingerprint_text(hasher, module);
  for (const auto& [key, value] : scope.parameters) {
    fingerprint_text(hasher, key);
    // The key is still hashed but its value is replaced by a fixed text, so runs with ids 5 and 9
    // get the same scope fingerprint.
    fingerprint_text(hasher, key == kExecutionSessionIdKey ? std::string_view("<fresh-positive-long>") : value);
  }
  scope.scope_parameter_fingerprint = digest::to_hex(hasher.finish());
  // Needs the scope fingerprint set just above, and takes the parameters with the real session id.
  scope.request_fingerprint = build_request_fingerprint(scope.scope_parameter_fingerprint, scope.parameters);
}

// Trims before measuring, so 256 bytes with spaces around them pass and 257 trimmed bytes fail.
// The trimmed copy is what callers go on with.
Result<std::string> application_identity(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty() || trimmed.size() > 256 || metadata_properties::contains_control(trimmed)) {
    return VelmoraError::message("selected Application identity is invalid");
  }
  return std::string(trimmed);
}

// Strict ascending order rules out duplicates and disorder in one pass: {"a", "b"} passes, {"a",
// "a"} and {"b", "a"} fail. An empty list is refused too.
bool valid_module_list(const std::vector<std::string>& modules) {
  if (modules.empty() || modules.size() > module_scope::MAX_MODULES) return false;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (modules[i].empty() || modules[i].size() > 256 || !is_manifest_safe_name(modules[i])) return false;
    if (i > 0 && !(modules[i - 1] < modules[i])) return false;
  }
  return true;
}

}  // namespace

// Gives two types without tests and four with them; the order enters the scope fingerprint.
std::vector<std::string> application_target_types(bool include_tests) {
  std::vector<std::string> types{"java-production", "resources-production"};
  if (include_tests) {
    types.emplace_back("java-test");
    types.emplace_back("resources-test");
  }
  return types;
}

// A rebuild includes tests whatever compile_tests says: (false, true) yields include_tests true,
// while (false, false) yields false. The target type stays the same in both cases.
ResolvedBuildScope resolve_project_build_scope_with_rebuild(bool compile_tests, bool rebuild) {
  ResolvedBuildScope scope;
  scope.request_kind = rebuild ? "project_rebuild" : "project_make";
  scope.include_tests = compile_tests || rebuild;
  scope.target_types = {"all-modules"};
  scope.parameters.emplace(kExecutionSessionIdKey, std::to_string(fresh_execution_session_id()));
  fingerprint_scope(scope);
  return scope;
}

namespace application_request_scope {

// Takes the module list as already expanded and sorted; it checks the list but adds nothing to it.
Result<ResolvedBuildScope> resolve(std::string_view application_name, bool no_error_check,
                                   HeadlessJpsBuildScope requested, bool include_tests,
                                   const std::vector<std::string>& modules) {
  const std::string name = TRY(application_identity(application_name));
  const bool application = requested == HeadlessJpsBuildScope::Application;
  // The two project scopes are refused here as well, so only the two Application kinds go on.
  if ((!application && requested != HeadlessJpsBuildScope::ApplicationIncludingOsgi) || !valid_module_list(modules)) {
    return VelmoraError::message("selected Application module scope is invalid");
  }
  if (application && no_error_check) {
    return VelmoraError::message("NoErrorCheck is supported only by MakeIncludingOSGi");
  }
  ResolvedBuildScope scope;
  // With Application the flag was refused above, so no_error_check can only select between the two
  // OSGi kinds.
  scope.request_kind = application      ? "application_make"
                       : no_error_check ? "application_make_including_osgi_no_error_check"
                                        : "application_make_including_osgi";
  scope.modules = modules;
  scope.include_tests = include_tests;
  scope.recursive_dependencies = true;
  scope.target_types = application_target_types(include_tests);
  scope.no_error_check = no_error_check;
  scope.parameters.emplace(kExecutionSessionIdKey, std::to_string(fresh_execution_session_id()));
  // Uses the trimmed name, so " Shop " and "Shop" get the same parameter and scope fingerprint,
  // while two Applications with equal modules still differ.
  scope.parameters.emplace("RUN_CONFIGURATION", "Application: " + name);
  scope.parameters.emplace("RUN_CONFIGURATION_TYPE_ID", "Application");
  fingerprint_scope(scope);
  return scope;
}

}  // namespace application_request_scope

Result<ResolvedBuildScope> resolve_build_scope_for_selection(const BuildScopeSelection& selection,
                                                             std::string_view application_name,
                                                             HeadlessJpsBuildScope requested, bool no_error_check,
                                                             const ServerActivityCheck& server_activity) {
  // Project scopes are settled before the Application name or module is looked at, so those may be
  // invalid or absent here.
  if (requested == HeadlessJpsBuildScope::Project || requested == HeadlessJpsBuildScope::ProjectRebuild) {
    if (no_error_check) return VelmoraError::message("NoErrorCheck is not supported for a project-wide JPS scope");
    const bool rebuild = requested == HeadlessJpsBuildScope::ProjectRebuild;
    if (rebuild) {
      // Calling an empty std::function would throw, so a missing check becomes an error and takes
      // the same exit as a failed one. A plain make skips the check.
      const auto live = server_activity ? server_activity(selection.project_root)
                                        : Result<bool>(VelmoraError::message("no server activity check was given"));
      if (!live) {
        return VelmoraError::message(
            fmt::format("cannot prove full-build diagnostic server exclusion: {}", live.error().text()));
      }
      if (*live) {
        return VelmoraError::message(
            "full-build memory assessment requires the target server stopped; no server will be stopped "
            "automatically");
      }
    }
    // Project scopes take their tests from compile_tests; the Application path below reads
    // include_tests instead.
    return resolve_project_build_scope_with_rebuild(selection.compile_tests, rebuild);
  }
  const std::string name = TRY(application_identity(application_name));
  if (!selection.application_module) {
    return VelmoraError::message("standalone JPS launch has no selected Application module");
  }
  // The group module is a seed only when the OSGi scope is asked for and one is selected; without
  // one, that scope goes on with the Application module alone.
  std::vector<std::string> seeds{*selection.application_module};
  if (requested == HeadlessJpsBuildScope::ApplicationIncludingOsgi && selection.osgi_group_module) {
    seeds.push_back(*selection.osgi_group_module);
  }
  // The closure must come back non-empty, strictly ascending and within MAX_MODULES, or
  // application_request_scope refuses it.
  const auto closure = TRY(module_scope::expand(selection.project_root, seeds, true));
  // Absent is not the same as false: false resolves a scope without tests, absent ends in an
  // error.
  if (!selection.include_tests) {
    return VelmoraError::message("standalone JPS launch has no proved Application test-target semantics");
  }
  return application_request_scope::resolve(name, no_error_check, requested, *selection.include_tests, closure);
}

Result<ResolvedBuildScope> resolve_build_scope(const ValidatedBuildMainLaunch& launch,
                                               std::string_view application_name, HeadlessJpsBuildScope requested,
                                               bool no_error_check, const ServerActivityCheck& server_activity) {
  // Initialised by position, so the order must follow the struct; its first two fields share a
  // type, and swapping them would still compile.
  const BuildScopeSelection selection{launch.application_module, launch.osgi_group_module, launch.project_root,
                                      launch.include_tests, launch.compile_tests};
  return resolve_build_scope_for_selection(selection, application_name, requested, no_error_check, server_activity);
}

Result<ResolvedBuildScope> resolve_release_scope(const std::optional<DurableBrokerFence>& fence,
                                                 const std::optional<HeadlessJpsPhase>& live_phase,
                                                 const LaunchStatusInputs& launch, std::string_view application_name,
                                                 ResolvedBuildScope proposed) {
  // All three conditions must hold. A live phase other than Stopping outweighs the fence and
  // returns the proposed scope, while an absent live phase does not.
  const bool stopping_rebuild = fence && fence->phase == DurableBrokerPhase::Stopping &&
                                fence->request_kind == "project_rebuild" &&
                                (!live_phase || *live_phase == HeadlessJpsPhase::Stopping);
  if (!stopping_rebuild) return proposed;
  // Built directly, without the server check of the selection path. It carries a fresh session id,
  // so only the kind and the scope fingerprint, which do not depend on that id, are passed on for
  // comparison with the fence.
  ResolvedBuildScope rebuild = resolve_project_build_scope_with_rebuild(true, true);
  TRY(validate_durable_selection_identity(
      *fence, launch, application_name,
      SelectedScopeIdentity{rebuild.request_kind, rebuild.scope_parameter_fingerprint}));
  return rebuild;
}

bool same_stable_build_scope(const ResolvedBuildScope& a, const ResolvedBuildScope& b) {
  // The parameters are taken by value, so the id is erased from a copy. A field added to
  // ResolvedBuildScope must be added to the comparison below too, or a difference in it goes
  // unnoticed.
  const auto stable = [](std::map<std::string, std::string> parameters) {
    parameters.erase(std::string(kExecutionSessionIdKey));
    return parameters;
  };
  return a.request_kind == b.request_kind && a.modules == b.modules && a.include_tests == b.include_tests &&
         a.recursive_dependencies == b.recursive_dependencies && a.target_types == b.target_types &&
         a.no_error_check == b.no_error_check && a.scope_parameter_fingerprint == b.scope_parameter_fingerprint &&
         stable(a.parameters) == stable(b.parameters);
}

}  // namespace velmora::headless_jps
