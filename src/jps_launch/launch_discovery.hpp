#pragma once
// A selection (project root, optional explicit IDE, optional Application) turned into one
// validated builder launch: the declarations, the IDE's identity, the capability (probed, or
// reused from a frozen launch whose inputs are proved unchanged, without a JVM), the rendered
// and validated command line, the include-tests verdict, the model watch roots, the classpath
// manifest and the generation fingerprint. The IDE's identity is compared before the capability
// and again at the end, so a launch never mixes two installations. Writes nothing but what the
// probe writes; takes no lock of its own.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jps_capability/generation_archive_observation.hpp"
#include "jps_launch/validated_launch.hpp"

namespace velmora::headless_jps {

Result<ValidatedBuildMainLaunch> discover_build_main_launch_with_frozen_capability(
    const std::filesystem::path& project_root, const std::optional<std::string>& explicit_ide_path,
    const std::optional<std::string>& application_name, const std::optional<ValidatedBuildMainLaunch>& frozen);
Result<ValidatedBuildMainLaunch> discover_build_main_launch(const std::filesystem::path& project_root,
                                                            const std::optional<std::string>& explicit_ide_path,
                                                            const std::optional<std::string>& application_name);
// The classpath of the launch under discovery, its archives recorded in the observation.
Result<GenerationClasspathManifest> discover_generation_classpath_manifest(
    const ValidatedBuildMainLaunch& launch, generation_archive_observation::GenerationArchiveObservation& observation);

}  // namespace velmora::headless_jps
