#pragma once
// The project key: the one normalization of a project root path that every per-project map and
// comparison in the app uses, from the cancel markers up to the overview.

#include <string>
#include <string_view>

namespace velmora::mac {

// Empty for an empty or all-blank path; otherwise "~" expanded to the home folder, a relative
// path taken against the current directory, "." and ".." removed lexically (links are not
// resolved), repeated "/" collapsed and trailing "/" removed ("/" stays).
std::string normalizedProjectPath(std::string_view path);

}  // namespace velmora::mac
