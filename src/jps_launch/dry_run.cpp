/*
 * Walks through the decisions of a Build and ends in a sentence instead of a launch. The
 * discovered declarations supply the Make policy, the policy overwrites fields of the request, and
 * those fields then drive the scope resolution. The first step that fails ends the call with its
 * error.
 */
#include "jps_launch/dry_run.hpp"

#include <fmt/format.h>

#include "jps_launch/launch_plan.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps::launch_plan {

Result<std::string> dry_run(HeadlessJpsBuildRequest& request, const ServerActivityCheck& server_activity) {
  std::optional<std::string> ide;
  if (request.ide_app_path) ide = request.ide_app_path->string();
  const std::string name(text::trim(request.application_name));
  const Declarations declarations = TRY(Declarations::discover(request.project_root, ide, name));
  if (!declarations.make_policy) return VelmoraError::message("selected Application Make policy was not resolved");
  // The request is changed in place, so the caller sees the new values even when a later step
  // fails. A rebuild keeps its scope and clears the override; any other request takes both from
  // the policy.
  if (request.scope == HeadlessJpsBuildScope::ProjectRebuild) {
    request.ignore_gosu_fail_on_error = false;
  } else {
    request.scope = declarations.make_policy->scope;
    request.ignore_gosu_fail_on_error = declarations.make_policy->no_error_check;
  }
  const auto include_tests =
      TRY(selected_include_tests(declarations.project_root, declarations.application, declarations.make_policy));
  const BuildScopeSelection selection{declarations.application_module, declarations.osgi_group_module,
                                      declarations.project_root, include_tests,
                                      declarations.build_process_metadata.compile_tests};
  const ResolvedBuildScope scope = TRY(resolve_build_scope_for_selection(
      selection, name, request.scope, request.ignore_gosu_fail_on_error, server_activity));
  // The error-check wording follows the resolved scope, not the request's flag, so it reports what
  // resolution decided.
  return fmt::format(
      "Dry run: {} using {} with JDK {} ({}) and an exact {} MiB BuildMain heap; {}; Gosu test compilation {}. "
      "Provider capability not probed; live compiler ownership and resource admission not checked. No "
      "compiler/server/IDE launch, broker request, cache/output/tuning writes or measured RAM estimate.",
      request.scope == HeadlessJpsBuildScope::ProjectRebuild ? "forced all-target rebuild"
                                                             : "selected Application Make",
      declarations.product_build, declarations.jdk_version, paths::display(declarations.java_executable),
      declarations.build_process_metadata.build_process_heap_mebibytes,
      scope.no_error_check ? "selected provider owns no-error-check semantics" : "error checks enabled",
      declarations.build_process_metadata.compile_tests ? "enabled" : "disabled by project");
}

}  // namespace velmora::headless_jps::launch_plan
