#pragma once
// Project-root path keys: the one text form under which two paths name the same project root.
// Keys are compared byte for byte; nothing here folds case or normalises Unicode. None of these
// functions fails: a path that cannot be resolved is used as given.

#include <filesystem>
#include <string>

namespace velmora::process_scan {

// The real path (absolute, every link, "." and ".." resolved), or the input unchanged when it
// cannot be resolved for any reason. Blocks in the file system.
std::filesystem::path canonicalize_process_hint_path(const std::filesystem::path& path);

// The path's display text (invalid UTF-8 becomes U+FFFD) without trailing "/" or "\", removed
// while more than one character remains. Purely lexical.
std::string normalized_path_key(const std::filesystem::path& path);

// normalized_path_key of canonicalize_process_hint_path.
std::string canonical_path_key(const std::filesystem::path& path);

}  // namespace velmora::process_scan
