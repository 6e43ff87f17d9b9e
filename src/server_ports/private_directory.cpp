#include "server_ports/private_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "paths/display.hpp"

namespace velmora::server_ports {

namespace fs = std::filesystem;

namespace {

Status make_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return IoError::last();
  return ok();
}

}  // namespace

Result<fs::path> ensure_velmora_private_directory(std::string_view name) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return VelmoraError::message("HOME is not set");
  fs::path path = fs::path(home) / "Library";
  TRY(make_directory(path));
  for (const char* part : {"Application Support", "Velmora"}) {
    path /= part;
    TRY(make_directory(path));
  }
  path /= std::string(name);
  TRY(make_directory(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  const bool mine = S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (mine && (st.st_mode & 07777) != 0700) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ::fchmod(fd, 0700);
      ::fstat(fd, &st);
      ::close(fd);
    }
  }
  if (!mine || (st.st_mode & 07777) != 0700) {
    return VelmoraError::message("Velmora private directory `" + paths::display(path) +
                                 "` must be a current-user directory with mode 0700");
  }
  return path;
}

}  // namespace velmora::server_ports
