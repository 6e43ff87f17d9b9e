#pragma once
// The hidden entries placed next to a target (temporary files, quarantine names, recovery
// entries) and the helpers every confined operation shares: a written and flushed temporary
// file, the recovery copy of bytes that would otherwise be lost, the re-verification of a
// pinned parent, the identity-bound deletion of a name we hold open, and joining a failure
// with the failure of its rollback. Synchronous; no lock; blocks in kernel calls.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "confined_fs/entry_read.hpp"
#include "confined_fs/target.hpp"

namespace velmora::confined_fs {

// Counter ranges that keep the kinds of hidden entries apart within one nanosecond.
inline constexpr std::uint64_t kTemporaryCounterFirst = 0;       // temporary files and recovery entries
inline constexpr std::uint64_t kRemovalCommitCounterFirst = 64;  // quarantine of a removal commit
inline constexpr std::uint64_t kExactRemovalCounterFirst = 128;  // quarantine of an exact removal
inline constexpr std::uint64_t kCounterAttempts = 64;

// ".{name}.velmora-{pid}-{nanos}-{counter}": {name} is the target's final component when it is
// valid UTF-8, else "confined-target"; {nanos} is the wall clock since the epoch, read anew.
std::string temporary_name(const std::filesystem::path& target, std::uint64_t counter);

// A fully written, flushed file under a temporary name of the target's parent. After a
// creation or replacement, `file` is the descriptor of the committed file.
struct PreparedTemporary {
  std::string name;
  UniqueFd file;
};

// Creates the first free temporary name (counters 0 to 63, exclusive create, mode 0600), writes
// the bytes, sets the permission bits (0600 when private, else the mode source's bits with
// set-id and sticky bits, else as created), flushes and verifies it by identity. On failure
// nothing of ours is left behind (unless deleting it failed too, which the error then says).
Result<PreparedTemporary> prepare_temporary(const ConfinedTarget& target, const std::filesystem::path& path,
                                            std::string_view bytes, const ConfinedEntry* mode_source, bool is_private,
                                            std::string_view label);

// Keeps the entry's bytes in a fresh recovery entry (a temporary that stays) and syncs the
// parent. No confined operation ever deletes a recovery entry.
Result<PreparedTemporary> preserve_recovery_copy(const ConfinedTarget& target, const std::filesystem::path& path,
                                                 const ConfinedEntry& entry, bool is_private, std::string_view label);

// Resolves the target afresh from the root (creating nothing) and requires the same parent
// directory (device and inode) and the same entry name as the pinned target.
Result<void> verify_parent_identity(const std::filesystem::path& root, const std::filesystem::path& path,
                                    const ConfinedTarget& held, std::string_view stage, std::string_view label);

// Deletes `name` when it is present and still the inode of `held`; an absent name is success.
Result<void> cleanup_owned_name_if_present(const ConfinedTarget& target, std::string_view name, int held,
                                           bool is_private, const std::filesystem::path& path, std::string_view label);

// Deletes `name` only while it refers to `held`, then requires the inode to have no link left
// and syncs the parent.
Result<void> unlink_identity_bound_name(const ConfinedTarget& target, std::string_view name, int held, bool is_private,
                                        const std::filesystem::path& path, std::string_view label);

// The failure itself when the rollback succeeded, else "{failure}; {rollback failure}".
VelmoraError combine_rollback_error(VelmoraError failure, const Result<void>& rollback);

}  // namespace velmora::confined_fs
