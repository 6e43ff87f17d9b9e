#pragma once
// Exact removal: a file (or a stale Unix socket) is removed only while it is still the entry
// the caller identified by its FileIdentity. The name is first moved aside to a quarantine name
// of the same pinned parent (an exclusive rename, counters 128 to 191), verified there, and
// only then unlinked. A failure after the move puts the entry back under its name when that
// name is still free, or leaves it under the quarantine name; no entry that was not
// identified is ever removed. Synchronous, no lock, blocks in kernel calls.
//
// Also here: the rollbacks that undo the removal commit of a compare-and-replace.

#include <filesystem>
#include <string_view>

#include "confined_fs/entry_read.hpp"
#include "confined_fs/identity.hpp"
#include "confined_fs/target.hpp"

namespace velmora::confined_fs {

Result<void> remove_exact_named_entry(const std::filesystem::path& root, const std::filesystem::path& target,
                                      const FileIdentity& expected, std::string_view label);

// Module-internal rollbacks. Each leaves the caller's descriptors open.

// Moves whatever sits at the quarantine name back to the target name when that name is free;
// otherwise leaves it quarantined. Syncs the parent either way.
Result<void> restore_or_preserve_quarantined_entry(const ConfinedTarget& target, std::string_view quarantine,
                                                   const std::filesystem::path& path, std::string_view label);

// Undoes a removal commit whose quarantined entry was captured as `quarantined`.
Result<void> rollback_actual_remove(const ConfinedTarget& target, std::string_view quarantine,
                                    const ActualEntry& quarantined, const std::filesystem::path& path,
                                    std::string_view label);

// Undoes a removal commit while `held` (the removed file) is still linked by the quarantine name.
Result<void> rollback_removed_target(const ConfinedTarget& target, std::string_view quarantine, int held,
                                     bool is_private, const std::filesystem::path& path, std::string_view label);

// Brings back a removed file after its final unlink failed, by its link count: re-created
// from its bytes (0 links), moved back (1 link) or only reported (2 or more).
Result<void> rollback_removal_cleanup_error(const ConfinedTarget& target, std::string_view quarantine,
                                            const ConfinedEntry& removed, bool is_private,
                                            const std::filesystem::path& path, std::string_view label);

// An exclusive rename inside the pinned parent, as an Io error on failure.
Result<void> rename_exclusive(const ConfinedTarget& target, std::string_view from, std::string_view to);

}  // namespace velmora::confined_fs
