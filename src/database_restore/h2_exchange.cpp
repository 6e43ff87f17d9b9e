/*
 * Replaces an H2 database file with a backup by filling a private stage file in the target's own
 * directory and swapping the two names. The work runs through one pinned directory descriptor and
 * one open descriptor per file, and each step first proves that the names still lead to those
 * descriptors. A record naming the stage is written before the stage exists and is settled by the
 * entry point at the end. After the swap the old database sits under the stage name, where it
 * serves as the rollback copy until the new one is verified.
 */
#include "database_restore/h2_exchange.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "database_restore/h2_restore_record.hpp"
#include "database_restore/side_by_side.hpp"
#include "digest/sha256_hasher.hpp"
#include "numeric/saturating.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "rt/task.hpp"
#include "text/text.hpp"

namespace velmora::database_restore {

namespace {

namespace fs = std::filesystem;
using Phase = DatabaseRestoreProgressPhase;

// The size of each copy buffer and the most that one digest read asks for.
constexpr std::size_t exchange_chunk_bytes = 1'048'576;
// How many copied bytes gather before their write-back is started: 32 full chunks.
constexpr std::uint64_t kWriteBackBytes = 32 * 1'048'576;

VelmoraError exchange_message(std::string text) { return VelmoraError::message(std::move(text)); }

Result<struct stat> exchange_fstat(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

// The mask 022 picks the group and other write bits: 0755 passes, 0775 leaves 020 and is refused.
// Anyone else able to write here could rename entries between a check and the step that relies on
// it.
bool acceptable_parent(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

VelmoraError parent_refused() {
  return exchange_message("H2 target parent must be current-user-owned and not group/other writable");
}

// Draws 24 characters evenly from 62. The top six bits of each random word give an index from 0 to
// 63.
Result<std::string> stage_suffix() {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  while (suffix.size() < 24) {
    std::array<unsigned char, 4> bytes{};
    TRY(platform::fill_random(bytes));
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    // Five leading one bits mean an index of 62 or 63, past the end of the alphabet. Such a draw
    // is thrown away rather than folded back, which would favour some characters.
    if ((value >> 27) == 0x1f) continue;
    suffix.push_back(alphabet[value >> 26]);
  }
  return suffix;
}

// A write may take only part of the bytes, so the view shrinks by what was taken until nothing is
// left.
Status write_all_exchange(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

// Hashes the chunks a copy hands it on a task of its own, so reading and writing the next chunk
// overlaps hashing this one: two buffers, each either the copy's to fill or the hasher's to read.
class PipelinedHasher {
 public:
  // The task starts in the body, after every member it uses has been built. If it cannot be
  // started, `task_` stays empty and hand_over hashes on the caller's thread instead.
  PipelinedHasher() : buffers_{std::vector<char>(exchange_chunk_bytes, 0), std::vector<char>(exchange_chunk_bytes, 0)} {
    auto task = rt::Task::spawn("h2-stage-hash", [this](std::stop_token) { run(); });
    if (task) task_ = std::move(*task);
  }
  PipelinedHasher(const PipelinedHasher&) = delete;
  PipelinedHasher& operator=(const PipelinedHasher&) = delete;
  // Joins the task, so an early return from the copy cannot leave it running on destroyed buffers.
  ~PipelinedHasher() { (void)finish(); }

  // The next buffer to fill, once the hasher is done with it.
  std::vector<char>& next() {
    std::unique_lock lock(mutex_);
    // A zero count means the hasher has released the buffer. Without a task the counts stay zero
    // and this returns at once.
    changed_.wait(lock, [&] { return filled_[slot_] == 0; });
    return buffers_[slot_];
  }
  // Hands the buffer `next` gave, holding `size` bytes, to the hasher.
  void hand_over(std::size_t size) {
    // Without a task the slot does not move either, so a single buffer is used over and over.
    if (!task_) {
      hasher_.update(std::string_view(buffers_[slot_].data(), size));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // `size` must not be zero: the hasher would see an empty buffer and keep waiting on it while
      // `slot_` moves on, and the two would fall out of step.
      filled_[slot_] = size;
    }
    changed_.notify_all();
    slot_ ^= 1;
  }
  // The digest of everything handed over.
  std::string finish() {
    if (task_) {
      {
        std::unique_lock lock(mutex_);
        // Waits until both buffers are drained before setting `done_`, then joins, so that
        // `hasher_` is touched by one thread at a time.
        changed_.wait(lock, [&] { return filled_[0] == 0 && filled_[1] == 0; });
        done_ = true;
      }
      changed_.notify_all();
      task_->join();
      task_.reset();
    }
    // The digest is kept because finish runs again from the destructor, and the hasher is finished
    // just once.
    if (!digest_) digest_ = digest::to_hex(hasher_.finish());
    return *digest_;
  }

 private:
  // Visits the buffers in the same alternating order as hand_over, starting at slot 0, which keeps
  // the chunks in file order.
  void run() {
    std::size_t slot = 0;
    for (;;) {
      std::size_t size = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return filled_[slot] != 0 || done_; });
        // Woken with nothing to read means `done_` was set, so the work is over.
        if (filled_[slot] == 0) return;
        size = filled_[slot];
      }
      // Hashes outside the lock, so the copy can fill the other buffer meanwhile. This buffer
      // stays untouched because its count is still non-zero.
      hasher_.update(std::string_view(buffers_[slot].data(), size));
      {
        std::lock_guard lock(mutex_);
        filled_[slot] = 0;
      }
      changed_.notify_all();
      slot ^= 1;
    }
  }

  std::array<std::vector<char>, 2> buffers_;
  // Guarded by `mutex_`, as is `done_`; the non-zero count is what gives the hasher its buffer.
  std::array<std::size_t, 2> filled_{0, 0};  // bytes the hasher has yet to read, per buffer
  std::size_t slot_ = 0;                     // the copy's current buffer
  bool done_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  digest::Sha256Hasher hasher_;
  std::optional<rt::Task> task_;
  std::optional<std::string> digest_;
};

}  // namespace

H2EntryIdentity H2EntryIdentity::of(const struct stat& st) {
  // The device is cut to 32 bits and sign-extended, so all ones in the low half become -1. Compare
  // it only with values made here, not with the unsigned device of a FileIdentity.
  return {static_cast<std::int64_t>(static_cast<std::int32_t>(st.st_dev)), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_nlink), static_cast<std::uint32_t>(st.st_mode),
          static_cast<std::uint32_t>(st.st_uid)};
}

// Checks the directory by name, opens it, then checks the descriptor and compares device and
// inode. A directory swapped in between the two looks is thus refused.
Result<PinnedH2Parent> PinnedH2Parent::open(const fs::path& path) {
  struct stat named{};
  if (::stat(path.c_str(), &named) != 0) return IoError::last();
  if (!acceptable_parent(named)) return parent_refused();
  PinnedH2Parent pinned;
  pinned.path_ = path;
  pinned.directory_ = TRY(open_h2_parent_nofollow(path));
  const auto opened = TRY(exchange_fstat(pinned.directory_.get()));
  if (!acceptable_parent(opened)) return parent_refused();
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return exchange_message("H2 target parent changed while it was pinned");
  }
  return pinned;
}

// Opens the path afresh and compares it with the pinned descriptor. Work through the descriptor
// would go on in a directory that has been moved away, so callers repeat this around the steps
// that matter.
Status PinnedH2Parent::verify_current(std::string_view label) const {
  const auto pinned = TRY(exchange_fstat(directory_.get()));
  if (!acceptable_parent(pinned)) return parent_refused();
  const auto changed = [&] { return exchange_message("H2 target parent changed " + std::string(label)); };
  auto reopened = open_h2_parent_nofollow(path_);
  if (!reopened) return changed();
  const auto now = TRY(exchange_fstat(reopened->get()));
  if (!acceptable_parent(now)) return parent_refused();
  if (now.st_dev != pinned.st_dev || now.st_ino != pinned.st_ino) return changed();
  return ok();
}

// A missing entry is an empty optional, not an error; other failures are Io errors. A final
// symbolic link is described itself, not what it points to.
Result<std::optional<H2EntryIdentity>> PinnedH2Parent::entry_identity(std::string_view name) const {
  const auto kernel = TRY(platform::kernel_name(name));
  struct stat st{};
  if (::fstatat(directory_.get(), kernel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<H2EntryIdentity>();
    return IoError::last();
  }
  return std::optional<H2EntryIdentity>(H2EntryIdentity::of(st));
}

Result<H2StageFile> PinnedH2Parent::create_stage(std::string_view prefix) const { return create_stage(prefix, {}); }

// Tries up to 16 random names. `before_create` runs before each attempt, so whatever it writes
// about the stage is in place before the file can exist, and it runs again with the new name after
// a collision.
Result<H2StageFile> PinnedH2Parent::create_stage(
    std::string_view prefix, const std::function<Status(std::string_view name)>& before_create) const {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = std::string(prefix) + TRY(stage_suffix());
    const auto kernel = TRY(platform::kernel_name(name));
    if (before_create) TRY(before_create(name));
    // O_EXCL makes an existing entry, even a dangling link, fail with EEXIST, the one error worth
    // another name.
    const int fd = ::openat(directory_.get(), kernel.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return H2StageFile{name, path_ / name, platform::UniqueFd(fd)};
    if (errno != EEXIST) return IoError::last();
  }
  return exchange_message("H2 restore staging path could not be reserved");
}

Status PinnedH2Parent::reject_sidecars(std::string_view name, std::string_view storage_suffix) const {
  return reject_h2_sidecars(path_ / std::string(name), storage_suffix);
}

Result<platform::UniqueFd> PinnedH2Parent::open_expected_file(std::string_view name, const FileIdentity& identity) const {
  const auto kernel = TRY(platform::kernel_name(name));
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO; the check below then
  // refuses anything but a regular file.
  const int fd = ::openat(directory_.get(), kernel.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return IoError::last();
  platform::UniqueFd file(fd);
  TRY(require_bound_file(name, file.get(), identity, "H2 target"));
  return file;
}

Status PinnedH2Parent::require_bound_file(std::string_view name, int fd, const FileIdentity& identity,
                                          std::string_view label) const {
  return require_bound(name, {}, fd, identity, label);
}

// Proves that `fd` still has the expected identity and that the directory entry leads to the same
// inode. With a second name the file must have exactly two links and both names must lead to it;
// otherwise exactly one.
Status PinnedH2Parent::require_bound(std::string_view name, std::string_view second_name, int fd,
                                     const FileIdentity& identity, std::string_view label) const {
  const std::uint64_t links = second_name.empty() ? 1 : 2;
  const auto st = TRY(exchange_fstat(fd));
  if (!S_ISREG(st.st_mode) || st.st_nlink != links || st.st_uid != ::geteuid()) {
    return exchange_message(std::string(label) + " must be a current-user-owned, single-link regular file");
  }
  const auto unbound = [&] { return exchange_message(std::string(label) + " name no longer identifies the pinned file"); };
  // The identity holds no change time or link count, so linking, unlinking or renaming the file
  // leaves it equal, while a write or chmod normally does not.
  if (TRY(FileIdentity::from_metadata(st)) != identity) return unbound();
  const auto opened = H2EntryIdentity::of(st);
  const auto bound = [&](std::string_view entry_name) -> Result<bool> {
    const auto entry = TRY(entry_identity(entry_name));
    // A missing entry counts as not bound instead of being dereferenced.
    return entry && entry->device == opened.device && entry->inode == opened.inode &&
           entry->full_mode == opened.full_mode && entry->owner == opened.owner && entry->link_count == links;
  };
  if (!TRY(bound(name)) || (!second_name.empty() && !TRY(bound(second_name)))) return unbound();
  return ok();
}

// Adds the exact mode to the binding check: 0400 is refused as well as 0644.
Status PinnedH2Parent::require_bound_private_file(std::string_view name, int fd, const FileIdentity& identity,
                                                  std::string_view label) const {
  TRY(require_bound_file(name, fd, identity, label));
  const auto st = TRY(exchange_fstat(fd));
  if ((st.st_mode & 07777) != 0600) return exchange_message(std::string(label) + " must retain exact owner-only mode 0600");
  return ok();
}

Status PinnedH2Parent::require_bound_digest(std::string_view name, int fd, const FileIdentity& identity,
                                            std::string_view sha256, std::string_view label) const {
  return require_digest(name, {}, fd, identity, sha256, label);
}

Status PinnedH2Parent::require_bound_digest_beside(std::string_view name, std::string_view second_name, int fd,
                                                   const FileIdentity& identity, std::string_view sha256,
                                                   std::string_view label) const {
  return require_digest(name, second_name, fd, identity, sha256, label);
}

Result<std::string> PinnedH2Parent::bound_digest(std::string_view name, int fd, const FileIdentity& identity,
                                                 std::string_view label) const {
  return digest_of(name, {}, fd, identity, label);
}

// Checks the binding both before and after reading, so the digest belongs to a file that kept its
// names and identity throughout.
Result<std::string> PinnedH2Parent::digest_of(std::string_view name, std::string_view second_name, int fd,
                                              const FileIdentity& identity, std::string_view label) const {
  TRY(require_bound(name, second_name, fd, identity, label));
  digest::Sha256Hasher hasher;
  std::vector<char> buffer(exchange_chunk_bytes);
  std::uint64_t offset = 0;
  while (offset < identity.size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), identity.size - offset));
    // Reads at explicit offsets, so the descriptor's own position does not matter. The stage's
    // descriptor stands at the end after the copy and is still hashed from byte 0.
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    // The file shrank after its identity was taken. Without this the loop would spin, since the
    // offset would stop growing.
    if (got == 0) return exchange_message(std::string(label) + " ended before its verified size");
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
  }
  TRY(require_bound(name, second_name, fd, identity, label));
  return digest::to_hex(hasher.finish());
}

Status PinnedH2Parent::require_digest(std::string_view name, std::string_view second_name, int fd,
                                      const FileIdentity& identity, std::string_view sha256,
                                      std::string_view label) const {
  if (TRY(digest_of(name, second_name, fd, identity, label)) != sha256) {
    return exchange_message(std::string(label) + " content digest changed during database restore");
  }
  return ok();
}

// Removes the name only while it leads to `fd`, so an entry somebody else put there stays. The
// caller keeps `fd` open, which lets the result be checked afterwards.
Status PinnedH2Parent::remove_bound_file(std::string_view name, int fd, const FileIdentity& identity,
                                         std::string_view label) const {
  TRY(require_bound_file(name, fd, identity, label));
  const auto kernel = TRY(platform::kernel_name(name));
  if (::unlinkat(directory_.get(), kernel.c_str(), 0) != 0) return IoError::last();
  const auto st = TRY(exchange_fstat(fd));
  // A count of zero shows that the unlink took this file's last name; anything else means that
  // another link exists or a different entry was removed.
  if (st.st_nlink != 0) return exchange_message(std::string(label) + " retained an unexpected hard link during cleanup");
  return sync();
}

// Swaps the two names in one step, so there is no moment at which the target name is missing.
Status PinnedH2Parent::exchange(std::string_view a, std::string_view b) const {
  return platform::rename_in_directory(directory_.get(), a, b, platform::RenameMode::exchange);
}

// Undoes a swap that caught unexpected entries. The expectations are what each name holds now;
// after the swap each must appear under the other name. On any mismatch nothing is deleted.
Status PinnedH2Parent::rollback_actual_exchange(std::string_view stage_name, std::string_view target_name,
                                                const H2EntryIdentity& stage_expectation,
                                                const H2EntryIdentity& target_expectation) const {
  const auto namespace_changed = [](std::string_view moment) {
    return exchange_message("H2 restore namespace changed " + std::string(moment) + "; every observed entry was preserved");
  };
  const auto stage_before = TRY(entry_identity(stage_name));
  const auto target_before = TRY(entry_identity(target_name));
  if (!stage_before || *stage_before != stage_expectation || !target_before || *target_before != target_expectation) {
    return namespace_changed("immediately before exact exchange rollback");
  }
  TRY(exchange(stage_name, target_name));
  const auto stage_after = TRY(entry_identity(stage_name));
  const auto target_after = TRY(entry_identity(target_name));
  if (!target_after || *target_after != stage_expectation || !stage_after || *stage_after != target_expectation) {
    return namespace_changed("immediately after exact exchange rollback");
  }
  return sync();
}

Status PinnedH2Parent::sync() const { return platform::flush_to_storage(directory_.get()); }

namespace {

// What the restore leaves for its record to describe.
struct RecordedNames {
  // Common start of the record, stage and proof names for this target.
  std::string prefix;
  // Empty until a record has been written successfully, and changed along with it afterwards.
  std::optional<H2RestoreRecord> record;
};

// Runs the whole restore: checks, stage, copy, proof, commit, verification, then cleanup or
// rollback. The returned strings are warnings beside a success. `pinned_slot` and `recorded` are
// filled on the way, so the caller can settle the record however this returns.
Result<std::vector<std::string>> exchange_restore(const H2RestoreInputs& inputs, const ServerStopGuard& guard,
                                                  const H2StageProof& proof, DatabaseRestoreProgressReporter& reporter,
                                                  const H2ExchangeHook& hook, std::optional<PinnedH2Parent>& pinned_slot,
                                                  RecordedNames& recorded) {
  const auto moment = [&](std::string_view name) {
    if (hook) hook(name);
  };
  // Copies: with deferred digests they are completed once the copy has computed them.
  RestoreSource source = inputs.source;
  H2RestoreTarget target = inputs.target;
  // A confirmation callback means that the digests in the inputs are not relied on yet; they are
  // computed during the copy and the proof, then put to the callback before the commit.
  const bool deferred = static_cast<bool>(inputs.confirm_digests);
  const auto& root = inputs.project_root;
  const auto stopped = [&] { return guard.ensure_stopped(root, inputs.application_name); };
  reporter.emit(Phase::validating, 8, "Preparing H2 staging");
  TRY(validate_h2_source(source, target));
  TRY(revalidate_configured_h2_target_alias(root, target, "before staging"));
  TRY(reject_h2_sidecars(target.path, target.storage_suffix));
  TRY(revalidate_file_identity(source.path, source.identity, "restore source"));
  TRY(revalidate_file_identity(target.path, target.identity, "H2 target"));
  const fs::path parent = target.path.parent_path();
  if (parent.empty()) return exchange_message("H2 target parent is invalid");
  struct statvfs vfs{};
  if (::statvfs(parent.c_str(), &vfs) != 0) return exchange_message("H2 restore free space could not be determined");
  // Blocks open to ordinary users times block size: 1000 blocks of 4096 bytes hold 4096000, so a
  // larger backup is refused. An overflowing product saturates and counts as enough room.
  if (numeric::saturating_mul(vfs.f_bavail, vfs.f_frsize) < source.identity.size) {
    return exchange_message("insufficient free space for staged H2 restore");
  }
  recorded.prefix = TRY(h2_restore_artifact_prefix(target.path));
  const std::string stage_prefix = recorded.prefix + "stage-";
  pinned_slot = TRY(PinnedH2Parent::open(parent));
  const PinnedH2Parent& pinned = *pinned_slot;
  if (!target.path.has_filename()) return exchange_message("H2 target name is invalid");
  const std::string target_name = target.path.filename().string();
  TRY(pinned.verify_current("before staging"));
  TRY(pinned.reject_sidecars(target_name, target.storage_suffix));
  // Held open to the end, so the old database can still be recognised after its name changes.
  const auto target_fd = TRY(pinned.open_expected_file(target_name, target.identity));
  const auto write_record = [&](std::string_view stage_name) -> Status {
    H2RestoreRecord record;
    record.target_name = target_name;
    record.stage_name = std::string(stage_name);
    // The proof name reuses the stage's random part, so the record fixes both names at once, and
    // ends in the storage suffix that H2 expects.
    record.proof_name = recorded.prefix + "proof-" + record.stage_name.substr(stage_prefix.size()) + target.storage_suffix;
    record.old_device = target.identity.device;
    record.old_inode = target.identity.inode;
    record.old_size = target.identity.size;
    // With deferred digests this and the source digest are provisional; the record is written
    // again once both are known.
    record.old_sha256 = target.sha256;
    record.source_path = text::lossy_utf8(source.path.native());
    record.source_size = source.identity.size;
    record.source_sha256 = source.sha256;
    TRY(write_h2_restore_record(pinned, recorded.prefix, record));
    recorded.record = std::move(record);
    moment("after H2 restore record written");
    return ok();
  };
  auto stage = TRY(pinned.create_stage(stage_prefix, write_record));
  moment("after staging created");

  // Copy the backup into the stage.
  std::string copied_sha256;
  const auto copy = [&]() -> Result<FileIdentity> {
    // The umask may have narrowed the mode given at creation, and later checks demand exactly
    // 0600.
    if (::fchmod(stage.file.get(), 0600) != 0) return IoError::last();
    const int raw = ::open(source.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return IoError::last();
    platform::UniqueFd backup(raw);
    const auto opened = TRY(FileIdentity::from_metadata(TRY(exchange_fstat(backup.get()))));
    // The source was inspected by name earlier; this confirms that the opened file is the same
    // one.
    if (opened != source.identity) return exchange_message("database restore source changed before staging");
    PipelinedHasher hasher;
    std::uint64_t copied = 0;
    std::uint64_t written_back = 0;
    for (;;) {
      // Waits here when hashing falls behind, which limits the copy to two chunks in memory.
      std::vector<char>& buffer = hasher.next();
      const ssize_t got = ::read(backup.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return IoError::last();
      }
      if (got == 0) break;
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
      TRY(write_all_exchange(stage.file.get(), chunk));
      hasher.hand_over(chunk.size());
      copied = numeric::saturating_add(copied, chunk.size());
      // Start writing back what is written, so the final flush has little left to wait for.
      if (copied - written_back >= kWriteBackBytes) {
        (void)::sync_file_range(stage.file.get(), static_cast<off_t>(written_back),
                                static_cast<off_t>(copied - written_back), SYNC_FILE_RANGE_WRITE);
        // Advances even if the hint above failed, because the flush after the loop is the step
        // whose result counts.
        written_back = copied;
      }
      // Copying covers progress 10 to 75: with 50 of 100 MiB done the step is 32 and 42 is
      // reported. The divisor is at least 1, and the cap holds if the source grows.
      const std::uint64_t step = numeric::saturating_mul(copied, 65) / std::max<std::uint64_t>(source.identity.size, 1);
      reporter.emit(Phase::copying, static_cast<std::uint32_t>(std::min<std::uint64_t>(75, numeric::saturating_add(10, step))),
                    "Copying H2 backup");
      moment("during H2 staging copy");
    }
    TRY(platform::flush_to_storage(stage.file.get()));
    reporter.emit(Phase::verifying, 78, "Verifying staged H2 database");
    if (TRY(FileIdentity::from_metadata(TRY(exchange_fstat(backup.get())))) != opened) {
      return exchange_message("database restore source changed during staging");
    }
    // Taken after the last write, so the size and time recorded here are the ones that later
    // checks compare with.
    const auto staged = TRY(FileIdentity::from_metadata(TRY(exchange_fstat(stage.file.get()))));
    if (staged.size != source.identity.size) return exchange_message("staged H2 restore size verification failed");
    copied_sha256 = hasher.finish();
    // The hash covers the bytes read from the backup. The stage's own content is read back and
    // compared later.
    if (!deferred && copied_sha256 != source.sha256) {
      return exchange_message("staged H2 restore digest verification failed");
    }
    return staged;
  };
  auto copied = copy();
  if (!copied) {
    auto st = exchange_fstat(stage.file.get());
    if (!st) return st.error();
    // A partly written stage has no earlier identity to use, so the current one is taken from its
    // descriptor. If removal fails, the copy's error is still the one returned.
    const auto identity = FileIdentity::from_metadata(*st);
    if (identity) (void)pinned.remove_bound_file(stage.name, stage.file.get(), *identity, "H2 staging");
    return copied.error();
  }
  // From here the expected digest is that of the bytes actually copied, and the stage has to match
  // it.
  if (deferred) source.sha256 = copied_sha256;
  const FileIdentity stage_identity = *copied;
  const int stage_fd = stage.file.get();
  TRY(pinned.require_bound_private_file(stage.name, stage_fd, stage_identity, "H2 staging"));

  // The stage's digest proof, and beside it the proof that it opens as an H2 database: a whole
  // copy of a file that is not one must not replace the database. A stage whose digest no longer
  // holds stays where it is; one that does not open goes.
  const std::string& link = recorded.record->proof_name;
  const auto link_kernel = TRY(platform::kernel_name(link));
  const auto stage_kernel = TRY(platform::kernel_name(stage.name));
  // H2 resolves a symbolic link and needs its store's name to end in the storage suffix: a second
  // name of the stage for the proof's moment, which the stage's checks see gone again afterwards.
  if (::linkat(pinned.directory(), stage_kernel.c_str(), pinned.directory(), link_kernel.c_str(), 0) != 0) {
    return IoError::last();
  }
  moment("during H2 stage proof");
  // With deferred digests the database's is taken here too, through its pinned descriptor.
  Status digest_held = ok();
  // The digest results are kept apart from `opened` because they lead to different ends: a lost
  // stage digest leaves the stage in place, while a failed target hash or proof removes it.
  Status target_hashed = ok();
  const Status opened = side_by_side(
      "h2-stage-proof",
      [&] {
        const auto stage_digest = [&] {
          digest_held = pinned.require_bound_digest_beside(stage.name, link, stage_fd, stage_identity,
                                                           source.sha256, "H2 staging");
          return ok();
        };
        // With deferred digests three jobs overlap: hashing the stage, hashing the target and
        // opening the stage through its second name.
        if (!deferred) return stage_digest();
        return side_by_side("h2-target-hash", stage_digest, [&] {
          auto hashed = pinned.bound_digest(target_name, target_fd.get(), target.identity, "H2 target");
          if (hashed) {
            target.sha256 = std::move(*hashed);
          } else {
            target_hashed = hashed.error();
          }
          return ok();
        });
      },
      [&] { return proof.prove_opens(pinned.path() / link, target.storage_suffix, source.path); });
  // The second name goes before any result is looked at, since the checks below, including the one
  // that removes the stage, insist on a single link.
  if (::unlinkat(pinned.directory(), link_kernel.c_str(), 0) != 0) return IoError::last();
  TRY(digest_held);
  const auto removing_stage = [&](VelmoraError error) -> VelmoraError {
    (void)pinned.remove_bound_file(stage.name, stage_fd, stage_identity, "H2 staging");
    return error;
  };
  if (deferred) {
    if (!target_hashed) return removing_stage(target_hashed.error());
    // The target has not been touched yet, so a refusal costs only the stage.
    if (auto confirmed = inputs.confirm_digests(source.sha256, target.sha256); !confirmed) {
      return removing_stage(confirmed.error());
    }
    recorded.record->source_sha256 = source.sha256;
    recorded.record->old_sha256 = target.sha256;
    // The record has to carry the real digests before the names are swapped.
    TRY(write_h2_restore_record(pinned, recorded.prefix, *recorded.record));
  }
  // Looked at after the confirmation, so a refused digest is reported ahead of a stage that does
  // not open.
  if (!opened) return removing_stage(opened.error());
  TRY(pinned.require_bound_private_file(stage.name, stage_fd, stage_identity, "H2 staging"));
  reporter.emit(Phase::committing, 88, "Committing H2 database replacement");

  // Nothing is changed until the last line, so any earlier failure leaves the target as it was.
  // The quick checks run twice, and the slow digests come after them, close to the swap.
  const auto commit = [&]() -> Status {
    moment("immediately before H2 commit");
    TRY(pinned.verify_current("immediately before H2 commit"));
    TRY(revalidate_configured_h2_target_alias(root, target, "immediately before H2 commit"));
    TRY(pinned.reject_sidecars(target_name, target.storage_suffix));
    TRY(stopped());
    TRY(pinned.require_bound_file(target_name, target_fd.get(), target.identity, "H2 target"));
    TRY(pinned.require_bound_file(stage.name, stage_fd, stage_identity, "H2 staging"));
    if ((TRY(exchange_fstat(stage_fd)).st_mode & 07777) != 0600) {
      return exchange_message("H2 staging must retain exact owner-only mode 0600");
    }
    moment("during H2 commit");
    TRY(pinned.reject_sidecars(target_name, target.storage_suffix));
    TRY(stopped());
    TRY(revalidate_configured_h2_target_alias(root, target, "during H2 commit"));
    TRY(pinned.require_bound_file(target_name, target_fd.get(), target.identity, "H2 target"));
    TRY(pinned.require_bound_private_file(stage.name, stage_fd, stage_identity, "H2 staging"));
    TRY(side_by_side(
        "h2-commit-proof",
        [&] { return pinned.require_bound_digest(target_name, target_fd.get(), target.identity, target.sha256, "H2 target"); },
        [&] { return pinned.require_bound_digest(stage.name, stage_fd, stage_identity, source.sha256, "H2 staging"); }));
    // Reading both files takes time in which a sidecar could appear, so this is checked once more
    // right before the swap.
    TRY(pinned.reject_sidecars(target_name, target.storage_suffix));
    return pinned.exchange(stage.name, target_name);
  };
  // The stage is removed only if its name still leads to it, so a swap that took effect despite an
  // error does not cost the old database.
  if (auto committed = commit(); !committed) {
    (void)pinned.remove_bound_file(stage.name, stage_fd, stage_identity, "H2 staging");
    return committed.error();
  }
  moment("immediately after H2 exchange");

  // Check the exchange from both sides.
  const auto stage_side = H2EntryIdentity::of(TRY(exchange_fstat(stage_fd)));
  const auto target_side = H2EntryIdentity::of(TRY(exchange_fstat(target_fd.get())));
  const auto named_target = TRY(pinned.entry_identity(target_name));
  const auto named_stage = TRY(pinned.entry_identity(stage.name));
  const auto unverifiable = [] {
    return exchange_message(
        "H2 restore commit identity changed and exact rollback could not be verified; every observed entry was "
        "preserved");
  };
  if (!named_target || !named_stage) return unverifiable();
  // An entry was replaced between the last check and the swap. What was caught is swapped back
  // exactly as observed, and the stage is removed only once that has been confirmed.
  if (*named_target != stage_side || *named_stage != target_side) {
    if (pinned.rollback_actual_exchange(stage.name, target_name, *named_stage, *named_target) &&
        pinned.verify_current("after exact H2 commit rollback")) {
      (void)pinned.remove_bound_file(stage.name, stage_fd, stage_identity, "H2 staging");
      return exchange_message("H2 restore namespace changed during commit; the exchanged entries were restored");
    }
    return unverifiable();
  }

  // Makes the swap durable, then checks it through the pinned directory and again through the full
  // path. Failure here leads to the rollback below.
  const auto verify = [&]() -> Status {
    TRY(pinned.sync());
    TRY(pinned.verify_current("immediately after H2 commit"));
    TRY(revalidate_configured_h2_target_alias(root, target, "immediately after H2 commit"));
    const auto both_digests = [&]() -> Status {
      // The names are crossed on purpose: the new content is now under the target name and the old
      // content under the stage name.
      return side_by_side(
          "h2-verify-proof",
          [&] { return pinned.require_bound_digest(target_name, stage_fd, stage_identity, source.sha256, "committed H2 target"); },
          [&] { return pinned.require_bound_digest(stage.name, target_fd.get(), target.identity, target.sha256, "H2 rollback"); });
    };
    TRY(both_digests());
    if (TRY(file_identity(target.path)) != stage_identity) return exchange_message("H2 restore commit verification failed");
    TRY(pinned.require_bound_private_file(target_name, stage_fd, stage_identity, "committed H2 target"));
    TRY(pinned.require_bound_file(stage.name, target_fd.get(), target.identity, "H2 rollback"));
    // A second full read, after the path and binding checks, shows that neither file changed while
    // they ran.
    TRY(both_digests());
    moment("after H2 commit verification");
    return pinned.verify_current("after H2 commit verification");
  };
  const Status verified = verify();
  reporter.emit(Phase::verifying, 95, "Verifying committed H2 database");
  if (verified) {
    reporter.emit(Phase::finalizing, 98, "Cleaning up H2 restore artifacts");
    const auto cleanup = [&]() -> Status {
      // The rollback copy must still match its digest before it is deleted.
      TRY(pinned.require_bound_digest(stage.name, target_fd.get(), target.identity, target.sha256, "H2 rollback"));
      TRY(pinned.remove_bound_file(stage.name, target_fd.get(), target.identity, "H2 rollback"));
      return pinned.verify_current("after H2 rollback cleanup");
    };
    // The new database is already verified, so a failed cleanup becomes a warning, not an error.
    if (!cleanup()) return std::vector<std::string>{"H2 restore completed; owned rollback cleanup remains pending"};
    return std::vector<std::string>{};
  }

  // Swaps the names back only after the server is confirmed stopped and the old database matches
  // its digest, then checks both files under their first names again.
  const auto rollback = [&]() -> Status {
    moment("immediately before H2 rollback");
    TRY(pinned.verify_current("immediately before H2 rollback"));
    TRY(revalidate_configured_h2_target_alias(root, target, "immediately before H2 rollback"));
    TRY(stopped());
    TRY(revalidate_configured_h2_target_alias(root, target, "during H2 rollback"));
    TRY(pinned.require_bound_file(target_name, stage_fd, stage_identity, "committed H2 target"));
    if ((TRY(exchange_fstat(stage_fd)).st_mode & 07777) != 0600) {
      return exchange_message("committed H2 target must retain exact owner-only mode 0600");
    }
    TRY(pinned.require_bound_file(stage.name, target_fd.get(), target.identity, "H2 rollback"));
    TRY(pinned.require_bound_digest(stage.name, target_fd.get(), target.identity, target.sha256, "H2 rollback"));
    TRY(pinned.exchange(stage.name, target_name));
    TRY(pinned.require_bound_file(target_name, target_fd.get(), target.identity, "restored H2 target"));
    TRY(pinned.require_bound_private_file(stage.name, stage_fd, stage_identity, "rolled-back H2 staging"));
    TRY(pinned.require_bound_digest(target_name, target_fd.get(), target.identity, target.sha256, "restored H2 target"));
    TRY(pinned.sync());
    TRY(pinned.verify_current("immediately after H2 rollback"));
    return revalidate_configured_h2_target_alias(root, target, "immediately after H2 rollback");
  };
  if (!rollback()) {
    return exchange_message(
        "H2 restore failed and automatic rollback could not be verified; every observed recovery entry was preserved");
  }
  // Removes the rejected stage only while its content still matches; otherwise it is left in
  // place.
  if (pinned.require_bound_digest(stage.name, stage_fd, stage_identity, source.sha256, "rolled-back H2 staging")) {
    (void)pinned.remove_bound_file(stage.name, stage_fd, stage_identity, "rolled-back H2 staging");
  }
  // Even after a successful rollback the restore has failed, so the verification error is
  // returned.
  return verified.error();
}

}  // namespace

Result<std::vector<std::string>> execute_h2_restore_with_exchange_hooks_and_progress(
    const H2RestoreInputs& inputs, const ServerStopGuard& guard, const H2StageProof& proof,
    DatabaseRestoreProgressReporter& reporter, const H2ExchangeHook& hook) {
  std::optional<PinnedH2Parent> pinned;
  RecordedNames recorded;
  auto result = exchange_restore(inputs, guard, proof, reporter, hook, pinned, recorded);
  // Without a pinned directory or a written record there is nothing to settle.
  if (!pinned || !recorded.record) return result;
  // The record stays while it describes a file; the next restore resolves from it.
  const auto left = [&](const std::string& name) {
    const auto entry = pinned->entry_identity(name);
    // A failed lookup counts as present, so the record is not dropped on uncertain evidence.
    return !entry || entry->has_value();
  };
  if (!left(recorded.record->stage_name) && !left(recorded.record->proof_name)) {
    // Failing to remove the record turns a success into a warning, but does not hide an earlier
    // error.
    if (auto removed = remove_h2_restore_record(*pinned, recorded.prefix); !removed && result) {
      return std::vector<std::string>{"H2 restore completed; owned rollback cleanup remains pending"};
    }
  } else if (result) {
    // The restore succeeded but a file is left, so the record is marked completed to tell this
    // apart from an interrupted one. After a failure the record stays as last written.
    recorded.record->completed = true;
    (void)write_h2_restore_record(*pinned, recorded.prefix, *recorded.record);
  }
  return result;
}

}  // namespace velmora::database_restore
