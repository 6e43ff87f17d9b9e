#pragma once
// The two path forms the Codex types compare folders and bundles in.

#include <string>
#include <string_view>

namespace velmora::mac::CodexPaths {

// An absolute path as a standardized file URL gives it: "." and ".." components removed, repeated
// and trailing slashes dropped ("/" stays "/"). A relative path is first taken relative to the
// current directory, as file URLs are.
std::string standardized(std::string_view path);
// The standardized path with the symbolic links of its existing part resolved.
std::string resolved(std::string_view path);
// A leading "~" (alone or before "/") replaced by the home directory ($HOME); other text as given.
std::string expandingTilde(std::string_view path);

}  // namespace velmora::mac::CodexPaths
