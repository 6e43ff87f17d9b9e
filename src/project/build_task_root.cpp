#include "project/build_task_root.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "paths/display.hpp"
#include "paths/paths.hpp"

namespace velmora::project {

namespace fs = std::filesystem;

namespace {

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

Result<fs::path> validate_project_build_task_root(const fs::path& root) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(root, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    const std::error_code cause = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    return VelmoraError::message(fmt::format("project build task root `{}` is invalid: {}", paths::display(root),
                                             IoError::from_errno(cause.value()).text()));
  }
  if (status.type() != fs::file_type::directory) {
    if (status.type() == fs::file_type::symlink) {
      return VelmoraError::message(
          fmt::format("project build task root `{}` must not be a symlink", paths::display(root)));
    }
    return VelmoraError::message(fmt::format("project build task root `{}` must be a directory", paths::display(root)));
  }
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return IoError::from_errno(ec.value());
  const bool too_broad =
      !paths::parent(canonical.native()).has_value() ||
      paths::components(canonical.native()) == paths::components(canonical_home().value_or("").native());
  if (too_broad) {
    return VelmoraError::message(fmt::format("project build task root `{}` is too broad", paths::display(canonical)));
  }
  const fs::path marker = canonical / "modules/configuration/product.properties";
  const fs::file_status marker_status = fs::symlink_status(marker, ec);
  if (ec || marker_status.type() == fs::file_type::not_found) {
    return VelmoraError::message(fmt::format(
        "project build task root `{}` is missing modules/configuration/product.properties", paths::display(canonical)));
  }
  if (marker_status.type() != fs::file_type::regular) {
    return VelmoraError::message(
        fmt::format("project build task marker `{}` must be a regular file", paths::display(marker)));
  }
  return canonical;
}

}  // namespace velmora::project
