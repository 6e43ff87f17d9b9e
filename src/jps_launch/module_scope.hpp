#pragma once
// The module closure an Application make compiles: the seeds and every module reachable from
// them through module order entries, read once per module into a fixed 256 x 256 bit matrix, so
// the cost is bounded whatever the graph's shape and cycles end.

#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace velmora::headless_jps::module_scope {

inline constexpr std::size_t MAX_MODULES = 256;

// Seeds included, in ascending byte order; RUNTIME entries are edges only when asked for.
Result<std::vector<std::string>> expand(const std::filesystem::path& project_root,
                                        const std::vector<std::string>& seeds, bool include_runtime);

}  // namespace velmora::headless_jps::module_scope
