#pragma once
// A sorted set of directory roots, none under another, that tells in logarithmic time whether a
// path lies under a root or above one. Paths compare component by component, bytes within one.

#include <filesystem>
#include <vector>

namespace velmora::headless_jps::path_root_index {

class PathRootIndex {
 public:
  // Nested and equal roots collapse to the outermost one.
  static PathRootIndex from(std::vector<std::filesystem::path> paths);
  // Whether the path equals a root, lies under one or has one under it.
  bool intersects(const std::filesystem::path& path) const;
  const std::vector<std::filesystem::path>& roots() const noexcept { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
};

// Component order (a/b < a/b/c < a/c) and the component prefix test (/p/a/b under /p/a, /p/ab not).
bool component_less(const std::filesystem::path& a, const std::filesystem::path& b);
bool lies_under_or_equals(const std::filesystem::path& path, const std::filesystem::path& root);

// Component order as a comparator, for ordered sets and maps of paths.
struct ComponentLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const { return component_less(a, b); }
};

}  // namespace velmora::headless_jps::path_root_index
