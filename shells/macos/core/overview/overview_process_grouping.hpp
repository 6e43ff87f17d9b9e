#pragma once
// The project key the whole app uses for every per-project map and comparison.

#include <string>
#include <string_view>

namespace velmora::mac::OverviewProcessGrouping {

// Empty for an empty or all-blank path; otherwise "~" expanded to the home folder, a relative
// path taken against the current directory, "." and ".." removed lexically (links are not
// resolved) and trailing "/" removed ("/" stays).
std::string normalizedProjectPath(std::string_view path);

}  // namespace velmora::mac::OverviewProcessGrouping
