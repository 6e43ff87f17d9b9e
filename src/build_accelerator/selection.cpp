/*
 * Checks that a chosen run configuration and application bundle really exist in the exact form
 * given, and returns them with their paths resolved. The name is checked against the project
 * first, then the bundle is examined from the outside in, so each step relies on the one before.
 * Nothing is written.
 */
#include "build_accelerator/selection.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "build_accelerator/context.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::build_accelerator {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symlink is described as itself and fails the directory and regular-file tests.
Result<struct stat> own_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  return st;
}

Result<fs::path> canonical_or_io(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return IoError::from_errno(error.value());
  return canonical;
}

}  // namespace

Result<BuildAcceleratorSelection> validate_build_accelerator_selection(const fs::path& canonical_root,
                                                                       std::string_view application_name,
                                                                       const fs::path& app_path) {
  const std::string name(text::trim(application_name));
  // Applies to the trimmed name and counts bytes: 256 pass, 257 are refused.
  if (name.empty() || name.size() > 256 || text::has_control_or_invalid(name)) {
    return VelmoraError::message("Build Accelerator requires an exact selected IntelliJ Application");
  }
  const project::IdeaRunConfiguration configuration =
      TRY(project::ZedorizidProject(canonical_root).find_run_configuration_by_type_and_name("Application", name));
  // The lookup result is compared again, so a configuration under any other name or of another
  // kind is not accepted.
  if (configuration.name != name || !configuration.is_application_configuration()) {
    return VelmoraError::message("Build Accelerator selected Application identity is not exact");
  }
  // Tested on the path as given: "/Applications/X.app/" with a trailing slash has no extension and
  // is refused.
  if (!app_path.is_absolute() || app_path.extension() != ".app") {
    return VelmoraError::message("Build Accelerator requires the exact selected IntelliJ `.app` path");
  }
  std::error_code error;
  const fs::path app = fs::canonical(app_path, error);
  if (error) {
    return VelmoraError::message(
        fmt::format("Build Accelerator could not resolve the selected IntelliJ `.app`: {}", error.message()));
  }
  if (!S_ISDIR(TRY(own_metadata(app)).st_mode)) {
    return VelmoraError::message("Build Accelerator selected IntelliJ `.app` is not a regular application directory");
  }
  const fs::path contents = TRY(canonical_or_io(app / "Contents"));
  if (!S_ISDIR(TRY(own_metadata(contents)).st_mode)) {
    return VelmoraError::message("Build Accelerator selected IntelliJ application has no Contents directory");
  }
  // The file is not resolved first, so a symlink in its place is refused; a missing file returns
  // the I/O error instead of this message.
  if (!S_ISREG(TRY(own_metadata(contents / "Resources/product-info.json")).st_mode)) {
    return VelmoraError::message("Build Accelerator selected IntelliJ application has no regular product-info.json");
  }
  return BuildAcceleratorSelection{name, app, contents};
}

Status validate_build_accelerator_selection_plan(const fs::path& project_root, std::string_view application_name,
                                                 const fs::path& app_path) {
  const BuildAcceleratorContext context = TRY(resolve_context(project_root));
  // Runs the same checks against the context's project root and drops the selection, keeping only
  // success or the error.
  TRY(validate_build_accelerator_selection(context.project_root, application_name, app_path));
  return ok();
}

}  // namespace velmora::build_accelerator
