/*
 * Gathers the facts of a launch into one Declarations record, or returns the text of the first
 * fact that cannot be established. The order inside Declarations::discover matters, because later
 * steps read what earlier ones stored. The Application feeds the choice of Java runtime, the IDE
 * and Java homes feed the memory key, the key feeds the build process metadata, and the metadata
 * feeds the module seeds. The Make and module resolvers work purely on the values passed to them.
 * selected_include_tests expects the Application and Make policy as discover leaves them: both set
 * or both empty.
 */
#include "jps_launch/launch_plan.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "jps_launch/application_scope.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_launch/build_main_arguments.hpp"
#include "jps_launch/project_launch_layout.hpp"
#include "jps_launch/selected_ide.hpp"
#include "ide_runtime/java_selection.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace {

// Matches exact, case-sensitive names; the second value is no_error_check. An empty result means
// "not a Make handled here", which the caller skips rather than refuses, so names that must be
// refused have to be tested before this lookup.
std::optional<SelectedMakePolicy> supported_make(std::string_view name) {
  if (name == "Make") return SelectedMakePolicy{HeadlessJpsBuildScope::Application, false};
  if (name == "MakeIncludingOSGi") return SelectedMakePolicy{HeadlessJpsBuildScope::ApplicationIncludingOsgi, false};
  if (name == "MakeIncludingOSGiNoErrorCheck") {
    return SelectedMakePolicy{HeadlessJpsBuildScope::ApplicationIncludingOsgi, true};
  }
  return std::nullopt;
}

// Nothing beyond its name and an enabled flag: anything else the builder could not reproduce.
bool plain_task(const project::IdeaBeforeLaunchTask& task) {
  // A key other than these two refuses the task. The flag passes in any ASCII case, so "TRUE" is
  // accepted, while "false" or an empty value is not.
  for (const auto& [key, value] : task.attributes) {
    if (key == "name") continue;
    if (key != "enabled" || !text::ascii_iequals(value, "true")) return false;
  }
  return task.children.empty() && task.env.empty();
}

}  // namespace

// One pass over the tasks, then a count. Refusals inside the loop come first, so an enabled Build
// placed after a valid Make still fails the selection. Disabled tasks are ignored whatever their
// name.
Result<SelectedMakePolicy> resolve_selected_make_policy(const project::IdeaRunConfiguration& configuration) {
  const std::string& name = configuration.name;
  std::vector<std::pair<std::string, SelectedMakePolicy>> candidates;
  for (const project::IdeaBeforeLaunchTask& task : configuration.before_launch) {
    if (!task.enabled) continue;
    // This name and MakeNoErrorCheck are unknown to supported_make. Without these two tests they
    // would be skipped like an unrelated task, and the launch would go on with a different build
    // than the Application asks for.
    if (task.name == "Build") {
      return VelmoraError::message(
          fmt::format("selected Application `{}` enables unsupported project-wide Build before launch", name));
    }
    if (task.name == "MakeNoErrorCheck") {
      return VelmoraError::message(
          fmt::format("selected Application `{}` enables MakeNoErrorCheck, which has no tested autonomous JPS "
                      "provider; only MakeIncludingOSGiNoErrorCheck is supported",
                      name));
    }
    const auto policy = supported_make(task.name);
    // Other task names neither become candidates nor stop the launch.
    if (!policy) continue;
    if (!plain_task(task)) {
      return VelmoraError::message(
          fmt::format("selected Application `{}` has unsupported `{}` before-launch task input", name, task.name));
    }
    // Repeats are kept on purpose of the count below: two enabled "Make" tasks are two candidates
    // and end as ambiguous, even though their policies are equal.
    candidates.emplace_back(task.name, *policy);
  }
  if (candidates.empty()) {
    return VelmoraError::message(
        fmt::format("selected Application `{}` has no enabled supported Make before-launch task", name));
  }
  // Enabled Make and MakeIncludingOSGi tasks are reported as "Make, MakeIncludingOSGi", in
  // before-launch order; no precedence is applied between them.
  if (candidates.size() > 1) {
    std::string names;
    for (const auto& candidate : candidates) names += (names.empty() ? "" : ", ") + candidate.first;
    return VelmoraError::message(
        fmt::format("selected Application `{}` has ambiguous enabled Make tasks: {}", name, names));
  }
  return candidates.front().second;
}

Result<std::string> resolve_application_module(const BuildProcessMetadata& metadata,
                                               const project::IdeaRunConfiguration& configuration) {
  // An absent module name becomes an empty view, so absent and blank names share the refusal
  // below.
  const std::string module(configuration.module_name ? text::trim(*configuration.module_name) : std::string_view{});
  if (module.empty()) return VelmoraError::message("selected Application does not declare an IntelliJ module");
  if (!metadata.module_names.contains(module)) {
    return VelmoraError::message(
        fmt::format("selected Application module `{}` is not declared by `.idea/modules.xml`", module));
  }
  return module;
}

std::optional<std::string> resolve_osgi_group_module(std::string_view app_code,
                                                     const std::set<std::string>& module_names) {
  std::string candidate = fmt::format("{}-osgi-group", app_code == "px" ? "pl" : app_code);
  // Not declaring this module is no error. For "px" the name looked up is "pl-osgi-group"; for an
  // app code "ab" it is "ab-osgi-group".
  if (!module_names.contains(candidate)) return std::nullopt;
  return candidate;
}

namespace launch_plan {

// Works on a local record that is returned only when complete, so a caller never sees a
// half-filled one.
Result<Declarations> Declarations::discover(const fs::path& project_root,
                                            const std::optional<std::string>& explicit_ide_path,
                                            const std::optional<std::string>& application_name) {
  Declarations declarations;
  // Resolved first because the run configuration, Java runtime, layout, memory key and metadata
  // lookups below all take this canonical form.
  declarations.project_root = TRY(canonical_directory(project_root, "project root"));
  const fs::path& root = declarations.project_root;
  declarations.ide_home = TRY(resolve_supported_ide_home(explicit_ide_path));
  declarations.product_build = TRY(validate_supported_product(declarations.ide_home));

  // A missing and a blank name both mean that no Application is selected. The application, Make
  // policy, memory key and both module fields then stay empty.
  const std::string name(application_name ? text::trim(*application_name) : std::string_view{});
  if (!name.empty()) {
    auto configuration = project::ZedorizidProject(root).find_run_configuration_by_type_and_name("Application", name);
    if (!configuration) {
      return VelmoraError::message(
          fmt::format("cannot resolve selected Application: {}", configuration.error().text()));
    }
    declarations.application = std::move(*configuration);
    // Set together with the Application, a pairing selected_include_tests insists on. Doing it
    // here also refuses an unsupported Make before any Java lookup.
    declarations.make_policy = TRY(resolve_selected_make_policy(*declarations.application));
  }

  // The pointer refers into the record itself, so the Application must already be stored there;
  // null stands for no selection.
  const auto runtime =
      ide_runtime::resolve_intellij_java_runtime(root, declarations.application ? &*declarations.application : nullptr);
  if (!runtime) {
    return VelmoraError::message(fmt::format("cannot resolve standalone JPS Java: {}", runtime.error().text()));
  }
  // Resolution can succeed and still carry no Java home, which is a separate failure from the one
  // above.
  if (!runtime->java_home) return VelmoraError::message("standalone JPS has no resolved project Java runtime");
  const fs::path java_home = TRY(canonical_directory(*runtime->java_home, "standalone JPS Java home"));
  declarations.jdk_version = TRY(build_main_arguments::read_jdk_version(java_home));
  declarations.java_executable = TRY(canonical_file(java_home / "bin/java", "standalone JPS Java"));

  const build_process_metadata::LiveInputs live;
  // The layout is emptied field by field into the record and must not be read after these moves.
  ProjectLaunchLayout layout = TRY(project_launch_layout::resolve(live, root));
  declarations.config_directory = std::move(layout.config_directory);
  declarations.plugins_directory = std::move(layout.plugins_directory);
  declarations.preload_config_path = std::move(layout.global_options_path);
  declarations.compile_server_root = std::move(layout.compile_server_root);
  declarations.temporary_directory = std::move(layout.temporary_directory);
  declarations.log_directory = std::move(layout.log_directory);

  // Must come before the metadata, which takes the key. It is built from the project's Java home,
  // not from the IDE's fallback JDK resolved further down.
  if (!name.empty()) {
    declarations.memory_profile_key = TRY(build_memory_tuning::BuildMemoryProfileKey::from_existing_project(
        root, name, declarations.ide_home, java_home));
  }
  declarations.build_process_metadata = TRY(resolve_build_process_metadata(root, declarations.memory_profile_key));
  // Needs the metadata resolved just above, whose module names decide whether the Application's
  // module is accepted.
  if (declarations.application) {
    declarations.application_module =
        TRY(resolve_application_module(declarations.build_process_metadata, *declarations.application));
    declarations.osgi_group_module = resolve_osgi_group_module(declarations.build_process_metadata.app_code,
                                                               declarations.build_process_metadata.module_names);
  }
  // The error here carries its text as a plain field, so it is converted by hand instead of
  // through TRY.
  auto jna = jna_boot_path::resolve(live, declarations.ide_home);
  if (!jna) return VelmoraError::message(std::move(jna.error().text));
  declarations.jna_boot_library_path = std::move(*jna);

  // This is the macOS bundle layout. The JDK is required even though the project's own Java has
  // been resolved, because the probe's Java executable is taken from it.
  declarations.fallback_jdk_home =
      TRY(canonical_directory(declarations.ide_home / "jbr/Contents/Home", "selected IDE fallback JDK"));
  declarations.fallback_jdk_version = TRY(build_main_arguments::read_jdk_version(declarations.fallback_jdk_home));
  declarations.probe_java_executable =
      TRY(canonical_file(declarations.fallback_jdk_home / "bin/java", "selected IDE capability-probe Java"));
  declarations.launcher_classpath =
      TRY(canonical_file(declarations.ide_home / "plugins/java/lib/jps-launcher.jar", "JPS launcher classpath"));
  return declarations;
}

Result<std::optional<bool>> selected_include_tests(const fs::path& project_root,
                                                   const std::optional<project::IdeaRunConfiguration>& application,
                                                   const std::optional<SelectedMakePolicy>& make_policy) {
  // Nothing selected is a valid answer, returned as success with an empty optional. Exactly one of
  // the two being present is an error, handled next.
  if (!application && !make_policy) return std::optional<bool>();
  if (!application || !make_policy) {
    return VelmoraError::message("standalone JPS Application scope and Make policy are inconsistent");
  }
  // supported_make never yields these scopes; the check covers a policy that was built some other
  // way.
  if (make_policy->scope == HeadlessJpsBuildScope::Project ||
      make_policy->scope == HeadlessJpsBuildScope::ProjectRebuild) {
    return VelmoraError::message("selected Application resolved an unsupported project-wide Make policy");
  }
  // Answered before application_scope::resolve, so this scope needs no lookup in the project.
  if (make_policy->scope == HeadlessJpsBuildScope::ApplicationIncludingOsgi) return std::optional<bool>(true);
  const bool test = TRY(application_scope::resolve(build_process_metadata::LiveInputs(), project_root, *application));
  return std::optional<bool>(test);
}

}  // namespace launch_plan
}  // namespace velmora::headless_jps
