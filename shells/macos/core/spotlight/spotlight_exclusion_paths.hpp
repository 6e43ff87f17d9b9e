#pragma once
// The paths Spotlight's privacy list may hold and be changed with: every path normalised (tilde
// expanded, standardised, symbolic links resolved) and bounded, project changes that would hide a
// whole volume, the home folder or the root refused, the system-volume side held to its two exact
// paths, and a list read back checked whole. These rules run before any system call.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spotlight/spotlight_indexing_preference.hpp"

namespace velmora::mac::SpotlightExclusionPaths {

inline constexpr std::size_t maximumListEntries = 16384;
// A path of this many UTF-8 bytes or more is refused.
inline constexpr std::size_t pathByteLimit = 1024;

using PathResult = std::expected<std::string, SpotlightProjectExclusionError>;

// The real path of something that exists; nothing otherwise.
std::optional<std::string> canonicalExistingPath(const std::string& path);
// `homeDirectory` expands a leading tilde and is the home folder broad targets include.
PathResult normalizedPath(std::string_view path, bool requireExistingDirectory, bool rejectBroadRoot,
                          const std::string& homeDirectory);
// Refuses "/", the home folder and the root of the path's volume; a path whose volume cannot be
// told is refused only as "/" or the home folder.
std::expected<void, SpotlightProjectExclusionError> rejectBroadMutationTarget(const std::string& path,
                                                                               const std::string& homeDirectory);
// One of the two system volume paths, exactly, that resolves to itself.
PathResult normalizedSystemVolumeMutationPath(const std::string& path, const std::string& homeDirectory);
// A list as the system returned it (none: no list; an entry that is none: not a path).
std::expected<SpotlightPaths, SpotlightProjectExclusionError> readList(
    const std::optional<std::vector<std::optional<std::string>>>& list, const std::string& homeDirectory);

}  // namespace velmora::mac::SpotlightExclusionPaths
