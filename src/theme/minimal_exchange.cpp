/*
 * Replaces or renames entries of one bound directory after checking that they hold the expected
 * bytes, and tries to undo the change when the result cannot be proven. A replacement is written
 * to a temporary sibling, the old entry is read a second time, and the two names are exchanged, so
 * the old text stays on disk under the temporary name until both names are verified. If that proof
 * fails, rollback_bound_exchange decides from recorded identities and contents which entries to
 * put back, remove or keep. Renames follow the same pattern: check, move without overwriting,
 * prove, and move back on failure.
 */
#include "theme/minimal_exchange.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "error/io_error.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "text/text.hpp"
#include "theme/minimal_durable_steps.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr int kTemporaryAttempts = 100;

VelmoraError exchange_refusal(std::string text) { return VelmoraError::message(std::move(text)); }

// The nanosecond part is padded to nine digits so that the digits read as one number: 5 s and 42
// ns give 5000000042, where unpadded text would give 542. A clock set before 1970 gives "0"; the
// attempt number in the temporary name still tells the candidates apart.
std::string now_nanos() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return "0";
  if (now.tv_sec == 0) return fmt::format("{}", now.tv_nsec);
  return fmt::format("{}{:09}", now.tv_sec, now.tv_nsec);
}

fs::path sibling(const UnixBoundTarget& target, std::string_view name) {
  return target.path().parent_path() / std::string(name);
}

struct ReadEntry {
  std::string bytes;
  TargetIdentity identity;
};

// Bytes and identity both come from the one opened entry, so a caller that compares them is not
// mixing two files that held the name in turn.
Result<ReadEntry> read_entry(const UnixBoundTarget& target, std::string_view name, const fs::path& display) {
  const OpenedEntry opened = TRY(target.open_regular_entry(name, display));
  std::string bytes = TRY(read_bounded_open_file(opened.descriptor.get(), display, opened.metadata));
  return ReadEntry{std::move(bytes), TargetIdentity::of(opened.metadata)};
}

// write may take fewer bytes than asked: if 4 of 10 are accepted, the view shrinks to the other 6
// and the loop goes on. A call interrupted by a signal is repeated with the same bytes.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// The step is noted only after the exchange succeeded, so a failed call does not add to the count.
Status exchange_names(const UnixBoundTarget& target, std::string_view a, std::string_view b) {
  TRY(platform::rename_in_directory(target.parent_descriptor(), a, b, platform::RenameMode::exchange));
  note_durable_step();
  return ok();
}

// Expects a finished temporary file and an identity for each side. After the exchange the target
// name should hold the replacement and the temporary name the pre-image; `proven` checks both.
Status commit_exchange(const UnixBoundTarget& target, const std::string& temporary, const TargetIdentity& pre_identity,
                       const TargetIdentity& replacement_identity, std::string_view pre_image,
                       std::string_view replacement, std::string_view label, const ExchangeStageHook& hook) {
  const std::string& name = target.entry_name();
  if (auto exchanged = exchange_names(target, temporary, name); !exchanged) {
    return exchange_refusal(fmt::format("failed to atomically exchange `{}` while {}: {}", paths::display(target.path()),
                                        label, exchanged.error().text()));
  }
  if (hook) hook(target, temporary);
  // The directory is synced inside the proof, so a failed sync also leads to the exchange-back
  // while the pre-image still exists.
  auto proven = [&]() -> Status {
    TRY(verify_bound_regular_entry(target, name, target.path(), replacement_identity, replacement));
    TRY(verify_bound_regular_entry(target, temporary, sibling(target, temporary), pre_identity, pre_image));
    return target.sync_parent();
  }();
  if (proven) {
    // The pre-image is the only copy to go back to, so it is unlinked only after both names are
    // proven. The second sync covers this removal.
    TRY(target.unlink_entry(temporary));
    return target.sync_parent();
  }
  // The first failure is kept as text so that each message below leads with it, whatever the
  // rollback reports.
  const std::string cause = proven.error().text();
  auto back = rollback_bound_exchange(target, temporary, replacement_identity, pre_identity, replacement, pre_image);
  // The identities are passed in the order of the names after the exchange: replacement at the
  // target, pre-image at the temporary name.
  if (!back) {
    return exchange_refusal(fmt::format("{}; refusing unsafe post-exchange rollback ({}); bound recovery entries are `{}` and `{}`",
                                        cause, back.error().text(), name, temporary));
  }
  switch (*back) {
    case ExchangeBackOutcome::restored:
      return exchange_refusal(
          fmt::format("{}; the pre-exchange source was atomically restored through the bound parent directory", cause));
    case ExchangeBackOutcome::restored_kept_untrusted:
      return exchange_refusal(fmt::format(
          "{}; the pre-exchange source was atomically restored through the bound parent directory; the displaced "
          "untrusted entry was retained under the bound temporary name",
          cause));
    case ExchangeBackOutcome::replacement_removed_unproven:
      break;
  }
  return exchange_refusal(fmt::format("{}; the app-owned replacement was removed through the bound parent directory, "
                                      "but the previous target entry could not be proven and restored",
                                      cause));
}

// Reads and compares the target, prepares the temporary file, then reads and compares again right
// before the commit. The failure paths between creating the temporary file and the commit discard
// it and leave the target name alone.
Status compare_replace(const UnixBoundTarget& target, std::string_view expected, std::string_view replacement,
                       std::string_view label, bool revalidate, const ExchangeStageHook& hook) {
  const fs::path& path = target.path();
  if (revalidate) TRY(target.revalidate_path_chain());
  const ReadEntry before = TRY(read_entry(target, target.entry_name(), path));
  if (before.bytes != expected) {
    return exchange_refusal(
        fmt::format("refusing to replace `{}` while {}: it changed after inspection", paths::display(path), label));
  }
  const auto file_name = paths::file_name(path.native());
  // A name that is not valid UTF-8 cannot go into the formatted text, so a fixed name stands in;
  // it only shapes the temporary name, not the entry being replaced.
  const std::string shown = file_name && text::is_valid_utf8(*file_name) ? std::string(*file_name) : "customer.scss";
  const std::string nanos = now_nanos();
  std::string temporary;
  UniqueFd file;
  // Tries suffixes 0 to 99. O_EXCL makes creation fail with EEXIST if the name is taken, so an
  // existing entry is not reused or truncated; an error other than EEXIST ends the search at once.
  for (int attempt = 0; attempt < kTemporaryAttempts && !file; ++attempt) {
    temporary = fmt::format(".{}.{}.{}.{}.minimal-ui-theme.tmp", shown, ::getpid(), nanos, attempt);
    file.reset(::openat(target.parent_descriptor(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) return IoError::last();
  }
  if (!file) {
    return exchange_refusal(
        fmt::format("Minimal UI Theme could not reserve a temporary file for `{}`", paths::display(path)));
  }
  const auto discard = [&] { (void)::unlinkat(target.parent_descriptor(), temporary.c_str(), 0); };
  auto written = [&]() -> Result<TargetIdentity> {
    TRY(write_all(file.get(), replacement));
    // The file starts with mode 0600 and takes over the old mode only once its content is written.
    // The mask drops the file type bits: 0100644 becomes 0644. fchmod is not subject to the umask,
    // unlike the mode given to openat.
    if (::fchmod(file.get(), before.identity.mode & 07777) != 0) return IoError::last();
    TRY(platform::flush_to_storage(file.get()));
    struct stat metadata {};
    // Metadata is read after fchmod because the identity includes the mode; an earlier reading
    // could differ from what verification later finds under the target name.
    if (::fstat(file.get(), &metadata) != 0) return IoError::last();
    TRY(validate_owned_regular_file(sibling(target, temporary), metadata));
    note_durable_step();
    return TargetIdentity::of(metadata);
  }();
  file.reset();
  if (!written) {
    discard();
    return std::unexpected(std::move(written.error()));
  }
  if (revalidate) {
    if (auto chain = target.revalidate_path_chain(); !chain) {
      discard();
      return chain;
    }
  }
  auto again = read_entry(target, target.entry_name(), path);
  if (!again) {
    discard();
    return std::unexpected(std::move(again.error()));
  }
  // Comparing the identity as well as the bytes catches a target that was swapped for another file
  // with the same text. A change after this point is left to the proof that follows the exchange.
  if (again->identity != before.identity || again->bytes != expected) {
    discard();
    return exchange_refusal(
        fmt::format("refusing to replace `{}` while {}: it changed before commit", paths::display(path), label));
  }
  return commit_exchange(target, temporary, before.identity, *written, expected, replacement, label, hook);
}

}  // namespace

// Checks the directory chain before the first read and again after the temporary file is written,
// since the path may come to lead elsewhere in between.
Status atomic_compare_replace_bound(const UnixBoundTarget& target, std::string_view expected,
                                   std::string_view replacement, std::string_view label, const ExchangeStageHook& hook) {
  return compare_replace(target, expected, replacement, label, true, hook);
}

Status atomic_compare_replace_bound_for_rollback(const UnixBoundTarget& target, std::string_view expected,
                                                 std::string_view replacement, std::string_view label,
                                                 const ExchangeStageHook& hook) {
  return compare_replace(target, expected, replacement, label, false, hook);
}

// Works out which of the two entries can still be recognised, swaps the names back if at least one
// can, and deletes nothing but a proven replacement. An error can come before or after the swap,
// so a caller must not assume which name holds which entry.
Result<ExchangeBackOutcome> rollback_bound_exchange(const UnixBoundTarget& target, std::string_view temporary_name,
                                                    const TargetIdentity& replacement_identity,
                                                    const TargetIdentity& pre_image_identity,
                                                    std::string_view replacement, std::string_view pre_image) {
  const std::string& name = target.entry_name();
  // Both identities are recorded before the swap; for an entry that matches neither image, they
  // are the only means of recognising it afterwards.
  const TargetIdentity at_target = TRY(target.entry_identity(name));
  const TargetIdentity at_temporary = TRY(target.entry_identity(temporary_name));
  const bool ours = TRY(bound_regular_entry_matches(target, name, target.path(), replacement_identity, replacement));
  const bool pre = TRY(bound_regular_entry_matches(target, temporary_name, sibling(target, temporary_name),
                                                   pre_image_identity, pre_image));
  // With neither side recognised, a swap would only shuffle foreign entries, so both names are
  // left as they are.
  if (!ours && !pre) {
    return exchange_refusal("neither exchanged entry still matches an app-recorded identity and contents");
  }
  TRY(exchange_names(target, name, temporary_name));
  // The target name now holds what was under the temporary name. A recognised pre-image is
  // verified in full; otherwise the entry must at least be the one seen before the swap.
  if (pre) {
    TRY(verify_bound_regular_entry(target, name, target.path(), pre_image_identity, pre_image));
  } else if (TRY(target.entry_identity(name)) != at_temporary) {
    return exchange_refusal("the untrusted temporary entry changed during guarded exchange-back");
  }
  // Our replacement is verified once more under its new name before it is unlinked. An entry that
  // is not ours stays there, since it may be someone's edit.
  if (ours) {
    TRY(verify_bound_regular_entry(target, temporary_name, sibling(target, temporary_name), replacement_identity,
                                   replacement));
    TRY(target.unlink_entry(temporary_name));
  } else if (TRY(target.entry_identity(temporary_name)) != at_target) {
    return exchange_refusal("the displaced untrusted target entry changed during guarded exchange-back");
  }
  TRY(target.sync_parent());
  // Example: if an editor replaced the target after the exchange, `ours` is false and `pre` is
  // true, so the pre-image returns and the edit is kept under the temporary name.
  if (pre && ours) return ExchangeBackOutcome::restored;
  return pre ? ExchangeBackOutcome::restored_kept_untrusted : ExchangeBackOutcome::replacement_removed_unproven;
}

// The identity is checked by name first and again on the opened entry, so a swap between the two
// calls is caught. The bytes must match `image` exactly.
Status verify_bound_regular_entry(const UnixBoundTarget& target, std::string_view name, const fs::path& display_path,
                                  const TargetIdentity& identity, std::string_view image) {
  if (TRY(target.entry_identity(name)) != identity) {
    return exchange_refusal(
        fmt::format("Minimal UI Theme bound entry `{}` changed identity", paths::display(display_path)));
  }
  const ReadEntry read = TRY(read_entry(target, name, display_path));
  if (read.identity != identity || read.bytes != image) {
    return exchange_refusal(
        fmt::format("Minimal UI Theme bound entry `{}` changed before verification", paths::display(display_path)));
  }
  return ok();
}

// A different identity gives false, but failing to read the identity is an error. Once the
// identity matches, a failed verification of whatever kind, including a read error, also counts as
// false.
Result<bool> bound_regular_entry_matches(const UnixBoundTarget& target, std::string_view name,
                                         const fs::path& display_path, const TargetIdentity& identity,
                                         std::string_view image) {
  if (TRY(target.entry_identity(name)) != identity) return false;
  return verify_bound_regular_entry(target, name, display_path, identity, image).has_value();
}

// Leaves the entry under the staging name only if the proof after the move succeeds; otherwise it
// tries to move the entry back and returns an error in either case.
Status rename_bound_exact(const UnixBoundTarget& target, std::string_view active_name, std::string_view staging_name,
                          std::string_view expected, std::string_view label, bool revalidate) {
  const fs::path active_path = sibling(target, active_name);
  if (revalidate) TRY(target.revalidate_path_chain());
  if (!TRY(target.entry_is_absent(staging_name))) {
    return exchange_refusal(fmt::format("refusing to rename `{}` while {}: the fixed staging entry already exists",
                                        paths::display(active_path), label));
  }
  const ReadEntry before = TRY(read_entry(target, active_name, active_path));
  // The identity is looked up by name after the read, which shows that the name still leads to the
  // file whose bytes were compared.
  if (before.bytes != expected || TRY(target.entry_identity(active_name)) != before.identity) {
    return exchange_refusal(
        fmt::format("refusing to rename `{}` while {}: it changed after inspection", paths::display(active_path), label));
  }
  if (revalidate) TRY(target.revalidate_path_chain());
  // The rename refuses to overwrite, so a staging entry that appeared after the absence check
  // above is not lost.
  TRY(target.rename_entry_noreplace(active_name, staging_name));
  auto checked = [&]() -> Status {
    if (!TRY(target.entry_is_absent(active_name))) {
      return exchange_refusal(
          fmt::format("Minimal UI Theme source `{}` reappeared during {}", paths::display(active_path), label));
    }
    // `before.identity` ties the staged entry to the file that was read, not merely to one with
    // equal text.
    TRY(verify_bound_regular_entry(target, staging_name, sibling(target, staging_name), before.identity, expected));
    TRY(target.sync_parent());
    if (revalidate) TRY(target.revalidate_path_chain());
    return ok();
  }();
  if (checked) return ok();
  const std::string cause = checked.error().text();
  if (auto restored = restore_moved_bound_entry(target, staging_name, active_name, label); !restored) {
    return exchange_refusal(fmt::format("{}; the entry moved during {} was preserved but could not be restored to its "
                                        "active name ({})",
                                        cause, label, restored.error().text()));
  }
  return exchange_refusal(fmt::format("{}; the entry moved during {} was restored to its active name", cause, label));
}

// Moves an entry back only when its old name is free. If both names are occupied, neither is
// touched, because choosing one would destroy the other.
Status restore_moved_bound_entry(const UnixBoundTarget& target, std::string_view moved_name,
                                 std::string_view active_name, std::string_view label) {
  if (TRY(target.entry_is_absent(moved_name))) {
    return exchange_refusal(fmt::format("the moved entry disappeared while recovering {}", label));
  }
  if (!TRY(target.entry_is_absent(active_name))) {
    return exchange_refusal(fmt::format("the active entry reappeared while recovering {}; both names were preserved", label));
  }
  const TargetIdentity moved = TRY(target.entry_identity(moved_name));
  TRY(target.rename_entry_noreplace(moved_name, active_name));
  TRY(target.sync_parent());
  // Compares with the identity taken before the move, so success means that the same entry is back
  // under its active name. Its contents are not read here.
  if (TRY(target.entry_identity(active_name)) != moved) {
    return exchange_refusal(fmt::format("the restored entry changed identity while recovering {}", label));
  }
  return ok();
}

}  // namespace velmora::theme::minimal
