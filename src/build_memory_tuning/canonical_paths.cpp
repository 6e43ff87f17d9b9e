/*
 * Resolves a directory to its canonical path after refusing a symbolic link in its place, and
 * supplies the error and path texts that go with it.
 */
#include "build_memory_tuning/canonical_paths.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "platform/path_query.hpp"
#include "text/text.hpp"

namespace velmora::build_memory_tuning {

Result<std::filesystem::path> canonical_directory(const std::filesystem::path& path, std::string_view label) {
  struct stat st {};
  // lstat describes a link itself and not its target, so a link to a directory fails the directory
  // test below. Canonicalizing first would resolve the link and hide it from this check.
  if (::lstat(path.c_str(), &st) != 0) {
    return VelmoraError::message(
        fmt::format("cannot inspect {} `{}`: {}", label, paths::display(path), IoError::from_errno(errno).text()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return VelmoraError::message(fmt::format("{} `{}` must be a real directory", label, paths::display(path)));
  }
  auto canonical = platform::canonicalize(path);
  if (!canonical) {
    return VelmoraError::message(fmt::format("cannot canonicalize {} `{}`: {}", label, paths::display(path),
                                             system_error_text(canonical.error())));
  }
  return std::move(*canonical);
}

std::string system_error_text(const VelmoraError& error) {
  if (const auto* io = error.as<VelmoraError::Io>()) return io->error.text();
  return error.text();
}

Result<std::string> path_text(const std::filesystem::path& path) {
  // The bytes are returned unchanged; invalid UTF-8 is refused, not replaced, so the text still
  // names exactly the same path.
  if (!text::is_valid_utf8(path.native())) {
    return VelmoraError::message(fmt::format("build-memory project root `{}` is not UTF-8", paths::display(path)));
  }
  return path.native();
}

}  // namespace velmora::build_memory_tuning
