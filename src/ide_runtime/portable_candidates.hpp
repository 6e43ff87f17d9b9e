#pragma once
// Activated portable runtimes as RuntimeCandidate records: an install directory with its
// ".zedorizid-portable-runtime.json" checked against the artifact it should hold, the same
// without an artifact (status revalidation), and the names and directory of the automatic
// runtimes. Reads the file system only; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "ide_runtime/portable_artifact.hpp"
#include "ide_runtime/records.hpp"

namespace velmora::ide_runtime {

std::string automatic_portable_runtime_id(std::uint32_t feature_version, bool jetbrains_runtime);
std::string automatic_portable_runtime_name(std::uint32_t feature_version, bool jetbrains_runtime);
std::string portable_runtime_progress_name_for_requirement(std::uint32_t feature_version, bool jetbrains_runtime);
// The default install root joined with the automatic id; nothing without HOME (a relative
// directory would let a tree planted in the working directory be taken and its java run).
std::optional<std::filesystem::path> portable_auto_runtime_install_dir(std::uint32_t feature_version,
                                                                       bool jetbrains_runtime);
// The artifact an automatic installation is compared with (never downloaded).
PortableRuntimeArtifact expected_automatic_portable_artifact(std::uint32_t feature_version, bool jetbrains_runtime,
                                                             std::string id);

// Nothing when the path does not exist or holds no usable Java home; an error when it is not a
// real directory, lacks its metadata, or belongs to another artifact.
Result<std::optional<RuntimeCandidate>> active_portable_runtime_candidate(const std::filesystem::path& install_path,
                                                                          const PortableRuntimeArtifact& artifact);
std::optional<RuntimeCandidate> portable_auto_runtime_candidate(std::uint32_t feature_version, bool jetbrains_runtime);
std::optional<RuntimeCandidate> portable_runtime_candidate_from_installation(const std::filesystem::path& install_path);

}  // namespace velmora::ide_runtime
