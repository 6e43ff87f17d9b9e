/*
 * Builds the context for a launch whose build and application are handed in by the caller. The two
 * context functions are layered: the second calls the first and then adds the application path, so
 * project root, profile path and build are checked before it.
 */
#include "lightweight_ide/launch_context.hpp"

#include <fmt/format.h>

#include <system_error>

#include "lightweight_ide/refusal.hpp"

namespace velmora::lightweight_ide {

Result<std::filesystem::path> validate_launch_verified_ide_app_path(std::string_view path) {
  std::error_code error;
  // Resolves symlinks and requires the path to exist, so a missing bundle ends in the refusal with
  // the system's message.
  auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), error);
  if (error) {
    return std::unexpected(detail::refusal(
        fmt::format("Lightweight IDE selected application `{}` is unavailable: {}", path, error.message())));
  }
  // A failed query also returns false, so it is reported as not a directory.
  if (!std::filesystem::is_directory(canonical, error)) {
    return std::unexpected(detail::refusal(
        fmt::format("Lightweight IDE selected application `{}` is not a directory", detail::shown(canonical))));
  }
  return canonical;
}

Result<LightweightIdeContext> resolve_canonical_gwb_launch_context(const std::filesystem::path& project_root,
                                                                   const std::optional<std::string>& launch_build) {
  auto root = TRY(validate_project_root(project_root));
  auto context = TRY(resolve_context_for_profile_path(root, root / ".idea" / "settings" / "config"));
  context.canonical_gwb_launch = true;
  // Without a build, ide_build stays as the resolver set it.
  if (launch_build) context.ide_build = TRY(validate_launch_verified_ide_build(*launch_build));
  return context;
}

Result<LightweightIdeContext> resolve_canonical_gwb_launch_context_for_selected_ide(
    const std::filesystem::path& project_root, const std::optional<std::string>& launch_build,
    const std::optional<std::string>& ide_app_path) {
  auto context = TRY(resolve_canonical_gwb_launch_context(project_root, launch_build));
  if (ide_app_path) context.launch_verified_ide_app_path = TRY(validate_launch_verified_ide_app_path(*ide_app_path));
  return context;
}

}  // namespace velmora::lightweight_ide
