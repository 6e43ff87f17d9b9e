#pragma once
// Everything an install does to the install root's tree: a private staging directory per
// attempt, the guarded unpacking of a verified archive held in memory (gzip-compressed tar or
// ZIP), the search for the one Java home in it, the activation by one rename with the install
// metadata written first (and a rollback when the activated runtime does not verify), and the
// guarded removals that never delete outside the app-owned directories.
//
// Unpacking opens every directory and file relative to the extract directory's descriptor with
// O_NOFOLLOW and makes directories with mkdirat, so no entry reaches outside through a link,
// even one that appears while unpacking. Link, device and FIFO entries are refused. Runs on the
// caller's thread.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error/result.hpp"
#include "ide_runtime/portable_artifact.hpp"
#include "ide_runtime/records.hpp"

namespace velmora::ide_runtime {

inline constexpr std::uint64_t kPortableExtractionWriteLimit = 2'147'483'648;
inline constexpr std::size_t kPortableZipEntryLimit = 20'000;

Result<std::filesystem::path> prepare_portable_runtime_staging(const std::filesystem::path& install_root,
                                                               std::string_view artifact_id);

// `byte_limit` bounds the archive (with the 700 MiB ceiling), `write_limit` the bytes written.
Status extract_portable_runtime_archive_bytes(std::string_view archive, PortableRuntimeArchiveFormat format,
                                              const std::filesystem::path& destination, std::uint64_t byte_limit,
                                              std::uint64_t write_limit = kPortableExtractionWriteLimit);

Result<std::filesystem::path> resolve_staged_java_home(const std::filesystem::path& extract_dir,
                                                       const PortableRuntimeArtifact& artifact);

// The verification after the rename (production: active_portable_runtime_candidate of the path).
using PortableActivationCheck = Result<std::optional<RuntimeCandidate>> (*)(const std::filesystem::path& install_path,
                                                                            const PortableRuntimeArtifact& artifact);
Result<RuntimeCandidate> activate_staged_portable_runtime(const std::filesystem::path& staged_home,
                                                          const std::filesystem::path& install_root,
                                                          const PortableRuntimeArtifact& artifact);
Result<RuntimeCandidate> activate_staged_portable_runtime_with_hook(const std::filesystem::path& staged_home,
                                                                    const std::filesystem::path& install_root,
                                                                    const PortableRuntimeArtifact& artifact,
                                                                    PortableActivationCheck verify);
Status rollback_activated_portable_runtime(const std::filesystem::path& install_path,
                                           const std::filesystem::path& install_root);
Status remove_app_owned_staging_path_if_present(const std::filesystem::path& staging_path,
                                                const std::filesystem::path& install_root);

}  // namespace velmora::ide_runtime
