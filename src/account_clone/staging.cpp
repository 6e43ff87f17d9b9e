/*
 * Creates, checks, reopens and removes the locked private directories that hold a clone run's
 * working files. A PrivateCloneStagingDirectory owns descriptors for the root, its directory and
 * the lock file, and verify compares their recorded identities with what the paths name now. While
 * remove_on_drop_ is set, cleanup recovers the journaled target and database export before
 * deleting the contents; the destructor can recover just the target. A finished ciphertext is
 * exempted by writing a marker, checking it and then retaining the directory. The sweep claims
 * directories whose lock is free, keeps those with a fresh marker and cleans up the others.
 */
#include "account_clone/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>

#include "account_clone/private_files.hpp"
#include "project_database_transfer/transfer_provider.hpp"
#include "text/text.hpp"
#include "transfer/primitives.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer {

using platform::UniqueFd;

namespace {

constexpr std::size_t kStagingEntryLimit = 16;
constexpr std::size_t kSweepEntryLimit = 128;
constexpr std::size_t kTargetJournalLimit = 16'384;
constexpr std::size_t kDatabaseJournalLimit = 1'024;
constexpr std::size_t kReadyMarkerLimit = 128;
// How long a directory without a lock file is left alone, since create_private_clone_staging_dir
// makes the directory first and the lock inside it afterwards.
constexpr std::int64_t kLocklessGraceSeconds = 60;
constexpr int kNameAttempts = 32;

constexpr std::string_view kRootLabel = "account clone staging root";
constexpr std::string_view kDirectoryLabel = "account clone staging directory";
constexpr std::string_view kLockLabel = "account clone staging lock";
constexpr std::string_view kCiphertextLabel = "account clone ciphertext";
constexpr std::string_view kMarkerLabel = "account clone ciphertext-ready marker";
constexpr std::string_view kTargetJournalLabel = "account clone target recovery journal";
constexpr std::string_view kDatabaseJournalLabel = "database export recovery journal";

// The names cleanup may delete. An entry under another name makes cleanup refuse before it has
// removed anything, so a new kind of staging file must be added here.
constexpr std::array<std::string_view, 7> kStagingNames = {kStagingLock,        kStagingArchive,
                                                           kStagingCiphertext,  kStagingDatabaseArtifact,
                                                           kStagingReadyMarker, kStagingTargetJournal,
                                                           kStagingDatabaseJournal};

VelmoraError staging_error(std::string text) { return VelmoraError::message(std::move(text)); }

// The entry itself (a link is not followed); errno kept for the callers that tell ENOENT apart.
std::optional<struct stat> entry_status(int directory, const char* name) {
  struct stat status {};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status;
}

// These files outlive a failed recovery: the journals say what is still to be undone, and the lock
// lets a later sweep claim the directory.
bool is_control_file(std::string_view name) {
  return name == kStagingLock || name == kStagingTargetJournal || name == kStagingDatabaseJournal;
}

bool in_closed_set(std::string_view name) {
  for (std::string_view known : kStagingNames) {
    if (name == known) return true;
  }
  return false;
}

Result<UniqueFd> open_directory_at(int parent, const char* name) {
  UniqueFd directory(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return IoError::last();
  return directory;
}

// Every entry of a directory read through a fresh descriptor; `on_entry` may stop the walk.
template <class OnEntry>
Status for_each_entry(int directory, OnEntry&& on_entry) {
  // A new descriptor has its own read position, so the walk does not move the caller's. If this
  // open reports ENOENT, the duplicate taken instead shares the caller's position, which is why
  // the stream is rewound before reading.
  UniqueFd fresh(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fresh && errno == ENOENT) fresh = UniqueFd(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!fresh) return IoError::last();
  // Once fdopendir succeeds the stream owns the descriptor and closedir closes it, so UniqueFd has
  // to release it or it would be closed twice.
  DIR* stream = ::fdopendir(fresh.get());
  if (stream == nullptr) return IoError::last();
  (void)fresh.release();
  ::rewinddir(stream);
  struct Closer {
    DIR* stream;
    ~Closer() { ::closedir(stream); }
  } closer{stream};
  for (;;) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // it is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return IoError::last();
      return ok();
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    TRY(on_entry(std::string(name)));
  }
}

struct HandleParts {
  std::filesystem::path root_path;
  std::string name;
  UniqueFd root;
  UniqueFd directory;
  UniqueFd lock;
};

Result<bool> try_lock(int fd) {
  // LOCK_NB turns a lock held elsewhere into the answer false instead of a wait. A flock belongs
  // to the open file description, so a second open in the same process is refused too.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return IoError::last();
  }
  return true;
}

Result<std::optional<UniqueFd>> open_guarded(int directory, std::string_view name, std::string_view label) {
  const std::string entry(name);
  // O_NONBLOCK keeps the open from hanging on a FIFO under this name; the metadata check then
  // refuses it as not a regular file.
  UniqueFd file(::openat(directory, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::optional<UniqueFd>{};
    return IoError::last();
  }
  const struct stat status = TRY(fd_status(file.get()));
  TRY(validate_private_clone_staging_file_metadata(status, label));
  // Looks the name up again after the open. If it no longer leads to the file just checked, that
  // file was renamed, removed or replaced meanwhile, and its contents no longer speak for the
  // name.
  const auto again = entry_status(directory, entry.c_str());
  if (!again || file_identity_of(*again) != file_identity_of(status)) {
    return staging_error(std::string(label) + " changed while it was opened");
  }
  return std::optional<UniqueFd>(std::move(file));
}

// A new private file of the staging directory with `bytes`, flushed with the directory; removed
// again when any step fails.
Status write_new_control_file(int directory, std::string_view name, std::string_view bytes, std::string_view label) {
  const std::string entry(name);
  const UniqueFd file(::openat(directory, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return IoError::last();
  // The file is flushed before its directory entry. The mode is checked here, not repaired: a
  // umask that strips owner bits leaves something other than 0600, and the write then counts as
  // failed.
  auto written = [&]() -> Status {
    TRY(write_all(file.get(), bytes));
    TRY(fsync_descriptor(file.get()));
    TRY(validate_private_clone_staging_file_metadata(TRY(fd_status(file.get())), label));
    return fsync_descriptor(directory);
  }();
  if (!written) (void)::unlinkat(directory, entry.c_str(), 0);
  return written;
}

}  // namespace

// Moves the opened parts into a handle and records the identities that verify compares against. A
// failed status call returns before remove_on_drop_ is set, so the half-built handle removes
// nothing.
struct StagingAccess {
  static Result<PrivateCloneStagingDirectory> make(HandleParts parts) {
    PrivateCloneStagingDirectory handle;
    const struct stat root = TRY(fd_status(parts.root.get()));
    const struct stat directory = TRY(fd_status(parts.directory.get()));
    const struct stat lock = TRY(fd_status(parts.lock.get()));
    handle.root_identity_ = file_identity_of(root);
    handle.directory_identity_ = file_identity_of(directory);
    handle.lock_identity_ = file_identity_of(lock);
    // Joined first, because root_path and name are moved from just below.
    handle.path_ = parts.root_path / parts.name;
    handle.root_path_ = std::move(parts.root_path);
    handle.name_ = std::move(parts.name);
    handle.root_ = std::move(parts.root);
    handle.directory_ = std::move(parts.directory);
    handle.lock_ = std::move(parts.lock);
    handle.remove_on_drop_ = true;
    return handle;
  }
};

// The duty to remove the directory moves as well: the source's flag becomes false, so its
// destructor leaves the directory to the new handle.
PrivateCloneStagingDirectory::PrivateCloneStagingDirectory(PrivateCloneStagingDirectory&& other) noexcept
    : root_path_(std::move(other.root_path_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      root_identity_(other.root_identity_),
      directory_identity_(other.directory_identity_),
      lock_identity_(other.lock_identity_),
      lock_(std::move(other.lock_)),
      root_(std::move(other.root_)),
      directory_(std::move(other.directory_)),
      remove_on_drop_(std::exchange(other.remove_on_drop_, false)) {}

// Unlocking comes after drop because a free lock tells a sweep that the directory may be claimed.
// The explicit LOCK_UN takes effect even if a forked child still holds a copy of the descriptor.
PrivateCloneStagingDirectory::~PrivateCloneStagingDirectory() {
  if (remove_on_drop_ && directory_) drop();
  if (lock_) (void)::flock(lock_.get(), LOCK_UN);
}

// Errors cannot be reported from here, so they decide how much is left behind: an unreadable
// journal leaves everything, a failed target recovery leaves the control files. Recovery comes
// before removal because it works from the journal that removal would delete.
void PrivateCloneStagingDirectory::drop() noexcept {
  auto journal = read_private_clone_staging_file(directory(), kStagingTargetJournal, kTargetJournalLimit,
                                                 kTargetJournalLabel);
  if (!journal) return;
  if (*journal && !recover_account_clone_target_from_journal(**journal)) {
    (void)remove_private_clone_staging_contents(*this, true);
    return;
  }
  auto database = read_private_clone_staging_file(directory(), kStagingDatabaseJournal, kDatabaseJournalLimit,
                                                  kDatabaseJournalLabel);
  if (!database) return;
  // Without a provider at hand a recorded export waits for a sweep, which has one.
  (void)remove_private_clone_staging_contents(*this, database->has_value());
}

bool is_private_clone_staging_name(std::string_view name) {
  std::string_view rest;
  if (name.starts_with("prepare-")) {
    rest = name.substr(8);
  } else if (name.starts_with("apply-")) {
    rest = name.substr(6);
  } else {
    return false;
  }
  // The same length that create_private_clone_staging_dir asks of random_token; if one changed
  // without the other, the sweep would pass over new directories.
  if (rest.size() != 24) return false;
  for (const char c : rest) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Status validate_private_clone_staging_directory_metadata(const struct stat& status, std::string_view label) {
  if (!S_ISDIR(status.st_mode)) return staging_error(std::string(label) + " is not a private directory");
  if (status.st_uid != ::geteuid()) return staging_error(std::string(label) + " is not owned by the current user");
  // The mask takes in the setuid, setgid and sticky bits, so 01700 is refused as well as 0750.
  if ((status.st_mode & 07777) != 0700) return staging_error(std::string(label) + " permissions are not private");
  return ok();
}

Status validate_private_clone_staging_file_metadata(const struct stat& status, std::string_view label) {
  // A second hard link would let the file be reached and changed through a name outside the
  // staging directory.
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
    return staging_error(std::string(label) + " is not a single-linked regular file");
  }
  if (status.st_uid != ::geteuid()) return staging_error(std::string(label) + " is not owned by the current user");
  if ((status.st_mode & 07777) != 0600) return staging_error(std::string(label) + " permissions are not private");
  return ok();
}

// With create false a missing root gives an empty result, not an error, which is how the sweep
// learns that there is nothing to do.
Result<std::optional<std::pair<std::filesystem::path, UniqueFd>>> open_private_clone_staging_root(
    const std::filesystem::path& state_dir, bool create) {
  using Opened = std::optional<std::pair<std::filesystem::path, UniqueFd>>;
  const UniqueFd state = TRY(open_private_state_directory(state_dir, create));
  const std::filesystem::path root_path = state_dir / kStagingRootName;
  const std::string name(kStagingRootName);
  UniqueFd root(::openat(state.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    if (errno != ENOENT) return IoError::last();
    if (!create) return Opened{};
    // EEXIST means another process made the root in between; it is then opened and checked like
    // one that was already there.
    if (::mkdirat(state.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return IoError::last();
    TRY(fsync_descriptor(state.get()));
    root = TRY(open_directory_at(state.get(), name.c_str()));
  }
  const struct stat status = TRY(fd_status(root.get()));
  if (!S_ISDIR(status.st_mode)) return staging_error("account clone staging root is not a private directory");
  if (status.st_uid != ::geteuid()) return staging_error("account clone staging root is not owned by the current user");
  // The root's mode is repaired here once its owner is known to be right, whereas verify later
  // refuses a root with a wrong mode.
  if ((status.st_mode & 07777) != 0700) {
    if (::fchmod(root.get(), 0700) != 0) return IoError::last();
    TRY(fsync_descriptor(root.get()));
  }
  struct stat by_path {};
  if (::lstat(root_path.c_str(), &by_path) != 0 || !S_ISDIR(by_path.st_mode) ||
      file_identity_of(by_path) != file_identity_of(status)) {
    return staging_error("account clone staging root changed while it was opened");
  }
  return Opened(std::pair{root_path, std::move(root)});
}

Result<PrivateCloneStagingDirectory> create_private_clone_staging_dir(const std::filesystem::path& state_dir,
                                                                      std::string_view operation) {
  if (operation != "apply" && operation != "prepare") return staging_error("account clone staging operation is invalid");
  auto opened = TRY(open_private_clone_staging_root(state_dir, true));
  auto& [root_path, root] = *opened;
  std::string name;
  // mkdirat itself reserves the name, so there is no separate test for existence: EEXIST draws a
  // new token, for at most 32 attempts.
  for (int attempt = 0;; ++attempt) {
    if (attempt == kNameAttempts) return staging_error("failed to reserve private account clone staging");
    const std::string part = TRY(random_token(24));
    name = std::string(operation) + "-" + part;
    if (::mkdirat(root.get(), name.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return IoError::last();
  }
  TRY(fsync_descriptor(root.get()));
  auto directory = open_directory_at(root.get(), name.c_str());
  if (!directory) {
    (void)::unlinkat(root.get(), name.c_str(), AT_REMOVEDIR);
    return std::move(directory.error());
  }
  const std::string lock_name(kStagingLock);
  UniqueFd lock(::openat(directory->get(), lock_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) {
    VelmoraError error = IoError::last();
    (void)::unlinkat(root.get(), name.c_str(), AT_REMOVEDIR);
    return error;
  }
  if (::fchmod(lock.get(), 0600) != 0) return IoError::last();
  // Between the lock file's creation and this call a sweep can find the file and lock it first.
  // The creator then gives up with EWOULDBLOCK.
  auto locked = try_lock(lock.get());
  if (!locked || !*locked) {
    VelmoraError error = locked ? VelmoraError(IoError::from_errno(EWOULDBLOCK)) : std::move(locked.error());
    (void)::unlinkat(directory->get(), lock_name.c_str(), 0);
    (void)::unlinkat(root.get(), name.c_str(), AT_REMOVEDIR);
    return error;
  }
  TRY(fsync_descriptor(directory->get()));
  UniqueFd root_copy(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (!root_copy) return IoError::last();
  PrivateCloneStagingDirectory handle = TRY(StagingAccess::make(
      HandleParts{root_path, std::move(name), std::move(root_copy), std::move(*directory), std::move(lock)}));
  TRY(handle.verify());
  return handle;
}

// Checks that the open descriptors still have private metadata, that they are the same files as
// when the handle was made, and that the names still lead to them. The last is needed because a
// descriptor stays valid after its file has been renamed or replaced.
Status PrivateCloneStagingDirectory::verify() const {
  const struct stat root = TRY(fd_status(root_.get()));
  const struct stat directory = TRY(fd_status(directory_.get()));
  const struct stat lock = TRY(fd_status(lock_.get()));
  TRY(validate_private_clone_staging_directory_metadata(root, kRootLabel));
  TRY(validate_private_clone_staging_directory_metadata(directory, kDirectoryLabel));
  TRY(validate_private_clone_staging_file_metadata(lock, kLockLabel));
  if (file_identity_of(root) != root_identity_ || file_identity_of(directory) != directory_identity_ ||
      file_identity_of(lock) != lock_identity_) {
    return staging_error("account clone staging identity changed");
  }
  struct stat by_path {};
  if (::lstat(root_path_.c_str(), &by_path) != 0 || S_ISLNK(by_path.st_mode) || file_identity_of(by_path) != root_identity_) {
    return staging_error("account clone staging root changed");
  }
  const auto named = entry_status(root_.get(), name_.c_str());
  const std::string lock_name(kStagingLock);
  const auto lock_named = entry_status(directory_.get(), lock_name.c_str());
  if (!named || file_identity_of(*named) != directory_identity_ || !lock_named ||
      file_identity_of(*lock_named) != lock_identity_) {
    return staging_error("account clone staging path changed");
  }
  return ok();
}

Result<std::optional<UniqueFd>> open_private_clone_staging_file(int directory, std::string_view name,
                                                                std::string_view label) {
  return open_guarded(directory, name, label);
}

Result<std::optional<std::string>> read_private_clone_staging_file(int directory, std::string_view name,
                                                                   std::size_t max_bytes, std::string_view label) {
  auto file = TRY(open_guarded(directory, name, label));
  if (!file) return std::optional<std::string>{};
  const struct stat status = TRY(fd_status(file->get()));
  const VelmoraError too_large = staging_error(std::string(label) + " exceeds its size limit");
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) return too_large;
  // One byte more than allowed, so a file that grew after the size check is still caught: with a
  // limit of 128, reading 129 bytes is refused instead of being cut short.
  std::string bytes(max_bytes + 1, '\0');
  const std::size_t got = TRY(read_full(file->get(), bytes));
  if (got > max_bytes) return too_large;
  bytes.resize(got);
  return std::optional<std::string>(std::move(bytes));
}

Result<std::vector<std::string>> private_clone_staging_entry_names(int directory) {
  std::vector<std::string> names;
  TRY(for_each_entry(directory, [&](std::string name) -> Status {
    if (names.size() == kStagingEntryLimit) {
      return staging_error("account clone staging directory contains too many entries");
    }
    names.push_back(std::move(name));
    return ok();
  }));
  return names;
}

// With keep_control_files the lock, the journals and the directory itself stay for a later sweep.
// All names are checked before the first removal, so an unexpected entry leaves the contents
// whole. A full removal deletes the lock too, after which verify fails, so it cannot be repeated
// on the same handle.
Status remove_private_clone_staging_contents(const PrivateCloneStagingDirectory& staging, bool keep_control_files) {
  TRY(staging.verify());
  const std::vector<std::string> names = TRY(private_clone_staging_entry_names(staging.directory()));
  for (const std::string& name : names) {
    if (!text::is_valid_utf8(name) || !in_closed_set(name)) {
      return staging_error("account clone staging cleanup preserved an unexpected entry");
    }
  }
  for (const std::string& name : names) {
    if (keep_control_files && is_control_file(name)) continue;
    struct stat status {};
    if (::fstatat(staging.directory(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return IoError::last();
    }
    // A directory under a known name goes only if it is empty; nothing is deleted recursively.
    if (S_ISDIR(status.st_mode)) {
      const UniqueFd inner = TRY(open_directory_at(staging.directory(), name.c_str()));
      bool empty = true;
      TRY(for_each_entry(inner.get(), [&](std::string) -> Status {
        empty = false;
        return ok();
      }));
      if (!empty) return staging_error("account clone staging cleanup refused a non-empty unexpected directory");
      if (::unlinkat(staging.directory(), name.c_str(), AT_REMOVEDIR) != 0) return IoError::last();
    } else if (::unlinkat(staging.directory(), name.c_str(), 0) != 0) {
      return IoError::last();
    }
  }
  TRY(fsync_descriptor(staging.directory()));
  if (keep_control_files) return ok();
  // The directory is removed by name, so the name must still lead to the one just emptied.
  // AT_REMOVEDIR also fails if an entry has been added since.
  const auto named = entry_status(staging.root(), staging.name().c_str());
  struct stat directory {};
  if (::fstat(staging.directory(), &directory) != 0) return IoError::last();
  if (!named || file_identity_of(*named) != file_identity_of(directory)) {
    return staging_error("account clone cleanup refused a replaced staging directory");
  }
  if (::unlinkat(staging.root(), staging.name().c_str(), AT_REMOVEDIR) != 0) return IoError::last();
  return fsync_descriptor(staging.root());
}

// Leaves the record that drop, cleanup and the sweep later pass to
// recover_account_clone_target_from_journal. The file is created exclusively, so a second call
// fails while the first journal is in place.
Status PrivateCloneStagingDirectory::write_target_recovery_journal(const AccountCloneTargetOwnership& ownership) const {
  TRY(verify());
  if (!name_.starts_with("apply-")) return staging_error("only apply staging can retain target recovery state");
  TRY(verify_account_clone_target_ownership(ownership));
  const std::string target_name = ownership.target().filename().string();
  if (target_name.empty() || !text::is_valid_utf8(target_name)) {
    return staging_error("account clone target recovery path is invalid");
  }
  AccountCloneTargetRecoveryJournal journal = account_clone_target_recovery_journal(ownership);
  journal.target_name = target_name;
  if (!validate_account_clone_target_recovery_journal(journal)) {
    return staging_error("account clone target recovery journal is invalid");
  }
  const std::string encoded = TRY(encode_account_clone_target_recovery_journal(journal));
  if (encoded.empty() || encoded.size() > kTargetJournalLimit) {
    return staging_error("account clone target recovery journal is invalid");
  }
  TRY(write_new_control_file(directory(), kStagingTargetJournal, encoded, kTargetJournalLabel));
  // Reads the journal back and compares its decoded form, so success means that a later recovery
  // can open, decode and match what was recorded.
  const auto read_back =
      TRY(read_private_clone_staging_file(directory(), kStagingTargetJournal, kTargetJournalLimit, kTargetJournalLabel));
  if (!read_back) return staging_error("account clone target recovery journal is missing");
  const AccountCloneTargetRecoveryJournal decoded = TRY(decode_account_clone_target_recovery_journal(*read_back));
  if (!same_recovery_journal(decoded, journal)) return staging_error("account clone target recovery journal changed");
  return ok();
}

// Unlike drop, this has a provider and reports errors. The database recovery is tried even if the
// target's failed; the first error is returned, and the control files stay so that a sweep can try
// again. On failure remove_on_drop_ stays set, so the destructor makes another attempt.
Status PrivateCloneStagingDirectory::cleanup(project_database_transfer::ProjectDatabaseTransferProvider& provider) {
  if (!remove_on_drop_) return ok();
  std::optional<VelmoraError> pending;
  const auto journal =
      TRY(read_private_clone_staging_file(directory(), kStagingTargetJournal, kTargetJournalLimit, kTargetJournalLabel));
  if (journal) {
    if (auto recovered = recover_account_clone_target_from_journal(*journal); !recovered) {
      pending = std::move(recovered.error());
    }
  }
  const auto database = TRY(read_private_clone_staging_file(directory(), kStagingDatabaseJournal, kDatabaseJournalLimit,
                                                            kDatabaseJournalLabel));
  if (database) {
    if (auto recovered = provider.recover_stale_export(*database); !recovered && !pending) {
      pending = std::move(recovered.error());
    }
  }
  if (pending) {
    (void)remove_private_clone_staging_contents(*this, true);
    return std::move(*pending);
  }
  TRY(remove_private_clone_staging_contents(*this, false));
  remove_on_drop_ = false;
  return ok();
}

std::string ciphertext_ready_marker(std::uint64_t now) {
  return std::string(kReadyMarkerTag) + std::to_string(now) + "\n";
}

bool ciphertext_ready_marker_is_fresh(std::string_view bytes, std::uint64_t now) {
  if (!text::is_valid_utf8(bytes) || bytes.size() <= kReadyMarkerTag.size() || !bytes.starts_with(kReadyMarkerTag) ||
      !bytes.ends_with('\n')) {
    return false;
  }
  // The size test above leaves at least one byte after the tag, so this length cannot wrap. A line
  // feed alone gives no digits and is refused below.
  std::string_view digits = bytes.substr(kReadyMarkerTag.size(), bytes.size() - kReadyMarkerTag.size() - 1);
  // from_chars accepts no plus sign, so a single one is removed here: +5 reads as 5, while ++5 is
  // refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t stamp = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  // A stamp may lie up to 60 seconds ahead of this clock: with now at 1000, 1060 passes with age 0
  // and 1061 is refused. Near the top of the range the limit saturates instead of wrapping.
  const std::uint64_t latest =
      now > std::numeric_limits<std::uint64_t>::max() - 60 ? std::numeric_limits<std::uint64_t>::max() : now + 60;
  if (stamp > latest) return false;
  const std::uint64_t age = now > stamp ? now - stamp : 0;
  return age <= kReadyMarkerMaxAge;
}

// The directory must hold the ciphertext, the lock and, just when marker_expected is true, the
// marker. An archive, database file or journal still in place is an error, so these have to be
// gone before the marker can be written.
Result<std::optional<std::string>> validate_private_clone_ciphertext_contents(
    const PrivateCloneStagingDirectory& staging, bool marker_expected) {
  TRY(staging.verify());
  if (!staging.name().starts_with("prepare-")) return staging_error("only prepare staging can retain ciphertext");
  bool lock = false;
  bool marker = false;
  bool ciphertext = false;
  for (const std::string& name : TRY(private_clone_staging_entry_names(staging.directory()))) {
    if (name == kStagingLock) {
      lock = true;
    } else if (name == kStagingReadyMarker) {
      marker = true;
    } else if (name == kStagingCiphertext) {
      const auto file = TRY(open_private_clone_staging_file(staging.directory(), name, kCiphertextLabel));
      if (!file) return staging_error("account clone ciphertext disappeared");
      if (TRY(fd_status(file->get())).st_size == 0) return staging_error("account clone ciphertext is empty");
      ciphertext = true;
    } else {
      return staging_error("account clone ciphertext staging contains unexpected data");
    }
  }
  if (!ciphertext || !lock || marker != marker_expected) {
    return staging_error("account clone ciphertext staging is incomplete");
  }
  if (!marker_expected) return std::optional<std::string>{};
  return read_private_clone_staging_file(staging.directory(), kStagingReadyMarker, kReadyMarkerLimit, kMarkerLabel);
}

Status PrivateCloneStagingDirectory::write_ciphertext_ready_marker(const std::filesystem::path& ciphertext) const {
  if ((path_ / kStagingCiphertext).compare(ciphertext) != 0) {
    return staging_error("account clone ciphertext handoff path is invalid");
  }
  // Validated without the marker first and with it afterwards. The marker is written last because
  // its presence tells a sweep that the ciphertext is finished.
  TRY(validate_private_clone_ciphertext_contents(*this, false));
  TRY(write_new_control_file(directory(), kStagingReadyMarker, ciphertext_ready_marker(unix_timestamp_now()),
                             kMarkerLabel));
  const auto marker = TRY(validate_private_clone_ciphertext_contents(*this, true));
  if (!marker) return staging_error("ciphertext marker is missing");
  if (!ciphertext_ready_marker_is_fresh(*marker, unix_timestamp_now())) {
    return staging_error("account clone ciphertext-ready marker is invalid");
  }
  return ok();
}

// An absent marker is a plain no, as for an apply directory or an interrupted run. Once a marker
// is present the contents must fit it, and a mismatch is an error, not false.
Result<bool> private_clone_ciphertext_is_ready(const PrivateCloneStagingDirectory& staging) {
  const auto present =
      TRY(read_private_clone_staging_file(staging.directory(), kStagingReadyMarker, kReadyMarkerLimit, kMarkerLabel));
  if (!present) return false;
  const auto marker = TRY(validate_private_clone_ciphertext_contents(staging, true));
  if (!marker) return false;
  return ciphertext_ready_marker_is_fresh(*marker, unix_timestamp_now());
}

// Success disarms the removal, so the directory outlives the handle; a later sweep keeps it for as
// long as the marker is fresh.
Status PrivateCloneStagingDirectory::retain_ciphertext_for_upload() {
  auto ready = private_clone_ciphertext_is_ready(*this);
  if (!ready || !*ready) return staging_error("account clone ciphertext handoff is incomplete");
  remove_on_drop_ = false;
  return ok();
}

// An empty result means that the directory is to be left alone: another holder has the lock, or
// there is no lock file yet and the directory is too young.
Result<std::optional<PrivateCloneStagingDirectory>> open_stale_private_clone_staging(
    const std::filesystem::path& root_path, int root, std::string_view name) {
  using Opened = std::optional<PrivateCloneStagingDirectory>;
  const std::string entry(name);
  UniqueFd directory = TRY(open_directory_at(root, entry.c_str()));
  const struct stat status = TRY(fd_status(directory.get()));
  TRY(validate_private_clone_staging_directory_metadata(status, kDirectoryLabel));
  const std::string lock_name(kStagingLock);
  UniqueFd lock(::openat(directory.get(), lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!lock) {
    if (errno != ENOENT) return IoError::last();
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t modified = status.st_mtim.tv_sec;
    // A directory 59 seconds old is left alone and one of 60 is taken; a modification time in the
    // future counts as too young.
    if (modified > now || now - modified < kLocklessGraceSeconds) return Opened{};
    // O_EXCL lets one of two competing sweeps create the missing lock; the other fails with
    // EEXIST.
    lock = UniqueFd(::openat(directory.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    if (!lock) return IoError::last();
  }
  TRY(validate_private_clone_staging_file_metadata(TRY(fd_status(lock.get())), kLockLabel));
  if (!TRY(try_lock(lock.get()))) return Opened{};
  // The root descriptor belongs to the caller, which goes on using it for its walk, so the handle
  // takes a copy of its own.
  UniqueFd root_copy(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!root_copy) return IoError::last();
  PrivateCloneStagingDirectory handle = TRY(StagingAccess::make(
      HandleParts{root_path, entry, std::move(root_copy), std::move(directory), std::move(lock)}));
  TRY(handle.verify());
  return Opened(std::move(handle));
}

Status sweep_private_clone_staging_platform(const std::filesystem::path& state_dir,
                                            project_database_transfer::ProjectDatabaseTransferProvider& provider) {
  auto opened = TRY(open_private_clone_staging_root(state_dir, false));
  if (!opened) return ok();
  const auto& [root_path, root] = *opened;
  std::size_t examined = 0;
  return for_each_entry(root.get(), [&](std::string name) -> Status {
    // Entries with foreign names count too, although they are then passed over; the 129th ends the
    // sweep with an error.
    if (examined == kSweepEntryLimit) return staging_error("account clone staging root contains too many entries");
    ++examined;
    if (!text::is_valid_utf8(name) || !is_private_clone_staging_name(name)) return ok();
    struct stat status {};
    if (::fstatat(root.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return IoError::last();
    if (!S_ISDIR(status.st_mode)) return staging_error("account clone staging entry is not a directory");
    // An error for one directory ends the whole sweep, because for_each_entry stops at the
    // callback's first failure; entries not yet reached wait for another sweep.
    auto stale = TRY(open_stale_private_clone_staging(root_path, root.get(), name));
    if (!stale) return ok();
    const bool ready = TRY(private_clone_ciphertext_is_ready(*stale));
    if (ready) {
      stale->keep();
      return ok();
    }
    // Reached with the lock held and no fresh marker, so no live owner has the directory and no
    // upload is expected to need it. This is also where an export journal that drop had to leave
    // gets its provider.
    return stale->cleanup(provider);
  });
}

}  // namespace velmora::transfer
