#pragma once
// The identity of one file at one moment, a content digest proven against it, and the canonical
// project root every restore and H2 check starts from.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "error/result.hpp"

namespace velmora::database_restore {

// Two identities are equal only when all five fields are.
struct FileIdentity {
  std::uint64_t size = 0;
  std::uint64_t modified_nanos = 0;  // since the Unix epoch
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // the low twelve bits: permissions, set-id and sticky bits

  // Fails with "database restore file timestamp is invalid" for a time before the epoch and
  // "database restore file timestamp is too large" when its nanoseconds overflow 64 bits.
  static Result<FileIdentity> from_metadata(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

// The identity from the path's own metadata (a final symbolic link is not followed); a
// failed status call is an Io error.
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// The SHA-256 (lower-case hex, no domain tag) of the regular file at `path`, read without
// following a final link through one 1 MiB buffer, proven unchanged while it was read: the open
// file's identity must equal `expected` before and after, and the bytes read its size. Fails with
// "database restore input changed during inspection"; when `bounded`, a file over `limit` bytes
// fails with "database restore configuration file exceeds the supported size". Open and read
// failures are Io errors.
Result<std::string> hash_regular_file_stably(const std::filesystem::path& path, const FileIdentity& expected,
                                             bool bounded, std::uint64_t limit);

// The canonical form of a project root that is a real directory (not a link), has a parent
// and is not the home directory. Fails with "database restore project root must be a real
// project directory", "database restore project root is invalid", "database restore project
// root is too broad", "database restore project root cannot be the user home directory", or
// the Io error of canonicalising.
Result<std::filesystem::path> canonical_restore_project_root(const std::filesystem::path& path);

}  // namespace velmora::database_restore
