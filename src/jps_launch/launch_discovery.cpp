/*
 * Turns a project, an optional IDE path and an optional application name into a validated launch
 * with its fingerprint. Declarations are discovered first, then a capability is either resolved or
 * taken from a frozen launch, and both go into rendered arguments that are validated into the
 * launch. The remaining fields are filled in afterwards, followed by the watch roots, classpath
 * manifest and fingerprint. Later steps read fields set by earlier ones, so their order matters.
 */
#include "jps_launch/launch_discovery.hpp"

#include "jps_state/broker_paths.hpp"
#include "jps_launch/build_main_arguments.hpp"
#include "jps_capability/capability_probe.hpp"
#include "jps_launch/discovery_memo.hpp"
#include "jps_launch/fixed_build_arguments.hpp"
#include "jps_launch/generation_classpath.hpp"
#include "jps_launch/generation_fingerprint.hpp"
#include "jps_launch/generation_model_roots.hpp"
#include "jps_launch/launch_plan.hpp"
#include "jps_capability/product_identity.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

// Needs the project root, IDE home and preload configuration path of the launch to be set. It
// reads through the caller's observation, which the caller can then hand on to the fingerprint.
Result<GenerationClasspathManifest> discover_generation_classpath_manifest(
    const ValidatedBuildMainLaunch& launch, generation_archive_observation::GenerationArchiveObservation& observation) {
  generation_classpath::live::LiveInputs inputs(observation);
  return generation_classpath::resolve(inputs, {launch.project_root, launch.ide_home, launch.preload_config_path});
}

Result<ValidatedBuildMainLaunch> discover_build_main_launch_with_frozen_capability(
    const fs::path& project_root, const std::optional<std::string>& explicit_ide_path,
    const std::optional<std::string>& application_name, const std::optional<ValidatedBuildMainLaunch>& frozen) {
  // Named so that it lasts until the function returns; an unnamed temporary would end on this
  // line.
  const discovery_memo::Scope memo;
  const auto declarations = TRY(launch_plan::Declarations::discover(project_root, explicit_ide_path, application_name));
  const auto identity = TRY(dynamic_capability::read_product_identity(declarations.ide_home));
  // The identity is read separately from the declarations, so an IDE replaced between the two
  // reads is caught before a capability is resolved for it.
  if (identity.product_build != declarations.product_build) {
    return VelmoraError::message("selected IDE identity changed before capability probing");
  }

  dynamic_capability::JpsDynamicCapability capability;
  // With a frozen launch, its witness is revalidated against the current directories and the
  // digest must equal the stored one. Only then are its classpath and reflection opens reused,
  // which avoids resolving the capability again. A frozen launch without a witness is an error and
  // does not fall back to resolving.
  if (frozen) {
    if (!frozen->capability_witness) {
      return VelmoraError::message("frozen JPS capability has no immutable input witness");
    }
    const std::string digest = TRY(
        dynamic_capability::fingerprint::revalidate_with(declarations.ide_home, declarations.plugins_directory,
                                                         declarations.config_directory, *frozen->capability_witness));
    if (digest != frozen->capability_fingerprint) {
      return VelmoraError::message("dynamic JPS capability inputs changed after preload");
    }
    capability.classpath = frozen->builder_classpath;
    capability.reflection_opens = frozen->reflection_opens;
    capability.witness = *frozen->capability_witness;
    capability.capability_fingerprint = digest;
  } else {
    // The broker paths are needed only here, for the controller cache directory used in resolving.
    const BrokerPaths paths = TRY(broker_paths(declarations.project_root));
    capability = TRY(dynamic_capability::resolve(declarations.ide_home, declarations.plugins_directory,
                                                 declarations.config_directory, declarations.probe_java_executable,
                                                 paths.controller_cache_directory, identity));
  }

  // The values are given by position, so their order must follow the declaration of
  // FixedArguments.
  const fixed_build_arguments::FixedArguments fixed{
      declarations.java_executable,       declarations.project_root,          declarations.ide_home,
      declarations.config_directory,      declarations.plugins_directory,     declarations.preload_config_path,
      declarations.compile_server_root,   declarations.temporary_directory,   declarations.log_directory,
      declarations.jna_boot_library_path, declarations.fallback_jdk_home,     declarations.launcher_classpath,
      declarations.fallback_jdk_version,  declarations.build_process_metadata};
  const auto rendered = TRY(fixed.render(capability.classpath, capability.reflection_opens));
  // The launch comes from validating the rendered arguments, not from copying the declarations, so
  // the fields set here have been through that validation.
  ValidatedBuildMainLaunch launch =
      TRY(build_main_arguments::validate(declarations.project_root, rendered, explicit_ide_path,
                                         declarations.build_process_metadata.build_process_heap_mebibytes));

  // These values are not taken from the validated arguments, so they are copied over from the
  // capability and the declarations.
  launch.capability_fingerprint = capability.capability_fingerprint;
  launch.reflection_opens = capability.reflection_opens;
  launch.capability_witness = capability.witness;
  launch.jdk_version = declarations.jdk_version;
  launch.memory_profile_key = declarations.memory_profile_key;
  launch.application_module = declarations.application_module;
  launch.osgi_group_module = declarations.osgi_group_module;
  launch.make_policy = declarations.make_policy;
  launch.compile_tests = declarations.build_process_metadata.compile_tests;
  // Reads launch.make_policy, so it has to follow that assignment.
  launch.include_tests =
      TRY(launch_plan::selected_include_tests(launch.project_root, declarations.application, launch.make_policy));

  // Stays empty when no application was selected, and the watch roots then include no run
  // configuration of their own.
  std::optional<fs::path> run_configuration_file;
  if (declarations.application) run_configuration_file = declarations.application->source_path;
  launch.model_watch_roots = TRY(
      discover_generation_model_watch_roots(launch.project_root, launch.preload_config_path, run_configuration_file));
  generation_archive_observation::GenerationArchiveObservation observation;
  launch.classpath_manifest = TRY(discover_generation_classpath_manifest(launch, observation));
  // Comes after the other fields because it takes the launch as input. The observation is moved
  // in, so the classpath manifest must be resolved before this and the observation not used after
  // it.
  launch.generation_fingerprint = TRY(generation_fingerprint(launch, declarations.application, std::move(observation)));

  // Compares the identity in the validated launch with the one declared at the start, so a launch
  // that mixes two IDE builds is not returned.
  if (launch.product_build != declarations.product_build) {
    return VelmoraError::message("standalone JPS IDE identity changed during launch resolution");
  }
  return launch;
}

// Passes no frozen launch, so the capability is resolved for the selected IDE. Its result can
// later be passed as the frozen launch when the generation is checked again.
Result<ValidatedBuildMainLaunch> discover_build_main_launch(const fs::path& project_root,
                                                            const std::optional<std::string>& explicit_ide_path,
                                                            const std::optional<std::string>& application_name) {
  return discover_build_main_launch_with_frozen_capability(project_root, explicit_ide_path, application_name,
                                                           std::nullopt);
}

}  // namespace velmora::headless_jps
