#pragma once
// Asking the system where a path or an open descriptor really is.
//
// canonicalize resolves every symbolic link, "." and ".." as realpath(3) does; the path must
// exist. It opens the path (O_PATH, links followed) and reads the kernel's name for what it
// reached, falling back to realpath where /proc can't answer.
// descriptor_path answers the path the kernel reports for an open descriptor (on Linux the
// /proc/self/fd link); where the system can't say (no /proc), it fails with ENOTSUP, which
// callers treat as "the query is not supported", not as a failure of the descriptor.

#include <filesystem>

#include "error/result.hpp"

namespace velmora::platform {

Result<std::filesystem::path> canonicalize(const std::filesystem::path& path);

// The canonical path of what an open descriptor (any kind, O_PATH included) refers to: the
// kernel's path for it; where /proc can't answer, realpath of `opened_as`, the path it was
// opened under. Fails with ENOENT once it was removed, ENAMETOOLONG past the platform's length.
Result<std::filesystem::path> canonical_descriptor_path(int fd, const std::filesystem::path& opened_as);

// The kernel's path of the open descriptor. A path too long for the platform's path buffer
// comes back cut at that length, and a deleted directory with the kernel's " (deleted)"
// suffix, so neither ever equals the path it was opened under.
Result<std::filesystem::path> descriptor_path(int fd);

}  // namespace velmora::platform
