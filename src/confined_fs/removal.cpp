/*
 * Removes an identified entry by renaming it to a quarantine name, checking it there and only then
 * unlinking it; the remaining functions put entries back when a removal fails. The rename comes
 * first because unlink works on a name, not on an inode, and a name can change hands between a
 * check and the call. Moves go through rename_exclusive, so none of them can overwrite an entry
 * that appeared in the meantime. The rollbacks differ in what they trust as proof of identity: a
 * raw lookup, a captured entry or an open descriptor.
 */
#include "confined_fs/removal.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "confined_fs/stage_hook.hpp"
#include "confined_fs/temporary.hpp"
#include "platform/fs.hpp"
#include "text/text.hpp"

namespace velmora::confined_fs {

namespace {

// Steps 5a to 5h of an exact removal: verify the quarantined entry and unlink it.
Result<void> finish_exact_removal(const std::filesystem::path& root, const std::filesystem::path& path,
                                  const ConfinedTarget& target, std::string_view quarantine,
                                  const RawIdentity& observed, std::string_view label) {
  // The name may have been given to another entry between the caller's lookup and the rename, and
  // the rename would then have moved that one. Comparing with the identity taken before the move
  // detects this while everything still exists.
  const auto quarantined = TRY(raw_identity_at(target, quarantine, path, label));
  if (!quarantined || *quarantined != observed) {
    return message(label, path, "a different entry was quarantined; it will be restored or preserved");
  }
  TRY(verify_parent_identity(root, path, target, "after exact named-entry quarantine", label));
  constexpr std::string_view before_unlink = "immediately before exact named-entry unlink";
  TRY(verify_parent_identity(root, path, target, before_unlink, label));
  // Kept directly before the unlink, after the parent checks, to leave as little time as possible
  // for the quarantine name to change.
  TRY(require_raw_identity(target, quarantine, observed, path, label, before_unlink));
  TRY(unlink(target, quarantine));
  // Anything found now arrived after the unlink, since the verified entry has lost this name. It
  // is reported, not deleted.
  if (TRY(raw_identity_at(target, quarantine, path, label))) {
    return message(label, path, "a new quarantine-name occupant appeared after unlink; it was preserved");
  }
  // An fsync of the directory is what makes the missing name durable; without it the entry could
  // return after a crash.
  TRY(sync_directory(target));
  return verify_parent_identity(root, path, target, "after exact named-entry unlink", label);
}

}  // namespace

// The kernel tests the destination and moves the entry in one step, so callers need no separate
// check to avoid overwriting. The errno stays in the error, which lets the quarantine loop
// recognise an occupied name.
Result<void> rename_exclusive(const ConfinedTarget& target, std::string_view from, std::string_view to) {
  return platform::rename_in_directory(target.parent.get(), from, to, platform::RenameMode::exclusive);
}

Result<void> remove_exact_named_entry(const std::filesystem::path& root, const std::filesystem::path& path,
                                      const FileIdentity& expected, std::string_view label) {
  auto pinned = TRY(open_confined_target(root, path, false, false, label));
  if (!pinned) return message(label, path, "the target parent does not exist");
  const ConfinedTarget& target = *pinned;

  // The entry is examined by name without being opened, because a Unix socket, which is also
  // accepted here, cannot be opened with open(2).
  const auto raw = TRY(raw_identity_at(target, target.name, path, label));
  if (!raw) return message(label, path, "the expected named entry does not exist; nothing was removed");
  if (raw->device != expected.device || raw->inode != expected.inode) {
    return message(label, path, "the named entry changed identity before removal; it was preserved");
  }
  if (!S_ISREG(raw->mode) && !S_ISSOCK(raw->mode)) {
    return message(label, path, "the exact named entry is neither a regular file nor a Unix socket");
  }
  // From here on this full record is the reference. The caller's FileIdentity holds only device
  // and inode, whereas this one also carries the mode.
  const RawIdentity observed = *raw;
  TRY(verify_parent_identity(root, path, target, "before exact named-entry removal", label));

  std::string quarantine;
  // Tries one candidate name after another until a rename succeeds. If the names for 128 and 129
  // are occupied by leftovers, the entry lands on the name for 130 and the leftovers are
  // untouched.
  for (std::uint64_t counter = kExactRemovalCounterFirst; counter < kExactRemovalCounterFirst + kCounterAttempts;
       ++counter) {
    std::string candidate = temporary_name(path, counter);
    auto moved = rename_exclusive(target, target.name, candidate);
    if (moved) {
      quarantine = std::move(candidate);
      break;
    }
    // Only an occupied name justifies another attempt. Any other failure ends the loop with the
    // entry still under its own name, so there is nothing to roll back.
    if (has_errno(moved.error(), EEXIST)) continue;
    return message(label, path,
                   fmt::format("the exact named entry could not be quarantined: {}", os_error_text(moved.error())));
  }
  // Still empty only when every candidate was occupied; the entry has not moved.
  if (quarantine.empty()) {
    return message(label, path, "could not reserve an exact-removal quarantine name in the pinned parent");
  }

  reach_stage("after exact named-entry quarantine", quarantine);
  auto finished = finish_exact_removal(root, path, target, quarantine, observed, label);
  if (finished) return {};
  // The entry has left its name, so each failure in the finishing steps must pass through the
  // rollback. If the unlink already succeeded and a later step such as the sync failed, the
  // rollback normally finds the quarantine name empty and reports that as well.
  return combine_rollback_error(std::move(finished).error(),
                                restore_or_preserve_quarantined_entry(target, quarantine, path, label));
}

Result<void> restore_or_preserve_quarantined_entry(const ConfinedTarget& target, std::string_view quarantine,
                                                   const std::filesystem::path& path, std::string_view label) {
  const auto quarantined = TRY(raw_identity_at(target, quarantine, path, label));
  if (!quarantined) {
    return message(label, path, "the quarantined entry disappeared; every remaining entry was preserved");
  }
  // Success does not prove that the entry is back under its name: this branch also returns success
  // when the sync works. A caller that needs the difference has to look at the names.
  if (TRY(raw_identity_at(target, target.name, path, label))) {
    // The name was taken meanwhile: the quarantined entry stays where it is.
    return sync_directory(target);
  }
  auto moved = rename_exclusive(target, quarantine, target.name);
  if (!moved) {
    return message(label, path,
                   fmt::format("the quarantined entry was preserved but could not be restored to its original name: {}",
                               os_error_text(moved.error())));
  }
  constexpr std::string_view stage = "after quarantine rollback";
  reach_stage(stage, target.name);
  // Compares with what the quarantine name held just before this rename, not with the identity the
  // removal was asked for, because even a wrongly quarantined entry has to go back.
  const auto restored = TRY(raw_identity_at(target, target.name, path, label));
  if (!restored || *restored != *quarantined) {
    return message(label, path,
                   fmt::format("the raw entry identity changed {}; every observed entry was preserved", stage));
  }
  return sync_directory(target);
}

Result<void> rollback_actual_remove(const ConfinedTarget& target, std::string_view quarantine,
                                    const ActualEntry& quarantined, const std::filesystem::path& path,
                                    std::string_view label) {
  constexpr std::string_view before = "before exact removal rollback";
  reach_stage(before, target.name);
  // Unlike restore_or_preserve_quarantined_entry, this rollback treats an occupied target name as
  // an error. An entry that appears after this check is still not overwritten, because the rename
  // is exclusive.
  if (TRY(raw_identity_at(target, target.name, path, label))) {
    return message(label, path, fmt::format("an entry appeared {}; it was preserved", before));
  }
  // Confirms that the quarantine name still holds the captured entry, so a stranger is not moved
  // to the target name.
  TRY(require_actual_entry(target, quarantine, quarantined, path, label, before));
  auto moved = rename_exclusive(target, quarantine, target.name);
  if (!moved) {
    return message(label, path,
                   fmt::format("exact removal rollback could not restore the quarantined entry: {}",
                               os_error_text(moved.error())));
  }
  TRY(require_actual_entry(target, target.name, quarantined, path, label, "after exact removal rollback"));
  return sync_directory(target);
}

Result<void> rollback_removed_target(const ConfinedTarget& target, std::string_view quarantine, int held,
                                     bool is_private, const std::filesystem::path& path, std::string_view label) {
  constexpr std::string_view before = "before removal rollback";
  // Both names are checked before the move: the target name must be free, and the quarantine name
  // must still lead to the held file. A failure of either check leaves the names as they are.
  TRY(ensure_name_absent(target, target.name, path, label, before));
  TRY(ensure_name_identity(target, quarantine, held, is_private, path, label, before));
  auto moved = rename_exclusive(target, quarantine, target.name);
  if (!moved) {
    return message(
        label, path,
        fmt::format("post-commit validation failed and removal rollback failed: {}", os_error_text(moved.error())));
  }
  TRY(ensure_name_identity(target, target.name, held, is_private, path, label, "after removal rollback"));
  return sync_directory(target);
}

Result<void> rollback_removal_cleanup_error(const ConfinedTarget& target, std::string_view quarantine,
                                            const ConfinedEntry& removed, bool is_private,
                                            const std::filesystem::path& path, std::string_view label) {
  // The link count of the open descriptor shows what the failed cleanup really did, which its
  // error alone does not tell. The descriptor keeps the inode readable even with no name left.
  const struct stat st = TRY(fstat_fd(removed.file.get()));
  if (st.st_nlink == 0) {
    TRY(ensure_name_absent(target, target.name, path, label, "before recreating the removed target"));
    // With no links there is nothing to rename back, so the content is written to a recovery entry
    // first and that entry is moved to the target name. If the move fails, the message names the
    // recovery entry so the bytes can be found.
    const PreparedTemporary recovery = TRY(preserve_recovery_copy(target, path, removed, is_private, label));
    auto moved = rename_exclusive(target, recovery.name, target.name);
    if (!moved) {
      return message(label, path,
                     fmt::format("the removed target was preserved in recovery entry `{}` but could not be restored "
                                 "to its original name: {}",
                                 text::lossy_utf8(recovery.name), os_error_text(moved.error())));
    }
    // Checked against the recovery descriptor because the file is now a different inode. A
    // FileIdentity taken from the removed file no longer matches it.
    TRY(ensure_name_identity(target, target.name, recovery.file.get(), is_private, path, label,
                             "after recreating the removed target"));
    return sync_directory(target);
  }
  // One link is expected to be the quarantine name, and the called rollback verifies that before
  // it moves anything. With two or more links the other names are unknown, so no name is touched.
  if (st.st_nlink == 1) return rollback_removed_target(target, quarantine, removed.file.get(), is_private, path, label);
  return message(
      label, path,
      fmt::format("the removed inode unexpectedly has {} links; all remaining links were preserved", st.st_nlink));
}

}  // namespace velmora::confined_fs
