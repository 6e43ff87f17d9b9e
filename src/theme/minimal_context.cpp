/*
 * Resolves a project root into the context that theme operations work on, and refuses anything
 * that is not a PolicyCenter project. The root and product name are checked first, because the
 * later paths are built on the validated root. Each file then goes through one proof: its
 * directory chain, its metadata, and a path that canonicalises to itself. A missing file or
 * directory is an ordinary result, while a file that is there but fails the proof ends the whole
 * resolution with an error.
 */
#include "theme/minimal_context.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "error/io_error.hpp"
#include "paths/display.hpp"
#include "project/build_task_root.hpp"
#include "project/zedorizid_project.hpp"
#include "theme/minimal_bound_target.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;

VelmoraError context_refusal(std::string text) { return VelmoraError::message(std::move(text)); }

// The file canonicalises to itself, its parent to the same components.
Result<bool> resolves_to_itself(const fs::path& path) {
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error) return IoError::from_errno(error.value());
  return resolved == path && resolved.parent_path() == path.parent_path();
}

enum class Presence { missing_directory, absent, proven };

// `what` names the file in the "does not resolve" refusal ("source", "stylesheet").
Result<Presence> prove_file(const fs::path& root, const fs::path& path, std::string_view what) {
  if (!path.has_parent_path()) {
    return context_refusal(fmt::format("Minimal UI Theme source `{}` has no parent directory", paths::display(path)));
  }
  // A false result is reported apart from a missing file, because resolve_optional_artifact_target
  // returns no path for a missing directory but does return one for an absent file.
  if (!TRY(validate_optional_existing_directory_chain(root, path.parent_path()))) return Presence::missing_directory;
  struct stat metadata {};
  // lstat describes a symbolic link itself instead of its target, so the validation below sees the
  // link.
  if (::lstat(path.c_str(), &metadata) != 0) {
    // Only ENOENT counts as absent; a permission error, for example, must not pass for a missing
    // file.
    if (errno == ENOENT) return Presence::absent;
    return IoError::last();
  }
  TRY(validate_owned_regular_file(path, metadata));
  if (!TRY(resolves_to_itself(path))) {
    return context_refusal(fmt::format("Minimal UI Theme {} `{}` does not resolve to the exact supported target", what,
                                       paths::display(path)));
  }
  return Presence::proven;
}

}  // namespace

Result<std::optional<fs::path>> resolve_optional_artifact_target(const fs::path& project_root,
                                                                 std::string_view relative_path) {
  const fs::path path = project_root / relative_path;
  const Presence presence = TRY(prove_file(project_root, path, "source"));
  if (presence == Presence::missing_directory) return std::optional<fs::path>();
  return std::optional<fs::path>(path);
}

Result<MinimalUiThemeContext> resolve_context(const fs::path& project_root) {
  MinimalUiThemeContext context;
  context.project_root = TRY(project::validate_project_directory(
      project_root, {.subject = "project build task root", .marker_subject = "project build task marker"}));
  const auto product = project::ZedorizidProject(context.project_root).product_name();
  if (!product || !project::is_policycenter_product_name(*product)) {
    return context_refusal(fmt::format("Minimal UI Theme is supported only for a validated PolicyCenter project, not `{}`",
                                       product ? *product : std::string("unknown")));
  }
  context.stylesheet_path = context.project_root / kStylesheetPath;
  const fs::path west = context.project_root / kWestPanelPath;
  if (TRY(prove_file(context.project_root, west, "source")) == Presence::proven) context.west_panel_path = west;
  context.legacy_helper_path = TRY(resolve_optional_artifact_target(context.project_root, kLegacyHelperPath));
  context.legacy_test_path = TRY(resolve_optional_artifact_target(context.project_root, kLegacyTestPath));
  // An absent stylesheet gives false, not an error, and stylesheet_path stays set either way.
  context.supports_configuration =
      TRY(prove_file(context.project_root, context.stylesheet_path, "stylesheet")) == Presence::proven;
  return context;
}

}  // namespace velmora::theme::minimal
