/*
 * Checks what a native build needs from disk before it starts, using status and path lookups
 * without running anything. Conditions that merely rule out the native route come back as a value
 * with a reason, or as an absent path, while unexpected system failures and a profile path outside
 * the project come back as errors. Callers must therefore look at both layers of the result.
 */
#include "ide_runtime/native_build_inspection.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/studio_properties.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace fs = std::filesystem;

Result<IdeScriptExecutableInspection> inspect_ide_script_executable(const IdeInstallation& installation) {
  if (!installation.executable_path) {
    return UnavailableNativeRoute{fmt::format(
        "selected IntelliJ app `{}` has no verified executable for native Build Project", installation.app_path)};
  }
  const fs::path path(*installation.executable_path);
  struct stat st {};
  // The link itself is examined, not its target, so a symbolic link to a working executable ends
  // up as "not a plain file" below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return UnavailableNativeRoute{fmt::format(
          "selected IntelliJ executable `{}` is unavailable for native Build Project", paths::display(path))};
    }
    return VelmoraError::io_last();
  }
  if (!S_ISREG(st.st_mode)) {
    return UnavailableNativeRoute{
        fmt::format("selected IntelliJ executable `{}` is not a plain file", paths::display(path))};
  }
  // One execute bit for owner, group or others is enough: mode 0644 masks to 0 and is refused,
  // 0744 leaves 0100 and passes. Whether the current user may run the file isn't tested.
  if ((st.st_mode & 0111) == 0) {
    return UnavailableNativeRoute{
        fmt::format("selected IntelliJ executable `{}` is not executable", paths::display(path))};
  }
  return ReadyIdeScriptExecutable{path};
}

Result<std::optional<fs::path>> project_local_idea_profile_path(const fs::path& project_root,
                                                                const fs::path& properties_path, std::string_view key) {
  const auto value = TRY(read_idea_properties_value(properties_path, key));
  if (!value || text::trim(*value).empty()) return std::optional<fs::path>();
  const VelmoraError outside = VelmoraError::message(fmt::format(
      "native IntelliJ Build Project refuses `{}` outside `{}`", key, paths::display(project_root)));
  const fs::path expanded = expand_studio_properties_path(project_root, *value);
  // Tested before the path is resolved, so an outside path is refused even when it doesn't exist
  // instead of being reported as absent.
  if (!path_is_under(expanded, project_root)) return outside;
  std::error_code ec;
  const fs::path canonical = fs::canonical(expanded, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<fs::path>();
    return VelmoraError::io_errno(ec.value());
  }
  // A link inside the project can lead out of it, which shows only once the path is resolved.
  if (!path_is_under(canonical, project_root)) return outside;
  return std::optional<fs::path>(canonical);
}

}  // namespace velmora::ide_runtime
