#include "ide_runtime/case_insensitive_path.hpp"

#include <vector>

#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "text/unicode_case.hpp"

namespace velmora::ide_runtime {

std::string path_key(const std::filesystem::path& path) { return text::unicode_lower(paths::display(path)); }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return path_key(a) == path_key(b); }

std::filesystem::path normalize_path_lexically(const std::filesystem::path& path) {
  std::vector<paths::Component> kept;
  for (const paths::Component& component : paths::components(path.native())) {
    switch (component.kind) {
      case paths::ComponentKind::root:
      case paths::ComponentKind::normal:
        kept.push_back(component);
        break;
      case paths::ComponentKind::current:
        break;
      case paths::ComponentKind::parent:
        if (!kept.empty() && kept.back().kind == paths::ComponentKind::normal) kept.pop_back();
        break;
    }
  }
  return std::filesystem::path(paths::render(kept));
}

bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string path_text = path_key(normalize_path_lexically(path));
  std::string root_text = path_key(normalize_path_lexically(root));
  if (root_text.empty() || root_text.back() != '/') root_text.push_back('/');
  return path_text.starts_with(root_text);
}

}  // namespace velmora::ide_runtime
