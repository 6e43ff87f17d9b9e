#pragma once
// The project key: the one normalization of a project root path that every per-project map and
// comparison in the app uses, from the cancel markers up to the overview.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

// Empty for an empty or all-blank path; otherwise "~" expanded to the home folder, a relative
// path taken against the current directory, "." and ".." removed lexically (links are not
// resolved), repeated "/" collapsed and trailing "/" removed ("/" stays).
std::string normalizedProjectPath(std::string_view path);

// The project key of an absolute or "~" path; none for a relative one or one that normalizes to
// nothing.
std::optional<std::string> normalizedAbsolutePath(std::string_view path);
// Whether a normalized `path` is `ancestor` or lies under it, component-wise ("/ab" is not under "/a").
bool isDescendantOrEqual(std::string_view path, std::string_view ancestor);
// `component` under a normalized `directory` ("/" has no separator of its own to add).
std::string joinedProjectPath(std::string_view directory, std::string_view component);

}  // namespace velmora::mac
