#pragma once
// Every binary the builder runs or compiles against, fed into a generation fingerprint in a fixed
// order: the two Java runtimes, the IDE's product metadata, the JPS launcher and builder class
// path, and every archive, directory, absent root, JAR directory, module SDK and jrt root of the
// generation classpath manifest. Compiler output written into a project-local class directory
// does not change it; replacing the directory does.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "jps_capability/generation_archive_observation.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "jps_launch/validated_launch.hpp"

namespace velmora::headless_jps {

namespace generation_binary_fingerprint {

Status fingerprint_runtime_identity(FingerprintHasher& hasher, const std::filesystem::path& jdk_home,
                                    std::string_view label);
Status fingerprint_launch_binaries(FingerprintHasher& hasher, const ValidatedBuildMainLaunch& launch);
Status fingerprint_generation_classpath_manifest(
    generation_archive_observation::GenerationArchiveObservation* observation, FingerprintHasher& hasher,
    const ValidatedBuildMainLaunch& launch, const std::vector<std::filesystem::path>& source_roots,
    const std::vector<std::filesystem::path>& output_roots);

}  // namespace generation_binary_fingerprint

// The manifest with the project's module source and output roots discovered first.
Status fingerprint_generation_classpath_manifest(
    FingerprintHasher& hasher, const ValidatedBuildMainLaunch& launch,
    generation_archive_observation::GenerationArchiveObservation* observation);

}  // namespace velmora::headless_jps
