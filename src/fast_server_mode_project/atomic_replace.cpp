/*
 * Moves one file from an expected state to a new one through a staged sibling and a rename.
 * `replace_path_atomically` checks the current bytes, stages and flushes the replacement, then
 * commits by exchange, exclusive rename or move aside. Since another process can write between the
 * check and the rename, the displaced bytes are read again afterwards, and a mismatch starts a
 * rollback. Names are resolved against the parent directory descriptor held in `ConfinedTarget`,
 * and an entry is deleted only after its identity and contents have been compared.
 */
#include "fast_server_mode_project/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "confined_fs/stage_hook.hpp"
#include "digest/sha256.hpp"
#include "paths/display.hpp"
#include "platform/file_status.hpp"
#include "platform/fs.hpp"
#include "platform/write_all.hpp"
#include "text/text.hpp"

namespace velmora::fast_server_mode_project {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPrivateLimit = 67'108'864;
// Reservation uses attempts 0 to 31, so a name ending in 64 cannot equal one reserved by this
// process, even at the same clock reading.
constexpr std::uint64_t kAsideAttempt = 64;

std::string display_name(std::string_view name) { return paths::display(fs::path(std::string(name))); }

Status rename_entry(const ConfinedTarget& target, std::string_view from, std::string_view to,
                    platform::RenameMode mode) {
  return platform::rename_in_directory(target.parent.get(), from, to, mode);
}

// Works relative to the held directory descriptor, so a parent path renamed meanwhile does not
// redirect the deletion. With flags 0, `unlinkat` refuses directories.
Status unlink_name(const ConfinedTarget& target, std::string_view name) {
  const std::string kernel = TRY(platform::kernel_name(name));
  if (::unlinkat(target.parent.get(), kernel.c_str(), 0) != 0) return IoError::from_errno(errno);
  return ok();
}

// The mode is set through the descriptor because the umask trims the one given at creation, and
// after the write because writing can clear set-ID bits. The flush comes last so that contents and
// mode reach storage before a rename exposes the file.
Status write_temporary(const TemporaryEntry& entry, std::string_view bytes, std::optional<unsigned> permission) {
  TRY(platform::write_all(entry.descriptor.get(), bytes));
  if (permission && ::fchmod(entry.descriptor.get(), *permission) != 0) return IoError::from_errno(errno);
  return platform::flush_to_storage(entry.descriptor.get());
}

// Removes a reserved temporary entry that never became the target, proving it first.
Status clean_up_temporary(const fs::path& root, const ConfinedTarget& target, const TemporaryEntry& entry,
                          std::string_view bytes, std::uint64_t limit, const fs::path& path) {
  TRY(require_confined_name_matches_file(target, entry.name, entry.descriptor.get(), path, "before cleanup proof"));
  const auto expectation = TRY(ConfinedCleanupExpectation::from_file(entry.descriptor.get(), bytes, path));
  TRY(unlink_confined_entry_if_exact(root, target, entry.name, expectation, limit, path));
  return confined_fs::sync_directory(target);
}

// Deletes the displaced bytes under `name` when they are exactly the expected ones.
Result<bool> remove_displaced_if_expected(const fs::path& root, const ConfinedTarget& target, std::string_view name,
                                          std::string_view expected, std::uint64_t limit, const fs::path& path) {
  // A failed read, a missing entry and differing bytes all return false, which tells the caller to
  // roll back. Errors after this point are returned as errors instead.
  auto displaced = read_confined_entry(target, name, limit, path);
  if (!displaced || !*displaced || (*displaced)->bytes != expected) return false;
  const auto expectation = ConfinedCleanupExpectation::from_entry(**displaced);
  // Makes the rename durable before the old bytes are deleted; otherwise a crash could lose the
  // old contents while the new name was not yet on disk.
  TRY(confined_fs::sync_directory(target));
  TRY(unlink_confined_entry_if_exact(root, target, name, expectation, limit, path));
  TRY(confined_fs::sync_directory(target));
  return true;
}

}  // namespace

// For `build.gradle`, process 4321, clock 1700000000000000000 and attempt 0 the name is
// `.build.gradle.velmora-4321-1700000000000000000-0`. A clock before 1970 counts as 0.
std::string temporary_entry_name(const fs::path& target, std::uint64_t attempt) {
  std::string file = target.filename().native();
  if (file.empty() || !text::is_valid_utf8(file)) file = "fast-server-mode";
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format(".{}.velmora-{}-{}-{}", file, ::getpid(), nanos, attempt);
}

// Tries up to 32 names. Only a name already taken moves on to the next attempt; any other failure
// ends the search with that error.
Result<TemporaryEntry> reserve_temporary_entry(const ConfinedTarget& target, const fs::path& path,
                                               unsigned permission) {
  for (std::uint64_t attempt = 0; attempt < 32; ++attempt) {
    std::string name = temporary_entry_name(path, attempt);
    const std::string kernel = TRY(platform::kernel_name(name));
    // `O_EXCL` guarantees that the entry was created here, so an existing file is never opened or
    // truncated. The descriptor is write-only, which is why later checks read the contents back by
    // name.
    const int fd =
        ::openat(target.parent.get(), kernel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permission);
    if (fd >= 0) return TemporaryEntry{std::move(name), UniqueFd(fd)};
    if (errno == EEXIST) continue;
    return fast_mode_path_error(path, errno);
  }
  return path_message("Fast Server Mode could not reserve a temporary file beside `{}`", path);
}

Status require_confined_name_matches_file(const ConfinedTarget& target, std::string_view name, int descriptor,
                                          const fs::path& path, std::string_view phase) {
  const auto held = entry_identity_of(TRY(platform::fstat_fd(descriptor)));
  const auto named = TRY(open_confined_entry_metadata(target, name, path));
  if (!named) {
    return VelmoraError::message(
        fmt::format("Fast Server Mode reserved temporary entry disappeared {}: `{}`", phase, paths::display(path)));
  }
  // Requiring one link on both sides rules out a second name through which the same inode could be
  // changed. Device and inode are compared together because inode numbers repeat across file
  // systems.
  const bool unique = S_ISREG(held.mode) && held.links == 1 && S_ISREG(named->mode) && named->links == 1;
  if (!unique || held.device != named->device || held.inode != named->inode) {
    return VelmoraError::message(fmt::format("Fast Server Mode reserved temporary entry identity changed {}: `{}`",
                                             phase, paths::display(path)));
  }
  return ok();
}

// The expectation only borrows the bytes, so `entry` must outlive it.
ConfinedCleanupExpectation ConfinedCleanupExpectation::from_entry(const ReadEntry& entry) {
  const auto& id = entry.identity;
  return {digest::sha256_hex(entry.bytes), entry.bytes, id.device, id.inode, id.links, id.mode, id.owner};
}

// Identity comes from the open descriptor but the contents from the caller, since the descriptor
// cannot be read. `matches` later confirms that the disk really holds those bytes. `bytes` must
// outlive the result.
Result<ConfinedCleanupExpectation> ConfinedCleanupExpectation::from_file(int descriptor, std::string_view bytes,
                                                                         const fs::path& path) {
  const auto id = entry_identity_of(TRY(platform::fstat_fd(descriptor)));
  if (!S_ISREG(id.mode) || id.links != 1) {
    return path_message("Fast Server Mode reserved temporary entry is not a unique regular file before cleanup: `{}`",
                        path);
  }
  return ConfinedCleanupExpectation{digest::sha256_hex(bytes), bytes, id.device, id.inode, 1, id.mode, id.owner};
}

// Mode and owner count as well, so a chmod or chown since the expectation was taken is enough to
// refuse deletion, even with unchanged contents.
bool ConfinedCleanupExpectation::matches(const ReadEntry& entry) const {
  const auto& id = entry.identity;
  return id.device == device && id.inode == inode && id.links == links && id.mode == mode && id.owner == owner &&
         entry.bytes == bytes && digest::sha256_hex(entry.bytes) == sha256;
}

// The parent is checked first, since an entry found in a directory that has been moved away says
// nothing about the project. A missing entry is an error here, not a deletion already done.
Status unlink_confined_entry_if_exact(const fs::path& root, const ConfinedTarget& target, std::string_view name,
                                      const ConfinedCleanupExpectation& expected, std::uint64_t limit,
                                      const fs::path& path) {
  if (!TRY(confined_target_is_current(root, path, target))) {
    return path_message("the parent directory for `{}` changed before cleanup; the recovery entry was preserved", path);
  }
  const auto entry = TRY(read_confined_entry(target, name, limit, path));
  if (!entry) return path_message("Fast Server Mode recovery entry disappeared before cleanup: `{}`", path);
  if (!expected.matches(*entry)) {
    return path_message(
        "Fast Server Mode recovery entry identity or exact contents changed before cleanup; it was preserved: "
        "`{}`",
        path);
  }
  return unlink_name(target, name);
}

// Everything up to the staging leaves the target alone; the lambda `commit` below makes the
// visible change. The caller's `expected` and `replacement` views must stay valid for the whole
// call.
Status replace_path_atomically(const fs::path& root, const fs::path& path,
                               const std::optional<std::string_view>& expected,
                               const std::optional<std::string_view>& replacement, bool is_private,
                               std::string_view purpose, const std::function<Status()>& before_commit) {
  const std::uint64_t limit = is_private ? kPrivateLimit : kProjectFileLimit;
  const std::string shown = paths::display(path);
  const auto target = TRY(open_confined_target(root, path));
  const auto current = TRY(read_confined_entry(target, target.name, limit, path));
  if (is_private && current) {
    const auto& id = current->identity;
    // The mask drops the file type but keeps the set-ID and sticky bits: 0100600 gives 0600 and
    // passes, while 0100640 gives 0640 and is refused.
    if (id.owner != ::geteuid() || id.links != 1 || (id.mode & 07777) != 0600) {
      return path_message(
          "Fast Server Mode restoration state must be a current-user-owned regular file with one link and "
          "mode 0600: `{}`",
          path);
    }
  }
  // Absent and empty are different states: an expected empty string matches only an existing file
  // of zero bytes, and no expectation matches only a missing file.
  const bool matches_expectation = current ? (expected && current->bytes == *expected) : !expected.has_value();
  if (!matches_expectation) {
    return VelmoraError::message(fmt::format("`{}` changed before {}; it was preserved", shown, purpose));
  }

  std::optional<TemporaryEntry> temporary;
  if (replacement) {
    // Checked before anything is reserved, so an oversized replacement leaves no entry behind. A
    // size equal to the limit is accepted.
    if (replacement->size() > limit) {
      return VelmoraError::message(fmt::format("replacement for `{}` exceeds its bounded size", shown));
    }
    temporary = TRY(reserve_temporary_entry(target, path, is_private ? 0600 : 0644));
    // Stays empty for a new project file, which therefore keeps 0644 as trimmed by the umask: 0644
    // under umask 022, 0600 under umask 077.
    std::optional<unsigned> permission;
    if (is_private) {
      permission = 0600;
    } else if (current) {
      permission = current->identity.mode & 07777;
    }
    TRY(write_temporary(*temporary, *replacement, permission));
  }

  // The commit; a failure of it is followed by the clean-up of the reserved entry.
  const auto commit = [&]() -> Status {
    // Runs before the identity checks so that they also catch changes made while the callback was
    // working.
    if (before_commit) TRY(before_commit());
    confined_fs::reach_stage("before the Fast Server Mode commit", target.name);
    if (!TRY(confined_target_is_current(root, path, target))) {
      return VelmoraError::message(
          fmt::format("the parent directory for `{}` changed before {}; it was preserved", shown, purpose));
    }
    if (temporary) {
      TRY(require_confined_name_matches_file(target, temporary->name, temporary->descriptor.get(), path,
                                             "before commit"));
    }
    if (current && temporary) {
      // The exchange keeps the target name occupied throughout. Afterwards the temporary name
      // holds the displaced file, which is what the next steps inspect.
      TRY(rename_entry(target, temporary->name, target.name, platform::RenameMode::exchange));
      TRY(require_confined_name_matches_file(target, target.name, temporary->descriptor.get(), path,
                                             "after atomic exchange"));
      // `*expected` is valid because `current` exists and passed the comparison above. Success has
      // already synced the directory, so nothing remains to be done.
      if (TRY(remove_displaced_if_expected(root, target, temporary->name, *expected, limit, path))) return ok();
      // The second exchange returns the competing file to the target and the replacement to its
      // temporary name, where the clean-up after the commit can find it.
      auto back = rename_entry(target, temporary->name, target.name, platform::RenameMode::exchange);
      if (!back) {
        return VelmoraError::message(
            fmt::format("`{}` changed during {}; atomic rollback failed and recovery entry `{}` was preserved: {}",
                        shown, purpose, display_name(temporary->name), back.error().text()));
      }
      TRY(confined_fs::sync_directory(target));
      return VelmoraError::message(
          fmt::format("`{}` changed during {}; the competing bytes were restored", shown, purpose));
    }
    if (current) {
      const std::string aside = temporary_entry_name(path, kAsideAttempt);
      // The file is moved aside and checked there, not unlinked directly, because its bytes may
      // have changed since they were read.
      TRY(rename_entry(target, target.name, aside, platform::RenameMode::exclusive));
      if (TRY(remove_displaced_if_expected(root, target, aside, *expected, limit, path))) return ok();
      // Exclusive again, so a file created at the target in the meantime is not overwritten; the
      // entry moved aside then stays under its own name.
      auto back = rename_entry(target, aside, target.name, platform::RenameMode::exclusive);
      if (!back) {
        return VelmoraError::message(fmt::format(
            "`{}` changed during {}; recovery entry `{}` was preserved because rollback could not reclaim the "
            "target: {}",
            shown, purpose, display_name(aside), back.error().text()));
      }
      return VelmoraError::message(
          fmt::format("`{}` changed during {}; the competing bytes were restored", shown, purpose));
    }
    if (temporary) {
      // Exclusive mode makes the rename fail if the target has appeared since the check, where a
      // plain rename would replace it.
      if (auto created = rename_entry(target, temporary->name, target.name, platform::RenameMode::exclusive);
          !created) {
        return VelmoraError::message(
            fmt::format("`{}` changed while {}; it was preserved: {}", shown, purpose, created.error().text()));
      }
      TRY(require_confined_name_matches_file(target, target.name, temporary->descriptor.get(), path, "after commit"));
      return confined_fs::sync_directory(target);
    }
    // Nothing was there and nothing is wanted. The callback and the parent check have still run,
    // so their failures are reported.
    return ok();
  };
  auto committed = commit();
  if (committed || !temporary) return committed;
  // Only a temporary entry still under its own name is cleaned up: after a successful exchange
  // or creation it holds the target (or the competing bytes were swapped back into the target).
  const auto still_temporary = open_confined_entry_metadata(target, temporary->name, path);
  const auto held = platform::fstat_fd(temporary->descriptor.get());
  // If either lookup fails, or the name now leads to another inode, the entry is not treated as
  // ours and is left alone.
  const bool reserved_in_place = still_temporary && *still_temporary && held &&
                                 (*still_temporary)->inode == static_cast<std::uint64_t>(held->st_ino) &&
                                 (*still_temporary)->device == static_cast<std::uint64_t>(held->st_dev);
  if (!reserved_in_place) return committed;
  auto cleaned = clean_up_temporary(root, target, *temporary, *replacement, limit, path);
  if (cleaned) return committed;
  // Both texts are joined so that the reason for the failed commit is not hidden by the failed
  // clean-up.
  return VelmoraError::message(fmt::format("{}; reserved temporary cleanup was preserved: {}", committed.error().text(),
                                           cleaned.error().text()));
}

}  // namespace velmora::fast_server_mode_project
