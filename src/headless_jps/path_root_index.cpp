/*
 * Reduces a set of paths to its topmost roots and answers whether a path overlaps one of them.
 * Comparison is by component and purely textual, so both the sorting and the binary search depend
 * on component_less.
 */
#include "headless_jps/path_root_index.hpp"

#include <algorithm>
#include <string>

namespace velmora::headless_jps::path_root_index {
namespace fs = std::filesystem;

namespace {

// Dropping empty and "." parts makes "/a/./b/" equal "/a/b"; ".." is kept unresolved.
std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty() && part.native() != ".") out.push_back(part.native());
  }
  return out;
}

}  // namespace

bool component_less(const fs::path& a, const fs::path& b) {
  const auto left = components_of(a);
  const auto right = components_of(b);
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

bool lies_under_or_equals(const fs::path& path, const fs::path& root) {
  const auto outer = components_of(root);
  const auto inner = components_of(path);
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

PathRootIndex PathRootIndex::from(std::vector<fs::path> paths) {
  // Component order puts a root directly before its descendants, so checking the last kept root
  // suffices: "/a", "/a/b", "/c" leaves "/a" and "/c".
  std::stable_sort(paths.begin(), paths.end(), component_less);
  PathRootIndex index;
  for (fs::path& path : paths) {
    if (!index.roots_.empty() && lies_under_or_equals(path, index.roots_.back())) continue;
    index.roots_.push_back(std::move(path));
  }
  return index;
}

bool PathRootIndex::intersects(const fs::path& path) const {
  // With roots "/a/b" and "/c", "/a" finds "/a/b" beneath it, while "/a/b/x" lands on "/c" and is
  // covered by the root before it.
  const auto at = std::lower_bound(roots_.begin(), roots_.end(), path, component_less);
  if (at != roots_.end() && lies_under_or_equals(*at, path)) return true;
  return at != roots_.begin() && lies_under_or_equals(path, *std::prev(at));
}

}  // namespace velmora::headless_jps::path_root_index
