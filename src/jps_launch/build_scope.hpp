#pragma once
// The exact scope of one builder run (the whole project, made or rebuilt, or one Application's
// module closure, with or without tests and error checks) resolved from a requested scope, with
// a parameter fingerprint that does not depend on the fresh session id and a request
// fingerprint that does. Nothing is written and no server or broker is touched.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_records/build_records.hpp"
#include "jps_records/launch_inputs.hpp"
#include "jps_records/status_records.hpp"

namespace velmora::headless_jps {

struct ValidatedBuildMainLaunch;

struct ResolvedBuildScope {
  std::string request_kind;
  std::vector<std::string> modules;
  bool include_tests = false;
  bool recursive_dependencies = false;
  std::vector<std::string> target_types;
  bool no_error_check = false;
  std::map<std::string, std::string> parameters;
  std::string scope_parameter_fingerprint;
  std::string request_fingerprint;
  bool operator==(const ResolvedBuildScope&) const = default;
};

// What the resolution reads of a launch.
struct BuildScopeSelection {
  std::optional<std::string> application_module;
  std::optional<std::string> osgi_group_module;
  std::filesystem::path project_root;
  std::optional<bool> include_tests;  // absent when not proved
  bool compile_tests = false;         // Gosu test compilation
};

inline constexpr std::string_view kExecutionSessionIdKey = "EXECUTION_SESSION_ID_KEY";

std::vector<std::string> application_target_types(bool include_tests);

// Whether the project's server runs; the engine answers it from the process scan, a test itself.
using ServerActivityCheck = std::function<Result<bool>(const std::filesystem::path& project_root)>;

// A rebuild needs `server_activity`: without it the server's absence cannot be proved.
Result<ResolvedBuildScope> resolve_build_scope_for_selection(const BuildScopeSelection& selection,
                                                             std::string_view application_name,
                                                             HeadlessJpsBuildScope requested, bool no_error_check,
                                                             const ServerActivityCheck& server_activity = {});
// The same resolution for a validated launch's selection.
Result<ResolvedBuildScope> resolve_build_scope(const ValidatedBuildMainLaunch& launch,
                                               std::string_view application_name, HeadlessJpsBuildScope requested,
                                               bool no_error_check, const ServerActivityCheck& server_activity = {});
// Cannot fail.
ResolvedBuildScope resolve_project_build_scope_with_rebuild(bool compile_tests, bool rebuild);

namespace application_request_scope {

Result<ResolvedBuildScope> resolve(std::string_view application_name, bool no_error_check,
                                   HeadlessJpsBuildScope requested, bool include_tests,
                                   const std::vector<std::string>& modules);

}  // namespace application_request_scope

// While a durable stop of a project rebuild is under way, releasing the broker keeps that
// rebuild's scope (checked against the fence); otherwise the proposed scope.
Result<ResolvedBuildScope> resolve_release_scope(const std::optional<DurableBrokerFence>& fence,
                                                 const std::optional<HeadlessJpsPhase>& live_phase,
                                                 const LaunchStatusInputs& launch, std::string_view application_name,
                                                 ResolvedBuildScope proposed);

// Equal but for the session id and the request fingerprint.
bool same_stable_build_scope(const ResolvedBuildScope& a, const ResolvedBuildScope& b);

}  // namespace velmora::headless_jps
