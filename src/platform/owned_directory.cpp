/*
 * Narrows an open directory to mode 0700 only if its entries all belong to the effective user. The
 * work goes through the descriptor, so renaming the directory or replacing its path midway can't
 * redirect the change.
 */
#include "platform/owned_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/directory_reader.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::platform {

namespace {

// The mask includes the setuid, setgid and sticky bits, so 01700 doesn't pass as 0700.
bool owned_private_directory(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// Every entry of the directory belongs to the effective user; false too when the listing fails.
bool no_foreign_entry(int directory_fd) {
  // Opening "." anew gives each listing its own read position, so the second pass starts from the
  // beginning too.
  UniqueFd listing(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return false;
  DirectoryReader reader(std::move(listing));
  const uid_t self = ::geteuid();
  for (;;) {
    auto entry = reader.next();
    if (!entry) return false;
    if (!*entry) return true;
    const std::string name((*entry)->name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Checks the owner of a symbolic link itself, not of its target.
    if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      return false;
    }
    if (st.st_uid != self) return false;
  }
}

}  // namespace

bool make_owned_directory_private(int directory_fd) {
  struct stat st {};
  if (::fstat(directory_fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 07777) == 0700) return true;
  if (!no_foreign_entry(directory_fd)) return false;
  if (::fchmod(directory_fd, 0700) != 0) return false;
  return no_foreign_entry(directory_fd) && owned_private_directory(directory_fd);
}

}  // namespace velmora::platform
