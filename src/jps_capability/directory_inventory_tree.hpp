#pragma once
// A whole directory tree listed breadth first, depth-bounded and charged to a caller's budget of
// paths and path bytes, from bounded directory visits; every directory entered is proved
// unchanged again once the walk is over. Symbolic links are listed, never entered.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::headless_jps::directory_inventory::tree {

inline constexpr std::uint64_t BUDGET_MAX_ENTRIES = 250'000;
inline constexpr std::uint64_t BUDGET_MAX_PATH_BYTES = 33'554'432;

struct TreeBudget {
  std::uint64_t entries = 0;
  std::uint64_t path_bytes = 0;
};

// Charges one path; the counters are updated even by the charge that fails.
Status charge(TreeBudget& budget, const std::filesystem::path& path);

// The root, then each entered directory's entries in enumeration order, level by level. A
// max_depth of 1 lists the root's own entries; 0 the root alone.
Result<std::vector<std::filesystem::path>> collect_tree(const std::filesystem::path& root, std::string_view label,
                                                        std::uint64_t max_depth, TreeBudget& budget);

}  // namespace velmora::headless_jps::directory_inventory::tree
