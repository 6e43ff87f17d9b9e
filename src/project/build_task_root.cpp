/*
 * Decides whether a directory may serve as a project root and returns its canonical path. The
 * checks run from the given path to the resolved one and then to the marker inside it, each
 * relying on those before. Callers should go on with the returned path, since that is the one the
 * breadth and marker checks were made on.
 */
#include "project/build_task_root.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "paths/display.hpp"
#include "paths/paths.hpp"

namespace velmora::project {

namespace fs = std::filesystem;

namespace {

// USERPROFILE is consulted only when HOME is unset; a HOME that can't be resolved gives no home
// directory instead of falling back.
std::optional<fs::path> canonical_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(home), ec);
  if (ec) return std::nullopt;
  return canonical;
}

}  // namespace

Result<fs::path> validate_project_directory(const fs::path& root, const ProjectDirectoryPurpose& purpose) {
  const std::string_view subject = purpose.subject;
  std::error_code ec;
  // The type is read without following a final link, and before canonicalising, which would
  // resolve the link and hide it.
  const fs::file_status status = fs::symlink_status(root, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    // A not-found status may come without an error code, so one is supplied to give the message a
    // cause.
    const std::error_code cause = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    return VelmoraError::message(fmt::format("{} `{}` is invalid: {}", subject, paths::display(root),
                                             IoError::from_errno(cause.value()).text()));
  }
  if (status.type() != fs::file_type::directory) {
    if (status.type() == fs::file_type::symlink) {
      return VelmoraError::message(fmt::format("{} `{}` must not be a symlink", subject, paths::display(root)));
    }
    return VelmoraError::message(fmt::format("{} `{}` must be a directory", subject, paths::display(root)));
  }
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return IoError::from_errno(ec.value());
  // A path without a parent is the file-system root. Home is compared by components of two
  // canonical paths, so a link leading to it, such as one in a parent directory, doesn't disguise
  // it.
  const bool too_broad =
      !paths::parent(canonical.native()).has_value() ||
      paths::components(canonical.native()) == paths::components(canonical_home().value_or("").native());
  if (too_broad) {
    return VelmoraError::message(fmt::format("{} `{}` is too broad", subject, paths::display(canonical)));
  }
  const fs::path marker = canonical / "modules/configuration/product.properties";
  // Only a link at the marker's last component is seen as a link; links in the directories above
  // it are followed.
  const fs::file_status marker_status = fs::symlink_status(marker, ec);
  if (ec || marker_status.type() == fs::file_type::not_found) {
    return VelmoraError::message(
        fmt::format("{} `{}` is missing modules/configuration/product.properties", subject, paths::display(canonical)));
  }
  if (marker_status.type() != fs::file_type::regular) {
    return VelmoraError::message(
        fmt::format("{} `{}` must be a regular file", purpose.marker_subject, paths::display(marker)));
  }
  return canonical;
}

Result<fs::path> validate_project_build_task_root(const fs::path& root) {
  return validate_project_directory(root, {"project build task root", "project build task marker"});
}

}  // namespace velmora::project
