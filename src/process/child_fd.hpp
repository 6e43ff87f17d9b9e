#pragma once
// Descriptor helpers for launches that hand a child descriptors the engine opened and
// checked itself.
//
// The verify_* functions and clear_child_cloexec are meant for the forked child, between
// fork and exec: they allocate nothing, take no lock and make only plain system calls, so
// they report failures as an errno value (0 for success) rather than an engine error.
// A descriptor that no longer matches what was checked gives ESTALE.

#include <sys/stat.h>

#include <cstdint>
#include <span>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::process {

// The expected identity of a descriptor handed to a child.
struct UnixFileIdentity {
  std::int64_t device = 0;  // st_dev as its bit pattern
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // type and permission bits
  friend bool operator==(const UnixFileIdentity&, const UnixFileIdentity&) = default;
};

// The identity plus the content state of a descriptor.
struct UnixContentIdentity {
  UnixFileIdentity file;
  std::uint64_t link_count = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  friend bool operator==(const UnixContentIdentity&, const UnixContentIdentity&) = default;
};

// The identities of one metadata record (safe between fork and exec).
[[nodiscard]] UnixFileIdentity file_identity_of(const struct stat& st) noexcept;
[[nodiscard]] UnixContentIdentity content_identity_of(const struct stat& st) noexcept;

// 0 when fstat(fd) matches all five fields, ESTALE when not, else fstat's errno.
[[nodiscard]] int verify_child_fd_identity(int fd, const UnixFileIdentity& expected) noexcept;
// 0 when fstat(fd) matches all eleven fields, ESTALE when not, else fstat's errno.
[[nodiscard]] int verify_child_fd_content_identity(int fd, const UnixContentIdentity& expected) noexcept;
// 0 when the descriptor's current path, plus a terminating NUL, equals `expected_with_nul`
// byte for byte; ESTALE when not. On Linux the path is readlink of /proc/self/fd/N (a deleted
// file reads as "... (deleted)" and so never matches); its failure is returned, and a path of
// 1,024 bytes or more gives ENAMETOOLONG.
[[nodiscard]] int verify_child_macos_fgetpath(int fd, std::span<const char> expected_with_nul) noexcept;
// Clears close-on-exec on the descriptor; 0 or errno.
[[nodiscard]] int clear_child_cloexec(int fd) noexcept;

// A close-on-exec duplicate numbered 3 or higher (the parent side).
Result<platform::UniqueFd> duplicate_cloexec_fd_at_least_three(int fd);
// Opens the entry `java` of the directory: read-only, close-on-exec, non-blocking, and
// without following a symbolic link (a link named `java` fails with ELOOP).
Result<platform::UniqueFd> open_bound_java_file_at(int directory_fd);

}  // namespace velmora::process
