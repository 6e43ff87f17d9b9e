/*
 * Creates the path from Library down to the named directory under HOME, level by level, then opens
 * the last level and has it made private through that descriptor.
 */
#include "server_ports/private_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "paths/display.hpp"
#include "platform/owned_directory.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::server_ports {

namespace fs = std::filesystem;

namespace {

Status make_directory(const fs::path& path) {
  // EEXIST passes whatever kind of entry is there; for the last level the open below refuses a
  // link or a file.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return IoError::last();
  return ok();
}

}  // namespace

Result<fs::path> ensure_velmora_private_directory(std::string_view name) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return VelmoraError::message("HOME is not set");
  fs::path path = fs::path(home) / "Library";
  TRY(make_directory(path));
  // mkdir creates a single level, so each parent has to come before its child.
  for (const char* part : {"Application Support", "Velmora"}) {
    path /= part;
    TRY(make_directory(path));
  }
  path /= std::string(name);
  TRY(make_directory(path));
  const platform::UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory || !platform::make_owned_directory_private(directory.get())) {
    return VelmoraError::message("Velmora private directory `" + paths::display(path) +
                                 "` must be a current-user directory with mode 0700");
  }
  return path;
}

}  // namespace velmora::server_ports
