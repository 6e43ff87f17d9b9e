/*
 * Checks descriptors by what they refer to now, not by the path they were opened from, and
 * prepares them for inheritance. The parent opens or duplicates a descriptor and records its
 * identity; the child can then compare a fresh fstat or the current path with that record and
 * clear close-on-exec before exec. The parent-side functions return owning descriptors that are
 * close-on-exec from the start, which leaves no gap for a concurrent fork and exec to inherit
 * them.
 */
#include "process/child_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::process {

namespace {

// Formats "/proc/self/fd/N" into a fixed buffer without allocating.
void proc_fd_path(int fd, char (&out)[40]) noexcept {
  static constexpr char prefix[] = "/proc/self/fd/";
  std::memcpy(out, prefix, sizeof prefix - 1);
  // Digits come out last first and are copied back in reverse: 42 is stored as '2', '4' and
  // written as "42". The 14 prefix characters, at most 10 digits and the NUL fit the 40 bytes.
  char digits[16];
  int count = 0;
  unsigned value = static_cast<unsigned>(fd);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 16);
  std::size_t at = sizeof prefix - 1;
  while (count > 0) out[at++] = digits[--count];
  out[at] = '\0';
}

}  // namespace

UnixFileIdentity file_identity_of(const struct stat& st) noexcept {
  return UnixFileIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid),
                          static_cast<std::uint32_t>(st.st_mode)};
}

UnixContentIdentity content_identity_of(const struct stat& st) noexcept {
  return UnixContentIdentity{file_identity_of(st),
                             static_cast<std::uint64_t>(st.st_nlink),
                             static_cast<std::int64_t>(st.st_size),
                             static_cast<std::int64_t>(st.st_mtim.tv_sec),
                             static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                             static_cast<std::int64_t>(st.st_ctim.tv_sec),
                             static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

// The mode is compared too, so a chmod after the record was taken gives ESTALE even for the same
// inode.
int verify_child_fd_identity(int fd, const UnixFileIdentity& expected) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  return file_identity_of(st) == expected ? 0 : ESTALE;
}

int verify_child_fd_content_identity(int fd, const UnixContentIdentity& expected) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  return content_identity_of(st) == expected ? 0 : ESTALE;
}

int verify_child_macos_fgetpath(int fd, std::span<const char> expected_with_nul) noexcept {
  if (fd < 0) return EBADF;
  char link[40];
  proc_fd_path(fd, link);
  char path[1024];
  // readlink adds no NUL, so the zeroed buffer supplies the one that is compared below.
  std::memset(path, 0, sizeof path);
  const ssize_t n = ::readlink(link, path, sizeof path);
  if (n < 0) return errno;
  // A completely filled buffer may hold a truncated path and has no room for the NUL.
  if (static_cast<std::size_t>(n) >= sizeof path) return ENAMETOOLONG;
  const std::size_t with_nul = static_cast<std::size_t>(n) + 1;
  // Sizes are compared first so that memcmp stays inside both buffers: "/a/java" has 7 bytes and
  // needs an expected size of 8.
  if (expected_with_nul.size() != with_nul) return ESTALE;
  return std::memcmp(path, expected_with_nul.data(), with_nul) == 0 ? 0 : ESTALE;
}

int clear_child_cloexec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return errno;
  if (::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return errno;
  return 0;
}

Result<platform::UniqueFd> duplicate_cloexec_fd_at_least_three(int fd) {
  // The minimum of 3 keeps the copy off the numbers of the standard streams.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return IoError::last();
  return platform::UniqueFd(copy);
}

Result<platform::UniqueFd> open_bound_java_file_at(int directory_fd) {
  // O_NONBLOCK keeps the open from waiting for a writer if the entry is a FIFO.
  const int fd = ::openat(directory_fd, "java", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return IoError::last();
  return platform::UniqueFd(fd);
}

}  // namespace velmora::process
