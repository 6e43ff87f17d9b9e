/*
 * Turns paths into comparable text and answers equality and containment questions on that text.
 * Keys are built from the display form by lower-casing. Equality compares the keys as they stand,
 * while containment normalises both sides first, so "/a/./b" and "/a/b" are different paths to the
 * former but the same place to the latter. The XML reader, bundle test, list append and time
 * functions stand alone, and no state is shared between calls.
 */
#include "ide_runtime/path_key.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "paths/paths.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::ide_runtime {

std::string display(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

std::string path_key(const std::filesystem::path& path) { return text::unicode_lower(display(path)); }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return path_key(a) == path_key(b); }

// The kept components act as a stack. For "a/../../b", "a" is pushed and removed, the second ".."
// finds nothing to remove and is dropped, and "b" remains.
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
  // The closing "/" keeps siblings with a common prefix apart. The root "/" already has it and is
  // not doubled, since "//" would match nothing.
  if (root_text.empty() || root_text.back() != '/') root_text.push_back('/');
  return path_text.starts_with(root_text);
}

std::string path_id(std::string_view prefix, const std::filesystem::path& path) {
  return fmt::format("{}:{}", prefix, display(path));
}

std::optional<std::string> child_value(const xml_metadata::Node& element, std::string_view child_name) {
  for (const xml_metadata::Node child : element.children()) {
    if (!child.is_element() || child.tag_name() != child_name) continue;
    const auto value = child.attribute("value");
    if (!value) return std::nullopt;
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

bool is_app_bundle(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  const auto name = paths::file_name(path.native());
  if (!name) return false;
  // The extension follows the last dot, unless that dot starts the name (".app" has none).
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return text::ascii_iequals(name->substr(dot + 1), "app");
}

void push_unique_string(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) != list.end()) return;
  list.push_back(std::move(value));
}

std::uint64_t unix_time_millis() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A negative count would become a huge number in the unsigned cast below.
  if (now.tv_sec < 0) return 0;
  // Integer division drops the rest: 2 s and 345,678,901 ns give 2345.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

std::uint64_t saturating_add(std::uint64_t time, std::uint64_t duration) noexcept {
  // Subtracting from the maximum cannot wrap, whereas testing the sum itself would come too late.
  if (time > std::numeric_limits<std::uint64_t>::max() - duration) return std::numeric_limits<std::uint64_t>::max();
  return time + duration;
}

}  // namespace velmora::ide_runtime
