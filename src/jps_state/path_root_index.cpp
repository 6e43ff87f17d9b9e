#include "jps_state/path_root_index.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "jps_state/link_free_path.hpp"

namespace velmora::headless_jps::path_root_index {
namespace fs = std::filesystem;

namespace {

// The path's components as std::filesystem iterates them ("/" for the root, empty and "."
// components skipped), read from its text without allocating: these comparisons run for every
// path a discovery checks.
class Components {
 public:
  explicit Components(const fs::path& path) : rest_(path.native()), root_(!rest_.empty() && rest_.front() == '/') {}
  std::optional<std::string_view> next() {
    if (root_) {
      root_ = false;
      return std::string_view("/");
    }
    while (!rest_.empty()) {
      const std::size_t slash = rest_.find('/');
      const std::string_view part = rest_.substr(0, slash);
      rest_ = slash == std::string_view::npos ? std::string_view() : rest_.substr(slash + 1);
      if (!part.empty() && part != ".") return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
  bool root_;
};

// The index of the first byte at which the texts differ, or the shorter one's length; compares
// eight bytes at a time, since sorted paths share long prefixes.
std::size_t first_difference(std::string_view x, std::string_view y) {
  const std::size_t common = std::min(x.size(), y.size());
  std::size_t at = 0;
  for (; at + 8 <= common; at += 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, x.data() + at, 8);
    std::memcpy(&b, y.data() + at, 8);
    if (a != b) break;
  }
  while (at < common && x[at] == y[at]) ++at;
  return at;
}

}  // namespace

bool component_less(const fs::path& a, const fs::path& b) {
  const std::string_view x = a.native();
  const std::string_view y = b.native();
  if (link_free_path::is_plain_absolute(x) && link_free_path::is_plain_absolute(y)) {
    // Without empty or "." components, component order is byte order in which the separator
    // sorts before every other byte: at the first difference, the path whose component ends
    // there is the smaller.
    const std::size_t at = first_difference(x, y);
    if (at == y.size()) return false;
    if (at == x.size() || x[at] == '/') return true;
    if (y[at] == '/') return false;
    return static_cast<unsigned char>(x[at]) < static_cast<unsigned char>(y[at]);
  }
  Components left(a);
  Components right(b);
  while (true) {
    const auto l = left.next();
    const auto r = right.next();
    if (!r) return false;
    if (!l) return true;
    if (*l != *r) return *l < *r;
  }
}

bool lies_under_or_equals(const fs::path& path, const fs::path& root) {
  const std::string_view inner_text = path.native();
  const std::string_view outer_text = root.native();
  if (link_free_path::is_plain_absolute(inner_text) && link_free_path::is_plain_absolute(outer_text)) {
    return inner_text.starts_with(outer_text) &&
           (inner_text.size() == outer_text.size() || inner_text[outer_text.size()] == '/');
  }
  Components outer(root);
  Components inner(path);
  while (const auto o = outer.next()) {
    const auto i = inner.next();
    if (!i || *i != *o) return false;
  }
  return true;
}

PathRootIndex PathRootIndex::from(std::vector<fs::path> paths) {
  std::stable_sort(paths.begin(), paths.end(), component_less);
  PathRootIndex index;
  for (fs::path& path : paths) {
    if (!index.roots_.empty() && lies_under_or_equals(path, index.roots_.back())) continue;
    index.roots_.push_back(std::move(path));
  }
  return index;
}

bool PathRootIndex::intersects(const fs::path& path) const {
  const auto at = std::lower_bound(roots_.begin(), roots_.end(), path, component_less);
  if (at != roots_.end() && lies_under_or_equals(*at, path)) return true;
  return at != roots_.begin() && lies_under_or_equals(path, *std::prev(at));
}

}  // namespace velmora::headless_jps::path_root_index
