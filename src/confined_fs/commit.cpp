/*
 * Carries out the final step of a file change inside a pinned parent directory: creating,
 * replacing or removing a target. It checks that the names still refer to the held files, moves
 * entries by rename, checks again and syncs the directory. The old file is unlinked last, so until
 * then a failed check is answered by reversing the rename. The outcome of that rollback is
 * combined with the error that caused it.
 */
#include "confined_fs/commit.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "confined_fs/removal.hpp"
#include "confined_fs/stage_hook.hpp"
#include "platform/fs.hpp"
#include "text/text.hpp"

namespace velmora::confined_fs {

namespace {

constexpr std::string_view kBeforeCommit = "immediately before commit";
constexpr std::string_view kAfterCommit = "immediately after commit";

// After the swap each file sits under the other's name, so a second call with the same names
// undoes the first.
Result<void> exchange(const ConfinedTarget& target, std::string_view a, std::string_view b) {
  return platform::rename_in_directory(target.parent.get(), a, b, platform::RenameMode::exchange);
}

// The commit step's inputs under short names, and its rollbacks.
class Commit {
 public:
  explicit Commit(const CommitRequest& r) : r_(r), t_(r.target), name_(r.target.name) {}

  // A temporary without a current file means creation, both together mean replacement, and no
  // temporary means removal. Removal dereferences `current`, so a request must carry at least one
  // of the two.
  Result<void> run() {
    TRY(before_move());
    if (r_.temporary && !r_.current) return create();
    if (r_.temporary) return replace();
    return remove();
  }

 private:
  VelmoraError refuse(std::string_view reason) const { return message(r_.label, r_.path, reason); }

  Result<void> same(std::string_view name, int held, std::string_view stage) const {
    return ensure_name_identity(t_, name, held, r_.is_private, r_.path, r_.label, stage);
  }
  // `same` ties a name to a descriptor held since before the move; this ties it to whatever was
  // captured there after the move, even if that is some other file.
  Result<void> same_actual(std::string_view name, const ActualEntry& entry, std::string_view stage) const {
    return require_actual_entry(t_, name, entry, r_.path, r_.label, stage);
  }
  Result<ActualEntry> capture(std::string_view name) const { return capture_actual_entry(t_, name, r_.path, r_.label); }
  Result<void> parent_unchanged(std::string_view stage) const {
    return verify_parent_identity(r_.root, r_.path, t_, stage, r_.label);
  }
  const std::string& temp_name() const { return r_.temporary->name; }
  int temp_file() const { return r_.temporary->file.get(); }
  int current_file() const { return r_.current->file.get(); }

  Result<void> before_move() {
    // The hook runs first, so the checks below also see what it changed. Up to the end of this
    // method nothing has been moved, and a failure needs no rollback.
    if (r_.hook && *r_.hook) TRY((*r_.hook)());
    TRY(parent_unchanged(kBeforeCommit));
    if (r_.check_private_parent) TRY(require_private_parent(t_, r_.path, r_.label));
    if (r_.current) {
      TRY(same(name_, current_file(), kBeforeCommit));
    } else {
      TRY(ensure_name_absent(t_, name_, r_.path, r_.label, kBeforeCommit));
    }
    if (r_.temporary) TRY(same(temp_name(), temp_file(), kBeforeCommit));
    return {};
  }

  // The entry now at `name` must be the compared file, still holding `expected`.
  bool read_back_matches(std::string_view name) const {
    auto entry = read_entry(t_, name, r_.max_bytes, r_.is_private, r_.path, r_.label);
    if (!entry || !*entry) return false;
    const auto moved = fstat_fd((*entry)->file.get());
    // The entry was opened afresh by name, so device and inode are compared with the held
    // descriptor: another file could hold the same bytes.
    const auto compared = fstat_fd(current_file());
    if (!moved || !compared || moved->st_dev != compared->st_dev || moved->st_ino != compared->st_ino) return false;
    // A request without `expected` counts as a mismatch, so replacement and removal can't succeed
    // without it.
    return r_.expected && (*entry)->bytes == *r_.expected;
  }

  Result<void> create() {
    // The exclusive rename fails if a target has turned up since the absence check, instead of
    // overwriting it. Nothing has moved then, so no rollback follows.
    auto moved = rename_exclusive(t_, temp_name(), name_);
    if (!moved) {
      return refuse(
          fmt::format("the target changed during creation; it was preserved: {}", os_error_text(moved.error())));
    }
    auto created = capture(name_);
    if (!created) return combine_rollback_error(std::move(created).error(), rollback_created_target());
    // The checks sit in a lambda so that TRY leaves only the lambda: the failure lands in
    // `verified` and can still be rolled back. The other moves use the same pattern.
    auto verified = [&]() -> Result<void> {
      TRY(same(name_, temp_file(), "immediately after creation commit"));
      TRY(sync_directory(t_));
      return parent_unchanged(kAfterCommit);
    }();
    if (!verified) return combine_rollback_error(std::move(verified).error(), rollback_actual_create(*created));
    return {};
  }

  Result<void> replace() {
    // From here to the unlink, the new file is at the target name and the old one at the temporary
    // name.
    TRY(exchange(t_, temp_name(), name_));
    auto new_entry = capture(name_);
    if (!new_entry) return combine_rollback_error(std::move(new_entry).error(), rollback_replaced_target());
    auto old_entry = capture(temp_name());
    if (!old_entry) return combine_rollback_error(std::move(old_entry).error(), rollback_replaced_target());
    const ActualEntry& n = *new_entry;
    const ActualEntry& o = *old_entry;

    constexpr std::string_view after = "immediately after replacement commit";
    auto swapped = [&]() -> Result<void> {
      TRY(same(name_, temp_file(), after));
      return same(temp_name(), current_file(), after);
    }();
    if (!swapped) return combine_rollback_error(std::move(swapped).error(), rollback_actual_exchange(n, o));
    // A write into the old file keeps its inode, so the identity checks above can't notice it;
    // comparing the bytes does.
    if (!read_back_matches(temp_name())) {
      return combine_rollback_error(refuse("the target changed during replacement; the competing bytes were restored"),
                                    rollback_actual_exchange(n, o));
    }
    // The swap is synced before the old file is deleted, while swapping back is still possible.
    auto synced = [&]() -> Result<void> {
      TRY(sync_directory(t_));
      return parent_unchanged(kAfterCommit);
    }();
    if (!synced) return combine_rollback_error(std::move(synced).error(), rollback_actual_exchange(n, o));
    auto deleted = unlink_identity_bound_name(t_, temp_name(), current_file(), r_.is_private, r_.path, r_.label);
    if (!deleted) return combine_rollback_error(std::move(deleted).error(), rollback_replacement_cleanup_error());
    return {};
  }

  // Renames the target to a spare name instead of unlinking it at once, so that its identity and
  // bytes can be checked and the move undone.
  Result<void> remove() {
    std::string quarantine;
    for (std::uint64_t counter = kRemovalCommitCounterFirst; counter < kRemovalCommitCounterFirst + kCounterAttempts;
         ++counter) {
      std::string candidate = temporary_name(r_.path, counter);
      // Repeated for each candidate, since the target may have changed during the previous
      // attempt.
      TRY(same(name_, current_file(), "immediately before removal commit"));
      auto moved = rename_exclusive(t_, name_, candidate);
      if (moved) {
        quarantine = std::move(candidate);
        break;
      }
      // The candidate name is taken, so the next counter is tried; any other error ends the
      // removal with the target still in place.
      if (has_errno(moved.error(), EEXIST)) continue;
      return refuse(fmt::format("the target could not be quarantined for removal: {}", os_error_text(moved.error())));
    }
    // Every candidate name was taken and nothing has been moved.
    if (quarantine.empty()) return refuse("could not reserve a quarantine entry in the pinned parent directory");

    auto captured = capture(quarantine);
    if (!captured) {
      return combine_rollback_error(
          std::move(captured).error(),
          rollback_removed_target(t_, quarantine, current_file(), r_.is_private, r_.path, r_.label));
    }
    const ActualEntry& q = *captured;
    // Undoes the move for the checks up to the sync. A failed unlink takes another route, because
    // the file may already be gone.
    const auto undo = [&] { return rollback_actual_remove(t_, quarantine, q, r_.path, r_.label); };

    constexpr std::string_view after = "immediately after removal commit";
    // The target name must now be vacant: an entry there was made by someone else after the move.
    auto moved_aside = [&]() -> Result<void> {
      TRY(ensure_name_absent(t_, name_, r_.path, r_.label, after));
      return same(quarantine, current_file(), after);
    }();
    if (!moved_aside) return combine_rollback_error(std::move(moved_aside).error(), undo());
    if (!read_back_matches(quarantine)) {
      return combine_rollback_error(refuse("the target changed during removal; the competing bytes were restored"),
                                    undo());
    }
    auto synced = [&]() -> Result<void> {
      TRY(sync_directory(t_));
      return parent_unchanged(kAfterCommit);
    }();
    if (!synced) return combine_rollback_error(std::move(synced).error(), undo());
    auto deleted = unlink_identity_bound_name(t_, quarantine, current_file(), r_.is_private, r_.path, r_.label);
    if (!deleted) {
      return combine_rollback_error(
          std::move(deleted).error(),
          rollback_removal_cleanup_error(t_, quarantine, *r_.current, r_.is_private, r_.path, r_.label));
    }
    return {};
  }

  // Rollbacks by held descriptors, before the committed names' identities are known.
  Result<void> rollback_created_target() const {
    // Confirms that the name still holds our file, so a rollback doesn't move someone else's
    // entry. The new file then goes back to its temporary name rather than being deleted.
    TRY(same(name_, temp_file(), "before creation rollback"));
    auto moved = rename_exclusive(t_, name_, temp_name());
    if (!moved) {
      return refuse(
          fmt::format("post-commit validation failed and creation rollback failed: {}", os_error_text(moved.error())));
    }
    TRY(same(temp_name(), temp_file(), "after creation rollback"));
    return sync_directory(t_);
  }

  Result<void> rollback_replaced_target() const {
    constexpr std::string_view before = "before replacement rollback";
    // Both names are checked before the swap and again after it, because the swap acts on names
    // and not on the held files.
    TRY(same(name_, temp_file(), before));
    TRY(same(temp_name(), current_file(), before));
    auto swapped = exchange(t_, temp_name(), name_);
    if (!swapped) {
      return refuse(
          fmt::format("post-commit validation failed and replacement rollback failed: {}", swapped.error().text()));
    }
    constexpr std::string_view after = "after replacement rollback";
    TRY(same(name_, current_file(), after));
    TRY(same(temp_name(), temp_file(), after));
    return sync_directory(t_);
  }

  // Rollbacks by the identities captured right after the move.
  Result<void> rollback_actual_create(const ActualEntry& created) const {
    constexpr std::string_view before = "before exact creation rollback";
    reach_stage(before, temp_name());
    // The temporary name must be vacant to take the file back. The exclusive rename below also
    // covers an entry that appears after this test.
    if (TRY(raw_identity_at(t_, temp_name(), r_.path, r_.label))) {
      return refuse(fmt::format("an entry appeared {}; it was preserved", before));
    }
    TRY(same_actual(name_, created, before));
    auto moved = rename_exclusive(t_, name_, temp_name());
    if (!moved) {
      return refuse(fmt::format("exact creation rollback could not restore the committed entry: {}",
                                os_error_text(moved.error())));
    }
    TRY(same_actual(temp_name(), created, "after exact creation rollback"));
    return sync_directory(t_);
  }

  // `n` was captured at the target name and `o` at the temporary name; after the swap they must
  // have traded places. Because it goes by captured entries, this also puts back a competing file
  // that was swapped out in place of the expected one.
  Result<void> rollback_actual_exchange(const ActualEntry& n, const ActualEntry& o) const {
    constexpr std::string_view before = "before exact exchange rollback";
    TRY(same_actual(name_, n, before));
    TRY(same_actual(temp_name(), o, before));
    TRY(exchange(t_, temp_name(), name_));
    constexpr std::string_view after = "after exact exchange rollback";
    TRY(same_actual(name_, o, after));
    TRY(same_actual(temp_name(), n, after));
    return sync_directory(t_);
  }

  // Deleting the swapped-out old file failed: decide by its link count.
  Result<void> rollback_replacement_cleanup_error() const {
    const struct stat st = TRY(fstat_fd(current_file()));
    // With no links left, the old bytes are reachable only through the held descriptor, so they
    // are copied to a recovery entry. The new file stays at the target name, and the commit still
    // reports an error.
    if (st.st_nlink == 0) {
      const PreparedTemporary recovery = TRY(preserve_recovery_copy(t_, r_.path, *r_.current, r_.is_private, r_.label));
      return refuse(
          fmt::format("the original inode was already unlinked; its bytes were preserved in recovery entry `{}`",
                      text::lossy_utf8(recovery.name)));
    }
    // With one link the old file should still be at the temporary name, which the rollback
    // verifies before swapping back. With 2 or more links nothing is touched.
    if (st.st_nlink == 1) return rollback_replaced_target();
    return refuse(
        fmt::format("the original inode unexpectedly has {} links; all remaining links were preserved", st.st_nlink));
  }

  // References into the caller's request, which must outlive this object.
  const CommitRequest& r_;
  const ConfinedTarget& t_;
  const std::string& name_;
};

}  // namespace

Result<void> commit_step(const CommitRequest& request) { return Commit(request).run(); }

}  // namespace velmora::confined_fs
