/*
 * Reserves a new directory for an account clone, proves later that it is still the same directory,
 * and then either commits it or deletes it. Reservation puts a marker file holding a random token
 * inside the directory and returns an ownership object with both directories held open, their
 * device and inode pairs, and the expected marker. Commit and removal verify that object first.
 * Commit deletes the marker, so the marker's presence separates an unfinished target from a
 * finished one. A JSON journal carries the same facts, from which recovery can rebuild the
 * ownership and remove an abandoned target.
 */
#include "account_clone/target_reservation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "account_clone/private_files.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "text/text.hpp"
#include "transfer/primitives.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer {

// Device and inode together identify the object behind a name, so comparing pairs reveals a path
// that now leads to something else under the same spelling.
FileIdentity file_identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

using platform::UniqueFd;

namespace {

// O_NOFOLLOW guards only the last component of a path. That is why a root path is resolved with
// realpath before it is opened with these flags, while the other opens take one name relative to a
// held descriptor.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Both prefixes are an on-disk format. With a changed name prefix, recovery would not find an
// existing marker and would take the target for a committed one; with a changed content prefix,
// verification would refuse it.
constexpr std::string_view kMarkerPrefix = ".velmora-account-clone-owner-";
constexpr std::string_view kContentPrefix = "velmora-account-clone-owner-v1:";

VelmoraError refused(std::string_view text) { return VelmoraError::message(std::string(text)); }


// The ordinary components of a path (with its root), for comparing two spellings.
std::vector<std::string> components_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const paths::Component& component : paths::components(path.native())) {
    // Dropping "." makes "/a/./b" equal to "/a/b". Nothing is looked up on disk, so a symlink and
    // its destination still compare as different.
    if (component.kind == paths::ComponentKind::current) continue;
    out.emplace_back(component.bytes);
  }
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return components_of(a) == components_of(b); }

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  const auto parent = paths::parent(path.native());
  if (!parent) return std::nullopt;
  return std::filesystem::path(*parent);
}

std::optional<std::string> last_name(const std::filesystem::path& path) {
  const auto name = paths::file_name(path.native());
  if (!name) return std::nullopt;
  return std::string(*name);
}

// Needs an existing path, since realpath fails otherwise. Its errno is left in place, and
// validate_existing_clone_destination_root reports it.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::filesystem::path(resolved);
}

// The newline is part of the compared contents. With a 32-character token the marker is 31 + 32 +
// 1 = 64 bytes, and verification demands exactly that size.
std::string marker_text(std::string_view token) { return std::string(kContentPrefix) + std::string(token) + "\n"; }

// A token read from a journal becomes part of a file name, so allowing only ASCII letters and
// digits keeps "/" and "." out of it.
bool is_token(std::string_view token) {
  if (token.size() != 32) return false;
  for (const char c : token) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Writing and reading share this one table, so its field names are the stored format, and a
// journal lacking one of them does not decode.
constexpr auto kJournal = json::strict(json::record<AccountCloneTargetRecoveryJournal>(
    "struct AccountCloneTargetRecoveryJournal",
    json::required("schema_version", &AccountCloneTargetRecoveryJournal::schema_version),
    json::required("destination_root", &AccountCloneTargetRecoveryJournal::destination_root),
    json::required("target_name", &AccountCloneTargetRecoveryJournal::target_name),
    json::required("marker_identity", &AccountCloneTargetRecoveryJournal::marker_identity),
    json::required("destination_device", &AccountCloneTargetRecoveryJournal::destination_device),
    json::required("destination_inode", &AccountCloneTargetRecoveryJournal::destination_inode),
    json::required("target_device", &AccountCloneTargetRecoveryJournal::target_device),
    json::required("target_inode", &AccountCloneTargetRecoveryJournal::target_inode)));

}  // namespace

// Both a fresh reservation and a recovery from a journal build their ownership here, so the paths,
// marker name and marker contents are derived from root, name and token in the same way each time.
struct OwnershipAccess {
  static AccountCloneTargetOwnership make(std::filesystem::path root, std::string target_name, std::string token,
                                          FileIdentity destination, FileIdentity target, UniqueFd root_fd,
                                          UniqueFd target_fd) {
    AccountCloneTargetOwnership o;
    o.destination_root_ = std::move(root);
    o.target_ = o.destination_root_ / target_name;
    o.marker_name_ = account_clone_target_marker_name(token);
    o.marker_path_ = o.target_ / o.marker_name_;
    o.marker_contents_ = marker_text(token);
    // The token and the target name are moved from only after the marker name, the contents and
    // the target path have been built from them; moving earlier would derive those from emptied
    // strings.
    o.marker_identity_ = std::move(token);
    o.target_name_ = std::move(target_name);
    o.destination_identity_ = destination;
    o.target_identity_ = target;
    o.destination_directory_ = std::move(root_fd);
    o.target_directory_ = std::move(target_fd);
    return o;
  }
  static const AccountCloneTargetOwnership& self(const AccountCloneTargetOwnership& o) { return o; }
  static const std::string& marker_name(const AccountCloneTargetOwnership& o) { return o.marker_name_; }
  static const std::string& marker_contents(const AccountCloneTargetOwnership& o) { return o.marker_contents_; }
  static const std::filesystem::path& marker_path(const AccountCloneTargetOwnership& o) { return o.marker_path_; }
};

std::string account_clone_target_marker_name(std::string_view token) {
  return std::string(kMarkerPrefix) + std::string(token) + ".marker";
}

Result<AccountCloneTargetOwnership> reserve_account_clone_target(const std::filesystem::path& destination_root,
                                                                 const std::filesystem::path& target) {
  const auto parent = parent_of(target);
  // This first check compares spellings only. The one on the resolved paths below also covers
  // symlinks, so the target must be a direct child of the destination root both as written and as
  // resolved.
  if (!parent || !same_path(*parent, destination_root)) return refused("clone target reservation refused an unexpected target");
  const auto root = resolved_path(destination_root);
  if (!root) return refused("clone destination is unavailable");
  const auto canonical_parent = resolved_path(*parent);
  if (!canonical_parent || !same_path(*canonical_parent, *root)) {
    return refused("clone target reservation refused an unexpected target");
  }
  const auto name = last_name(target);
  if (!name) return refused("clone target reservation is invalid");
  UniqueFd root_fd(::open(root->c_str(), kDirectoryFlags));
  if (!root_fd) return IoError::last();
  const struct stat opened = TRY(fd_status(root_fd.get()));
  struct stat named {};
  if (::lstat(root->c_str(), &named) != 0) return IoError::last();
  // The path is looked up again after the open to prove that it still names the directory now
  // held. From here on the work goes through the descriptor, so a later rename of the root cannot
  // redirect it.
  if (!S_ISDIR(named.st_mode) || file_identity_of(named) != file_identity_of(opened)) {
    return refused("clone destination changed before target reservation");
  }
  // mkdirat fails if the name exists in any form, a symlink included, so a reservation never
  // adopts something that was already there.
  if (::mkdirat(root_fd.get(), name->c_str(), 0700) != 0) {
    return refused(std::string("clone target could not be reserved: ") + std::strerror(errno));
  }
  // AT_REMOVEDIR removes only an empty directory, so undoing cannot delete files that something
  // else has put there in the meantime.
  const auto undo_directory = [&] { ::unlinkat(root_fd.get(), name->c_str(), AT_REMOVEDIR); };
  UniqueFd target_fd(::openat(root_fd.get(), name->c_str(), kDirectoryFlags));
  if (!target_fd) {
    // The undo makes a system call that may overwrite errno, so the cause is saved first.
    const int error = errno;
    undo_directory();
    return refused(std::string("clone target could not be opened after reservation: ") + std::strerror(error));
  }
  auto target_status = fd_status(target_fd.get());
  if (!target_status) {
    undo_directory();
    return std::unexpected(std::move(target_status.error()));
  }
  auto token = random_token(32);
  if (!token) {
    undo_directory();
    return std::unexpected(std::move(token.error()));
  }
  const std::string marker_name = account_clone_target_marker_name(*token);
  const std::string contents = marker_text(*token);
  // The marker must go first, because the directory cannot be removed while it still contains the
  // file.
  const auto undo_marker = [&] {
    ::unlinkat(target_fd.get(), marker_name.c_str(), 0);
    undo_directory();
  };
  const auto write_marker = [&]() -> Status {
    UniqueFd marker(::openat(target_fd.get(), marker_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!marker) return IoError::last();
    // The mode given to openat is reduced by the umask, whereas verification demands exactly 0600,
    // so the mode is set again explicitly.
    if (::fchmod(marker.get(), 0600) != 0) return IoError::last();
    std::string_view rest = contents;
    while (!rest.empty()) {
      // A write may be short or interrupted by a signal. The loop drops what was written and
      // continues with the rest, and treats a result of zero as a failure.
      const ssize_t wrote = ::write(marker.get(), rest.data(), rest.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return IoError::last();
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // The syncs go from the inside out: the marker's bytes, then its entry in the target, then the
    // target's entry in the root. Success therefore means that the directory and its marker should
    // both survive a crash.
    TRY(fsync_descriptor(marker.get()));
    TRY(fsync_descriptor(target_fd.get()));
    return fsync_descriptor(root_fd.get());
  };
  if (auto written = write_marker(); !written) {
    undo_marker();
    return refused("clone target ownership marker could not be persisted: " + written.error().text());
  }
  // The descriptors move into the ownership object below, which leaves the undo lambdas with
  // emptied handles. These raw numbers stay valid as long as that object lives, so the failure
  // branch can still clean up through them.
  const int root_raw = root_fd.get();
  const int target_raw = target_fd.get();
  AccountCloneTargetOwnership ownership =
      OwnershipAccess::make(*root, *name, std::move(*token), file_identity_of(opened), file_identity_of(*target_status),
                            std::move(root_fd), std::move(target_fd));
  if (auto verified = verify_account_clone_target_ownership(ownership); !verified) {
    ::unlinkat(target_raw, marker_name.c_str(), 0);
    ::unlinkat(root_raw, name->c_str(), AT_REMOVEDIR);
    return std::unexpected(std::move(verified.error()));
  }
  return ownership;
}

// Proves two things: the root's path still leads to the recorded directory, and the target's name
// inside the held root still opens the recorded target. Verify, commit and remove call it for that
// proof alone and drop the returned descriptor.
Result<UniqueFd> open_current_unix_owned_target(const AccountCloneTargetOwnership& ownership) {
  struct stat named {};
  if (::lstat(ownership.destination_root().c_str(), &named) != 0) {
    return refused("clone target ownership destination is unavailable");
  }
  if (!S_ISDIR(named.st_mode) || file_identity_of(named) != ownership.destination_identity()) {
    return refused("clone target ownership destination changed");
  }
  UniqueFd target(::openat(ownership.destination_directory(), ownership.target_name().c_str(), kDirectoryFlags));
  if (!target) return refused("clone target ownership refused a renamed or removed target");
  const struct stat st = TRY(fd_status(target.get()));
  if (file_identity_of(st) != ownership.target_identity()) return refused("clone target ownership refused a replaced target");
  return target;
}

// Runs from cheap to costly: first the object's own fields must agree with each other, without
// touching the disk, then both directories must match their identities, and last the marker is
// checked. It works only while the marker exists, so it cannot succeed after a commit.
Status verify_account_clone_target_ownership(const AccountCloneTargetOwnership& ownership) {
  const std::string& marker_name = OwnershipAccess::marker_name(ownership);
  const auto target_parent = parent_of(ownership.target());
  const auto marker_parent = parent_of(OwnershipAccess::marker_path(ownership));
  const std::string expected_name = account_clone_target_marker_name(ownership.marker_identity());
  if (!target_parent || !same_path(*target_parent, ownership.destination_root()) || !marker_parent ||
      !same_path(*marker_parent, ownership.target()) || last_name(ownership.target()) != ownership.target_name() ||
      last_name(OwnershipAccess::marker_path(ownership)) != marker_name || marker_name != expected_name ||
      OwnershipAccess::marker_contents(ownership) != marker_text(ownership.marker_identity())) {
    return refused("clone target ownership refused an unexpected target");
  }
  TRY(open_current_unix_owned_target(ownership));
  UniqueFd marker(::openat(ownership.target_directory(), marker_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!marker) return refused("clone target ownership marker is missing or inaccessible");
  const struct stat st = TRY(fd_status(marker.get()));
  const std::string& contents = OwnershipAccess::marker_contents(ownership);
  // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly 0600.
  // A link count of one rules out a second hard link to the marker.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 ||
      static_cast<std::size_t>(st.st_size) != contents.size()) {
    return refused("clone target ownership marker does not match");
  }
  if (st.st_uid != ::geteuid()) return refused("clone target ownership marker is not owned by the current user");
  // The buffer has one byte more than expected, 65 for a 64-byte marker. If the file grows after
  // the size check, the read picks up the extra byte and the comparison fails instead of accepting
  // a matching prefix.
  std::string bytes(contents.size() + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t got = ::read(marker.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return IoError::last();
    if (got == 0 || (filled += static_cast<std::size_t>(got)) == bytes.size()) break;
  }
  bytes.resize(filled);
  if (bytes != contents) return refused("clone target ownership marker does not match");
  return ok();
}

// Deleting the marker is the commit itself: from then on recovery leaves the target alone and
// remove_reserved_account_clone_target refuses it. An error from a step after the unlink therefore
// does not mean that the target is still reserved.
Status commit_reserved_account_clone_target(const AccountCloneTargetOwnership& ownership) {
  TRY(verify_account_clone_target_ownership(ownership));
  const std::string& marker_name = OwnershipAccess::marker_name(ownership);
  if (::unlinkat(ownership.target_directory(), marker_name.c_str(), 0) != 0) return IoError::last();
  TRY(fsync_descriptor(ownership.target_directory()));
  // The marker is gone, so full verification would fail here; only the identities of the
  // directories can be proved again.
  TRY(open_current_unix_owned_target(ownership));
  UniqueFd again(::openat(ownership.target_directory(), marker_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (again) return refused("clone target ownership marker remained after commit");
  // Only ENOENT proves absence. Any other error means the name may still exist, so it is reported
  // as a failure.
  if (errno != ENOENT) return IoError::last();
  return ok();
}

// Empties the directory depth first but leaves the directory itself to the caller. It stops at the
// first failure, so an error can leave the tree partly removed.
Status remove_unix_directory_contents(int directory) {
  // Opening "." gives the listing its own read position and a descriptor that closedir may close,
  // while the caller's descriptor stays open for the deletions below.
  UniqueFd listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) {
    // A directory that has already been unlinked can still be held open, but looking up "." in it
    // may give ENOENT. A duplicate of the held descriptor is used then.
    if (errno != ENOENT) return IoError::last();
    listing.reset(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
    if (!listing) return IoError::last();
  }
  DIR* dir = ::fdopendir(listing.release());
  if (dir == nullptr) return IoError::last();
  // Names are collected before anything is deleted, because POSIX does not specify whether readdir
  // returns entries that are added or removed during the scan.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    // The entry itself is examined, not what it points to, so a symlink to a directory is unlinked
    // as a link and its destination is left untouched.
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return IoError::last();
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(::openat(directory, name.c_str(), kDirectoryFlags));
      if (!child) return IoError::last();
      TRY(remove_unix_directory_contents(child.get()));
      if (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0) return IoError::last();
    } else if (::unlinkat(directory, name.c_str(), 0) != 0) {
      return IoError::last();
    }
  }
  return ok();
}

// Verification has to come first, since emptying the directory also deletes the marker it depends
// on.
Status remove_reserved_account_clone_target(const AccountCloneTargetOwnership& ownership) {
  TRY(verify_account_clone_target_ownership(ownership));
  TRY(remove_unix_directory_contents(ownership.target_directory()));
  TRY(fsync_descriptor(ownership.target_directory()));
  // The name is checked once more just before the removal, because unlinkat acts on a name and not
  // on the held directory. AT_REMOVEDIR also fails if an entry was added after the emptying.
  TRY(open_current_unix_owned_target(ownership));
  if (::unlinkat(ownership.destination_directory(), ownership.target_name().c_str(), AT_REMOVEDIR) != 0) {
    return IoError::last();
  }
  TRY(fsync_descriptor(ownership.destination_directory()));
  UniqueFd again(::openat(ownership.destination_directory(), ownership.target_name().c_str(), kDirectoryFlags));
  if (again) return refused("clone cleanup did not remove the reserved target");
  if (errno != ENOENT) return IoError::last();
  return ok();
}

// The version is not assigned here and keeps the value the struct starts with; encoding refuses
// the journal unless it is the one that validation expects.
AccountCloneTargetRecoveryJournal account_clone_target_recovery_journal(const AccountCloneTargetOwnership& ownership) {
  AccountCloneTargetRecoveryJournal journal;
  journal.destination_root = ownership.destination_root().native();
  journal.target_name = ownership.target_name();
  journal.marker_identity = ownership.marker_identity();
  journal.destination_device = ownership.destination_identity().device;
  journal.destination_inode = ownership.destination_identity().inode;
  journal.target_device = ownership.target_identity().device;
  journal.target_inode = ownership.target_identity().inode;
  return journal;
}

Status validate_account_clone_target_recovery_journal(const AccountCloneTargetRecoveryJournal& journal) {
  const auto components = paths::components(journal.target_name);
  // The target must be a plain name directly under the root. "a/b" has two components, ".." is not
  // a normal one, and the search for a slash also refuses a spelling such as "a/".
  const bool one_name = components.size() == 1 && components.front().kind == paths::ComponentKind::normal &&
                        journal.target_name.find('/') == std::string::npos;
  // Applied both when encoding and when decoding. An inode of zero is taken as not filled in,
  // while a device number of zero is let through.
  if (journal.schema_version != "velmora.account_clone_target_recovery.v1" ||
      !paths::is_absolute(journal.destination_root) || journal.target_name.empty() ||
      journal.target_name.size() > 4'096 || !one_name || !is_token(journal.marker_identity) ||
      journal.destination_inode == 0 || journal.target_inode == 0) {
    return refused("account clone target recovery journal is invalid");
  }
  return ok();
}

Result<std::string> encode_account_clone_target_recovery_journal(const AccountCloneTargetRecoveryJournal& journal) {
  TRY(validate_account_clone_target_recovery_journal(journal));
  std::string text = TRY(json::dump_exact(kJournal.write(journal), false));
  // The limit is the same as in decoding, so a journal that would be too long to read back is
  // refused now and not when recovery needs it.
  if (text.empty() || text.size() > 16'384) return refused("account clone target recovery journal is invalid");
  return text;
}

Result<AccountCloneTargetRecoveryJournal> decode_account_clone_target_recovery_journal(std::string_view bytes) {
  // The size is bounded before parsing. Parse failures give the same message as a bad size, so
  // callers cannot tell the two apart.
  if (bytes.empty() || bytes.size() > 16'384) return refused("account clone target recovery journal is invalid");
  auto journal = kJournal.read_document(bytes);
  if (!journal) return refused("account clone target recovery journal is invalid");
  TRY(validate_account_clone_target_recovery_journal(*journal));
  return std::move(*journal);
}

// The root is compared as a path, so "/srv/./x" matches "/srv/x"; the other fields must be exactly
// equal.
bool same_recovery_journal(const AccountCloneTargetRecoveryJournal& a, const AccountCloneTargetRecoveryJournal& b) {
  return a.schema_version == b.schema_version && same_path(a.destination_root, b.destination_root) &&
         a.target_name == b.target_name && a.marker_identity == b.marker_identity &&
         a.destination_device == b.destination_device && a.destination_inode == b.destination_inode &&
         a.target_device == b.target_device && a.target_inode == b.target_inode;
}

// Succeeds when the target is absent, when its marker is gone, or when it has been removed here.
// Running it again after a removal is therefore harmless, as the second run finds no target. Any
// mismatch is an error and leaves the target in place.
Status recover_account_clone_target_from_journal(std::string_view bytes) {
  const AccountCloneTargetRecoveryJournal journal = TRY(decode_account_clone_target_recovery_journal(bytes));
  const auto root = resolved_path(journal.destination_root);
  if (!root) return refused("account clone target recovery destination is unavailable");
  // Reservation records a resolved root, which should resolve to itself again. A different result
  // means that some component has become a symlink since then.
  if (!same_path(*root, journal.destination_root)) return refused("account clone target recovery destination changed");
  UniqueFd root_fd(::open(root->c_str(), kDirectoryFlags));
  if (!root_fd) return IoError::last();
  const struct stat root_status = TRY(fd_status(root_fd.get()));
  if (root_status.st_uid != ::geteuid()) return refused("account clone recovery destination is not owned by the current user");
  if (file_identity_of(root_status) != FileIdentity{journal.destination_device, journal.destination_inode}) {
    return refused("account clone target recovery destination changed");
  }
  struct stat named {};
  // Looking at the name before opening it separates an absent target, which counts as done, from
  // one that cannot be opened. The identity seen here is later compared too, so a swap between the
  // two calls is noticed.
  if (::fstatat(root_fd.get(), journal.target_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return IoError::last();
  }
  if (!S_ISDIR(named.st_mode)) return refused("account clone target recovery refused a non-directory target");
  UniqueFd target_fd(::openat(root_fd.get(), journal.target_name.c_str(), kDirectoryFlags));
  if (!target_fd) return IoError::last();
  const struct stat target_status = TRY(fd_status(target_fd.get()));
  TRY(validate_unix_owner(target_status.st_uid, "account clone recovery target"));
  const FileIdentity recorded{journal.target_device, journal.target_inode};
  if (file_identity_of(target_status) != recorded || file_identity_of(named) != recorded) {
    return refused("account clone target recovery refused a replaced target");
  }
  const std::string marker_name = account_clone_target_marker_name(journal.marker_identity);
  struct stat marker {};
  if (::fstatat(target_fd.get(), marker_name.c_str(), &marker, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();  // committed: the user's project now
    return IoError::last();
  }
  if (!S_ISREG(marker.st_mode)) return refused("account clone target recovery marker is invalid");
  // The rebuilt ownership takes over both descriptors. Only the marker's presence and file type
  // were checked so far; its mode, owner and token are verified inside the removal before anything
  // is deleted.
  const AccountCloneTargetOwnership ownership =
      OwnershipAccess::make(std::filesystem::path(journal.destination_root), journal.target_name, journal.marker_identity,
                            {journal.destination_device, journal.destination_inode}, recorded, std::move(root_fd),
                            std::move(target_fd));
  return remove_reserved_account_clone_target(ownership);
}

// Checks each prefix of the path in turn: for "/srv/a/b" these are "/", "/srv", "/srv/a" and
// "/srv/a/b". A symlink is refused even if it leads to a directory.
Status ensure_destination_root_is_safe(const std::filesystem::path& path) {
  std::string accumulated;
  for (const paths::Component& component : paths::components(path.native())) {
    if (component.kind == paths::ComponentKind::root) {
      accumulated = "/";
    } else {
      // The separator is skipped right after the root, giving "/srv" and not "//srv", and at the
      // start of a relative path, which would otherwise become absolute.
      if (!accumulated.empty() && accumulated.back() != '/') accumulated += '/';
      accumulated += component.bytes;
    }
    struct stat st {};
    if (::lstat(accumulated.c_str(), &st) != 0) {
      // Nothing can exist below a missing component, so the walk ends with success. A destination
      // that has yet to be created passes.
      if (errno == ENOENT) return ok();
      return IoError::last();
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      return refused("destination path contains a symlink component: " + paths::display(accumulated));
    }
    return refused("destination path component is not a directory: " + paths::display(accumulated));
  }
  return ok();
}

Result<std::filesystem::path> validate_existing_clone_destination_root(const std::filesystem::path& path) {
  TRY(ensure_destination_root_is_safe(path));
  struct stat st {};
  // The walk above accepts a missing path, so this lookup is what makes existence a requirement.
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  if (!S_ISDIR(st.st_mode)) return refused("clone destination root is not a safe directory");
  const auto resolved = resolved_path(path);
  if (!resolved) return IoError::last();
  return *resolved;
}

// Counts the blocks open to unprivileged users, in units of f_frsize: 4,096 × 1,000,000 gives
// 4,096,000,000 bytes, so a need of 5,000,000,000 is refused. An exact fit passes. If the
// statistics cannot be read, the caller's message is returned as well.
Status ensure_local_clone_space(const std::filesystem::path& path, std::uint64_t required, std::string_view message) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return refused(message);
  std::uint64_t available = 0;
  const bool huge = __builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_frsize),
                                           static_cast<std::uint64_t>(vfs.f_bavail), &available);
  // A product too large for 64 bits exceeds any value that `required` can hold, so overflow counts
  // as enough space.
  if (!huge && available < required) return refused(message);
  return ok();
}

}  // namespace velmora::transfer
