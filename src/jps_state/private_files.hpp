#pragma once
// The routines through which every broker state file and directory is created, opened, proved
// private, identified and removed. Private: owned by the effective user, reached without
// following any symbolic link, a directory exactly 0700, a file exactly 0600 with one link.
// Failures are message texts that show the whole requested path; nothing is retried, nothing
// refused is modified. The one repair: a directory of the user's own with another mode and no
// entry of another user is narrowed to 0700 (platform/owned_directory.hpp). Blocking,
// stateless, any thread.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

// Device and inode of an entry, taken without following a final link. Devices are held in 64
// bits (Linux device numbers do not fit 32).
struct PrivatePathIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const PrivatePathIdentity&) const = default;
};

struct OwnedStat {
  std::uint64_t file_id = 0;
  std::uint64_t device_id = 0;
  std::uint16_t access_mask = 0;  // the full mode, file-type bits included
};

enum class OwnedType : std::uint8_t { directory, regular_file };

Result<platform::UniqueFd> open_private_directory_chain(const std::filesystem::path& path, bool create);
Status ensure_private_directory(const std::filesystem::path& path);
Status validate_private_open_file(int fd, const std::filesystem::path& path, std::string_view label);
// The same test for a caller that has just taken the open file's status.
Status validate_private_open_file(const struct stat& opened, const std::filesystem::path& path, std::string_view label);
// Owner, type and the absence of any ACL beyond the mode, on the open descriptor.
Result<OwnedStat> owned_stat_without_acl(int fd, OwnedType expected);
Status sync_private_parent_directory(const std::filesystem::path& path);
Status remove_private_regular_file_if_present(const std::filesystem::path& path, std::string_view label);
Status remove_path_if_identity(const std::filesystem::path& path, const PrivatePathIdentity& identity,
                               std::string_view label);
Result<PrivatePathIdentity> private_path_identity(const std::filesystem::path& path, std::string_view label);
Result<platform::UniqueFd> open_private_lock_file(const std::filesystem::path& path);

// The text of a small state or model file: a non-empty regular file of at most 2 MiB, read
// stably (its identity and size unchanged through the read) and required to be UTF-8.
Result<std::string> read_bounded_regular_utf8(const std::filesystem::path& path, std::string_view label);

// "{description} (os error {n})".
std::string os_error_text(int error_number);

}  // namespace velmora::headless_jps
