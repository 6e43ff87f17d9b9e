// The project-local Studio configuration directory.

#include "ide_runtime/studio_properties.hpp"

#include <fmt/format.h>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace fs = std::filesystem;

// Only builds a path and does not check where it leads: a value such as "../x" can still point
// outside the root, so studio_config_dir_for_project_local_state tests the expanded result before
// returning it.
fs::path expand_studio_properties_path(const fs::path& project_root, std::string_view value) {
  auto trimmed = text::trim(value);
  constexpr std::string_view kProjectDir = "$PROJECT_DIR$/";
  constexpr std::string_view kBracedProjectDir = "${PROJECT_DIR}/";
  // The slash is part of the prefix, so the remainder joins on as a relative path:
  // "$PROJECT_DIR$/cfg" becomes cfg below the root.
  if (trimmed.starts_with(kProjectDir)) return project_root / trimmed.substr(kProjectDir.size());
  if (trimmed.starts_with(kBracedProjectDir)) return project_root / trimmed.substr(kBracedProjectDir.size());
  fs::path path(trimmed);
  if (path.is_absolute()) return path;
  return project_root / path;
}

Result<fs::path> studio_config_dir_for_project_local_state(const fs::path& project_root, std::string_view action) {
  auto properties = project_root / ".idea" / "settings" / "idea.properties";
  auto value = TRY(read_idea_properties_value(properties, "idea.config.path"));
  // A missing or blank property is not an error. The default is built from the root itself and so
  // skips the containment test.
  if (!value || text::trim(*value).empty()) return project_root / ".idea" / "settings" / "config";
  auto expanded = expand_studio_properties_path(project_root, *value);
  if (path_is_under(expanded, project_root)) return expanded;
  return VelmoraError::message(
      fmt::format("refusing to {} outside project root: `{}`", action, text::lossy_utf8(expanded.native())));
}

}  // namespace velmora::ide_runtime
