#pragma once
// Whether a recorded project file still is what the recipe wrote, still means the same, or is back
// at its pre-enable content: the plain and semantic digests of a file and the predicates over its
// `FileProvenance`. Layout that does not matter (CR LF, text outside the managed Gradle block, XML
// formatting, unrelated config.xml parameters) leaves the semantic digests alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "fast_server_mode_project/state.hpp"

namespace velmora::fast_server_mode_project {

inline constexpr std::string_view kConfigCommonDigestTag = "velmora:fast-server-mode:config-common:v1";

// The recorded pre-enable bytes; none when the file did not exist.
[[nodiscard]] Result<std::optional<std::string>> original_bytes(const FileProvenance& provenance);
// The semantic digest of a file for the paths that have one; none for the others and for a
// build.gradle without an exact managed block.
[[nodiscard]] Result<std::optional<std::string>> semantic_file_sha256(std::string_view path, std::string_view bytes);

bool provenance_recognizes(const FileProvenance& provenance, std::string_view digest);
bool provenance_recognizes_exact_snapshot(const std::optional<std::string>& snapshot, const FileProvenance& provenance);
bool provenance_recognizes_snapshot(std::string_view path, const std::optional<std::string>& snapshot,
                                    const FileProvenance& provenance);
bool snapshot_matches_original(std::string_view path, const std::optional<std::string>& snapshot,
                               const FileProvenance& provenance);

// Why a state written by an older recipe revision may not be extended by this one (a recorded file
// that is neither managed nor at its original, or cannot be read), or nothing.
std::optional<std::string> older_recipe_extension_warning(const std::filesystem::path& project_root,
                                                          const std::optional<ProjectState>& state);

}  // namespace velmora::fast_server_mode_project
