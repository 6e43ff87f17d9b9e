#pragma once
// The identity of one file at one moment, a content digest proven against it, and the canonical
// project root every restore and H2 check starts from.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::digest {
class Sha256Hasher;
}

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
  // Feeds size, modified_nanos, device and inode as unsigned 64-bit little-endian integers, then
  // mode as an unsigned 32-bit little-endian one.
  void update_digest(digest::Sha256Hasher& hasher) const;
  bool operator==(const FileIdentity&) const = default;
};

// Feeds a text item: its byte length as an unsigned 64-bit little-endian integer, then its bytes.
// A path is its UTF-8 text with invalid sequences replaced by U+FFFD.
void update_string_digest(digest::Sha256Hasher& hasher, std::string_view text);
void update_path_digest(digest::Sha256Hasher& hasher, const std::filesystem::path& path);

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

// Succeeds when the path's own metadata is a regular file of identity `expected`; otherwise
// "{label} changed during database restore" (a failed status call is an Io error).
Status revalidate_file_identity(const std::filesystem::path& path, const FileIdentity& expected,
                                std::string_view label);

// An inspected backup file.
struct RestoreSource {
  std::filesystem::path path;  // canonical
  std::string sha256;          // of the whole content, lower-case hex
  FileIdentity identity;       // after canonicalisation
  bool operator==(const RestoreSource&) const = default;
};

// The backup at `path`: a non-empty regular file that is not a link, else "database restore
// source must be a non-empty regular non-symlink file"; still a regular file once canonical,
// else "database restore source changed during inspection"; hashed stably without a bound.
Result<RestoreSource> inspect_restore_source(const std::filesystem::path& path);
// The same checks without the digest: `sha256` stays empty for the caller to complete.
Result<RestoreSource> inspect_restore_source_identity(const std::filesystem::path& path);

// The canonical form of a project root that is a real directory (not a link), has a parent
// and is not the home directory. Fails with "database restore project root must be a real
// project directory", "database restore project root is invalid", "database restore project
// root is too broad", "database restore project root cannot be the user home directory", or
// the Io error of canonicalising.
Result<std::filesystem::path> canonical_restore_project_root(const std::filesystem::path& path);

}  // namespace velmora::database_restore
