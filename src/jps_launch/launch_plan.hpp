#pragma once
// Every fact of a builder launch that the project and the IDE installation determine, gathered
// before any probe or argument: the project root, the supported IDE home, the selected
// Application and the Make its before-launch tasks ask for, the builder's Java runtime, the
// isolated Studio directories, the build process metadata, the learned-memory key, the module
// seeds, the IDE's JNA directory, its own fallback JDK and the JPS launcher archive. A Make the
// standalone builder cannot reproduce exactly is refused, never approximated. Reads only.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "build_memory_tuning/profile_key.hpp"
#include "error/result.hpp"
#include "jps_launch/build_process_metadata.hpp"
#include "jps_records/build_records.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::headless_jps {

struct SelectedMakePolicy {
  HeadlessJpsBuildScope scope = HeadlessJpsBuildScope::Application;
  bool no_error_check = false;
  bool operator==(const SelectedMakePolicy&) const = default;
};

// The one enabled, plain Make task of the Application.
Result<SelectedMakePolicy> resolve_selected_make_policy(const project::IdeaRunConfiguration& configuration);
// The Application's module, trimmed, required to be declared by ".idea/modules.xml".
Result<std::string> resolve_application_module(const BuildProcessMetadata& metadata,
                                               const project::IdeaRunConfiguration& configuration);
// "{app code}-osgi-group" ("px" written "pl") when the project declares it.
std::optional<std::string> resolve_osgi_group_module(std::string_view app_code,
                                                     const std::set<std::string>& module_names);

namespace launch_plan {

struct Declarations {
  std::filesystem::path project_root;
  std::filesystem::path ide_home;
  std::string product_build;
  std::filesystem::path java_executable;
  std::string jdk_version;
  std::filesystem::path config_directory;
  std::filesystem::path plugins_directory;
  std::filesystem::path preload_config_path;
  std::filesystem::path compile_server_root;
  std::filesystem::path temporary_directory;
  std::filesystem::path log_directory;
  BuildProcessMetadata build_process_metadata;
  std::filesystem::path jna_boot_library_path;
  std::filesystem::path fallback_jdk_home;
  std::string fallback_jdk_version;
  std::filesystem::path probe_java_executable;
  std::filesystem::path launcher_classpath;
  std::optional<project::IdeaRunConfiguration> application;
  std::optional<build_memory_tuning::BuildMemoryProfileKey> memory_profile_key;
  std::optional<std::string> application_module;
  std::optional<std::string> osgi_group_module;
  std::optional<SelectedMakePolicy> make_policy;

  // The first fact that cannot be established ends the discovery with its text.
  static Result<Declarations> discover(const std::filesystem::path& project_root,
                                       const std::optional<std::string>& explicit_ide_path,
                                       const std::optional<std::string>& application_name);
};

// Whether the selected Application's Make compiles test targets: nothing when no Application is
// selected, true for a Make including OSGi, else whether its main class is a test class.
Result<std::optional<bool>> selected_include_tests(const std::filesystem::path& project_root,
                                                   const std::optional<project::IdeaRunConfiguration>& application,
                                                   const std::optional<SelectedMakePolicy>& make_policy);

}  // namespace launch_plan
}  // namespace velmora::headless_jps
