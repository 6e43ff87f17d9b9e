#pragma once
// Confined reads: every read of a project, IDE, configuration or private state file.
//
// `root` must be a normalised absolute directory (a symbolic link on its path is refused) and
// `target` an absolute path strictly below it. A read is bounded in size, never follows a
// symbolic link, accepts only a single-linked regular file owned by the effective user, and is
// verified again after the bytes are in memory: a file that changed, was substituted, appeared
// or moved while it was read makes the read fail (never retried). An absent file, or an absent
// directory between the root and the file, is the empty result; nothing is created. A refusal
// is a Message error "{label} `{path}`: {reason}", a failed system call an Io error. Blocks the
// calling thread in kernel calls; takes no lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "confined_fs/identity.hpp"
#include "error/result.hpp"

namespace velmora::confined_fs {

Result<std::optional<std::string>> read_optional_with_policy(const std::filesystem::path& root,
                                                             const std::filesystem::path& target,
                                                             ConfinedReadPolicy policy, std::string_view label);
// The same with the identity (device and inode) of the file read, for an identity-bound update.
Result<std::optional<ConfinedSnapshot>> read_optional_snapshot_with_policy(const std::filesystem::path& root,
                                                                           const std::filesystem::path& target,
                                                                           ConfinedReadPolicy policy,
                                                                           std::string_view label);

// A private read: the file must have mode 0600 and, when it exists, its parent must be a
// directory owned by the effective user with mode 0700. Returns the bytes with the identity
// (device and inode) of the file read, which authorises a later identity-bound update or
// exact removal.
Result<std::optional<ConfinedSnapshot>> read_optional_private_trusted_parent_snapshot(
    const std::filesystem::path& root, const std::filesystem::path& target, std::uint64_t max_bytes,
    std::string_view label);

// The private read without the identity.
Result<std::optional<std::string>> read_optional_private_trusted_parent(const std::filesystem::path& root,
                                                                        const std::filesystem::path& target,
                                                                        std::uint64_t max_bytes,
                                                                        std::string_view label);

}  // namespace velmora::confined_fs
