#pragma once
// Confined targets and identity checks: a target path below a trusted confinement root is
// turned into a pinned parent directory descriptor plus a final entry name, reached one
// component at a time without following any symbolic link; and the no-follow identity
// records and re-checks that every confined read, replace and removal runs around its steps.
//
// Everything here is synchronous, takes no lock, keeps no state and blocks in kernel calls.
// Every descriptor is opened close-on-exec. A refusal is a Message error
// "{label} `{path}`: {reason}"; a failed system call is an Io error with its errno. A name or
// path component holding a NUL byte fails with an Io error carrying EINVAL. Checks that take
// a `stage` report it at the stage hook (confined_fs/stage_hook.hpp) before they look.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/file_status.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::confined_fs {

using platform::UniqueFd;

// A validated target: `parent` is the directory that directly holds the entry `name`
// (an ordinary, non-empty name without separator). One owner; closed on drop.
struct ConfinedTarget {
  UniqueFd parent;
  std::string name;
};

// What a no-follow stat of a name shows. `device` holds st_dev's bit pattern.
struct RawIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint16_t mode = 0;  // the whole st_mode: type and permission bits
  bool operator==(const RawIdentity&) const = default;
};

RawIdentity raw_identity_of(const struct stat& st) noexcept;

// A committed entry captured with a descriptor opened on it; `descriptor` is invalid when the
// entry could not be opened as a file (a socket, a symbolic link, any other failure).
struct ActualEntry {
  RawIdentity identity;
  UniqueFd descriptor;
};

// "{label} `{path}`: {reason}", the path rendered as text with invalid UTF-8 replaced.
VelmoraError message(std::string_view label, const std::filesystem::path& path, std::string_view reason);

// ENOTDIR and ELOOP become the symlink reason; every other number an Io error.
VelmoraError path_error(std::string_view label, const std::filesystem::path& path, int error_number);

inline constexpr std::string_view kSymlinkReason = "the path contains a symlink or a non-directory component";

// Opens a trusted absolute directory from "/" one component at a time, following no link.
// Refuses a path that is not a normalised absolute path and any symbolic link on the way.
Result<UniqueFd> open_absolute_directory_nofollow(const std::filesystem::path& path, std::string_view label);

// Pins the parent of `target` below `root`. Nothing when an intermediate directory is
// missing and `create_parents` is false; with it, missing directories are created (0700 when
// `is_private`, else 0755) and their parent synced. A concurrent creator is accepted.
Result<std::optional<ConfinedTarget>> open_confined_target(const std::filesystem::path& root,
                                                           const std::filesystem::path& target, bool create_parents,
                                                           bool is_private, std::string_view label);

// Opens a name of the pinned parent read-only (no follow, non-blocking); nothing when absent.
Result<std::optional<UniqueFd>> open_named_file(const ConfinedTarget& target, std::string_view name,
                                                const std::filesystem::path& path, std::string_view label);

// A no-follow stat of a name; nothing when absent. Links, sockets and directories are present.
Result<std::optional<RawIdentity>> raw_identity_at(const ConfinedTarget& target, std::string_view name,
                                                   const std::filesystem::path& path, std::string_view label);

Result<void> require_raw_identity(const ConfinedTarget& target, std::string_view name, const RawIdentity& expected,
                                  const std::filesystem::path& path, std::string_view label, std::string_view stage);

Result<ActualEntry> capture_actual_entry(const ConfinedTarget& target, std::string_view name,
                                         const std::filesystem::path& path, std::string_view label);

Result<void> require_actual_entry(const ConfinedTarget& target, std::string_view name, const ActualEntry& expected,
                                  const std::filesystem::path& path, std::string_view label, std::string_view stage);

// The name must not open; an entry that does is left alone and reported.
Result<void> ensure_name_absent(const ConfinedTarget& target, std::string_view name, const std::filesystem::path& path,
                                std::string_view label, std::string_view stage);

// The name must open to the same device and inode as `held`, both passing the metadata rules.
// `held` stays open and belongs to the caller.
Result<void> ensure_name_identity(const ConfinedTarget& target, std::string_view name, int held, bool is_private,
                                  const std::filesystem::path& path, std::string_view label, std::string_view stage);

// Regular file, one link, owned by the effective user; permission bits exactly 0600 when private.
Result<void> validate_file_metadata(const struct stat& st, bool is_private, const std::filesystem::path& path,
                                    std::string_view label);

// A directory with permission bits exactly 0700 owned by the effective user.
Result<void> validate_private_parent_metadata(mode_t mode, uid_t owner, const std::filesystem::path& path,
                                              std::string_view label);

// fsync of the pinned parent.
Result<void> sync_directory(const ConfinedTarget& target);

// unlinkat of a name of the pinned parent; any failure, ENOENT included, is an Io error.
Result<void> unlink(const ConfinedTarget& target, std::string_view name);

// fstat of a descriptor as a Result.
using platform::fstat_fd;

// fstat of the pinned parent, then validate_private_parent_metadata.
Result<void> require_private_parent(const ConfinedTarget& target, const std::filesystem::path& path,
                                    std::string_view label);

// True for an Io error carrying this errno.
bool has_errno(const VelmoraError& error, int error_number) noexcept;

// An Io error's own text ("{description} (os error N)"), any other error's text.
std::string os_error_text(const VelmoraError& error);

}  // namespace velmora::confined_fs
