#pragma once
// Paths as the inventory and its guards compare them: by a case-insensitive key of the display
// form, lexically. Nothing here touches the file system or resolves a symbolic link; callers
// rely on the exact rules (case folding, separators, "..", what counts as under a directory),
// so neither strengthen nor weaken them. (process_scan's project-root keys are the opposite:
// byte for byte, case kept.)

#include <filesystem>
#include <string>

namespace velmora::ide_runtime {

// The display form in full Unicode lower case; separators, a trailing "/", "." and ".." kept.
std::string path_key(const std::filesystem::path& path);

// True exactly when the two keys are equal: "/A/B" and "/a/b" are the same path,
// "/a/b/" and "/a/b" are not.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Rebuilds the path from its components: "." skipped, ".." removes the last kept component
// (nothing at the root or at the start of a relative path), repeated and trailing separators
// gone. "/a/b/../c" -> "/a/c", "/.." -> "/", "../x" -> "x", "" -> "".
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

// True when the normalised path's key starts with the normalised root's key followed by "/":
// a directory is not under itself, "/a/bc" is not under "/a/b", case is ignored, and every
// absolute path is under "/".
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace velmora::ide_runtime
