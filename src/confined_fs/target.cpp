/*
 * Turns a root and a target path into an open parent directory plus an entry name, then inspects,
 * opens, syncs or unlinks entries relative to that descriptor. open_confined_target comes first,
 * since the entry checks need the ConfinedTarget it returns. Working through the descriptor means
 * that a later rename of a directory higher up cannot redirect these calls. A check compares what
 * the name shows now with an identity or descriptor taken earlier, so it describes one moment and
 * has to be repeated around each change.
 */
#include "confined_fs/target.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "confined_fs/stage_hook.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "text/text.hpp"

namespace velmora::confined_fs {

namespace {

// O_NOFOLLOW guards just the last component of a path, so directories are opened one name at a
// time with these flags.
constexpr int kDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK keeps a FIFO from blocking the open; the metadata check then refuses it.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Does the comparison without reporting the stage. The callers report it first, so a stage is
// announced once per check even where a descriptor is examined in between.
Result<void> check_raw_identity(const ConfinedTarget& target, std::string_view name, const RawIdentity& expected,
                                const std::filesystem::path& path, std::string_view label, std::string_view stage) {
  const auto raw = TRY(raw_identity_at(target, name, path, label));
  // A vanished name and a different entry give the same refusal. The mode is part of the
  // comparison, so a chmod of the same inode also counts as a change.
  if (!raw || *raw != expected) {
    return message(label, path,
                   fmt::format("the raw entry identity changed {}; every observed entry was preserved", stage));
  }
  return {};
}

}  // namespace

// Type and permission bits fit in 16 bits: a regular file with mode 0600 has st_mode 0100600,
// which is 0x8180.
RawIdentity raw_identity_of(const struct stat& st) noexcept {
  return RawIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint16_t>(st.st_mode)};
}

VelmoraError message(std::string_view label, const std::filesystem::path& path, std::string_view reason) {
  return VelmoraError::message(fmt::format("{} `{}`: {}", label, text::lossy_utf8(path.native()), reason));
}

// A symbolic link met by a no-follow open can show up as ELOOP, or as ENOTDIR when a directory was
// asked for, so both get one message. The errno is lost there: has_errno with ELOOP is false for
// the result.
VelmoraError path_error(std::string_view label, const std::filesystem::path& path, int error_number) {
  if (error_number == ENOTDIR || error_number == ELOOP) return message(label, path, kSymlinkReason);
  return IoError::from_errno(error_number);
}

// Judges the directory that is held open, not whatever its path names by now.
Result<void> require_private_parent(const ConfinedTarget& target, const std::filesystem::path& path,
                                    std::string_view label) {
  const struct stat st = TRY(fstat_fd(target.parent.get()));
  return validate_private_parent_metadata(st.st_mode, st.st_uid, path, label);
}

bool has_errno(const VelmoraError& error, int error_number) noexcept {
  const auto* io = error.as<VelmoraError::Io>();
  return io != nullptr && io->error.is(error_number);
}

std::string os_error_text(const VelmoraError& error) {
  if (const auto* io = error.as<VelmoraError::Io>()) return io->error.text();
  return error.text();
}

// For "/a/b" this opens "/", then "a" relative to it, then "b" relative to "a". A link at any step
// fails that step's open.
Result<UniqueFd> open_absolute_directory_nofollow(const std::filesystem::path& path, std::string_view label) {
  const std::string& native = path.native();
  if (!paths::is_normalized_absolute(native)) {
    return message(label, path, "the directory must be a normalized absolute path");
  }
  UniqueFd current(::open("/", kDirectoryFlags));
  if (!current) return path_error(label, path, errno);
  for (const auto& component : paths::components(native)) {
    if (component.kind != paths::ComponentKind::normal) continue;
    const std::string name = TRY(platform::kernel_name(component.bytes));
    const int fd = ::openat(current.get(), name.c_str(), kDirectoryFlags);
    if (fd < 0) return path_error(label, path, errno);
    // The child is already open here, so the parent descriptor it was opened through can be
    // closed.
    current.reset(fd);
  }
  return current;
}

// With root "/r" and target "/r/a/b/f" the relative part is a, b, f. The loop descends through a
// and b, and the result holds b's descriptor with the name "f". The last entry itself is not
// opened or tested, so it may be absent.
Result<std::optional<ConfinedTarget>> open_confined_target(const std::filesystem::path& root,
                                                           const std::filesystem::path& target, bool create_parents,
                                                           bool is_private, std::string_view label) {
  const std::string& root_text = root.native();
  if (!paths::is_normalized_absolute(root_text)) {
    return message(label, root, "the confinement root must be a normalized absolute path");
  }
  const auto below = paths::strip_prefix(target.native(), root_text);
  if (!below) return message(label, target, "the target is outside its confinement root");
  if (below->empty()) return message(label, target, "the target has an unsafe relative path");
  for (const auto& component : *below) {
    if (component.kind != paths::ComponentKind::normal) {
      return message(label, target, "the target has an unsafe relative path");
    }
  }

  const std::string root_c = TRY(platform::kernel_name(root_text));
  // The root is looked at by name before the walk and by descriptor after it. Different device or
  // inode numbers mean that the name was given to another directory in between.
  struct stat root_link {};
  if (::lstat(root_c.c_str(), &root_link) != 0) return IoError::last();
  if (!S_ISDIR(root_link.st_mode)) return message(label, root, "the confinement root is not a regular directory");
  UniqueFd current = TRY(open_absolute_directory_nofollow(root, label));
  const struct stat opened = TRY(fstat_fd(current.get()));
  if (!same_file(opened, root_link)) return message(label, root, "the confinement root changed while it was opened");

  // Writing the bound as i + 1 stops before the final name without subtracting from an unsigned
  // size.
  for (std::size_t i = 0; i + 1 < below->size(); ++i) {
    const std::string name = TRY(platform::kernel_name((*below)[i].bytes));
    int fd = ::openat(current.get(), name.c_str(), kDirectoryFlags);
    if (fd < 0) {
      const int error = errno;
      if (error != ENOENT) return path_error(label, target, error);
      if (!create_parents) return std::optional<ConfinedTarget>();
      // The process umask still applies to this mode: 0755 under umask 077 yields 0700. The flush
      // makes the new entry durable before anything is created beneath it. On EEXIST the entry
      // came from someone else, and the open below decides whether it is a real directory.
      if (::mkdirat(current.get(), name.c_str(), is_private ? 0700 : 0755) == 0) {
        TRY(platform::flush_to_storage(current.get()));
      } else if (errno != EEXIST) {
        return path_error(label, target, errno);
      }
      fd = ::openat(current.get(), name.c_str(), kDirectoryFlags);
      if (fd < 0) return path_error(label, target, errno);
    }
    current.reset(fd);
  }
  return std::optional<ConfinedTarget>(ConfinedTarget{std::move(current), std::string(below->back().bytes)});
}

// ENOENT alone means absent. A symbolic link under this name is an error, so callers cannot
// mistake it for a free name.
Result<std::optional<UniqueFd>> open_named_file(const ConfinedTarget& target, std::string_view name,
                                                const std::filesystem::path& path, std::string_view label) {
  const std::string name_c = TRY(platform::kernel_name(name));
  const int fd = ::openat(target.parent.get(), name_c.c_str(), kFileFlags);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return path_error(label, path, errno);
  }
  return std::optional<UniqueFd>(UniqueFd(fd));
}

Result<std::optional<RawIdentity>> raw_identity_at(const ConfinedTarget& target, std::string_view name,
                                                   const std::filesystem::path& path, std::string_view label) {
  const std::string name_c = TRY(platform::kernel_name(name));
  struct stat st {};
  if (::fstatat(target.parent.get(), name_c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<RawIdentity>();
    return path_error(label, path, errno);
  }
  return std::optional<RawIdentity>(raw_identity_of(st));
}

Result<void> require_raw_identity(const ConfinedTarget& target, std::string_view name, const RawIdentity& expected,
                                  const std::filesystem::path& path, std::string_view label, std::string_view stage) {
  reach_stage(stage, name);
  return check_raw_identity(target, name, expected, path, label, stage);
}

// Stats the name, opens it, compares the descriptor with the first stat, then stats the name
// again. Agreement of all three ties the descriptor to the entry that the name showed at the start
// and still shows at the end.
Result<ActualEntry> capture_actual_entry(const ConfinedTarget& target, std::string_view name,
                                         const std::filesystem::path& path, std::string_view label) {
  const auto first = TRY(raw_identity_at(target, name, path, label));
  if (!first) return message(label, path, "the committed entry disappeared before its actual identity was captured");
  ActualEntry entry{*first, {}};
  const std::string name_c = TRY(platform::kernel_name(name));
  const int fd = ::openat(target.parent.get(), name_c.c_str(), kFileFlags);
  // A failed open is accepted, because sockets and symbolic links cannot be opened this way; the
  // stat identity is then the whole record.
  if (fd >= 0) {
    // Ownership is taken before the checks, so an early return below closes the descriptor.
    entry.descriptor.reset(fd);
    if (raw_identity_of(TRY(fstat_fd(fd))) != *first) {
      return message(label, path, "the committed entry changed while its file descriptor was captured");
    }
  }
  constexpr std::string_view stage = "after actual-entry capture";
  reach_stage(stage, name);
  TRY(check_raw_identity(target, name, *first, path, label, stage));
  return entry;
}

// While the captured descriptor is open its inode number cannot be reused, so a matching number is
// not a new file in the old one's place. Without a descriptor the comparison rests on the name's
// stat alone.
Result<void> require_actual_entry(const ConfinedTarget& target, std::string_view name, const ActualEntry& expected,
                                  const std::filesystem::path& path, std::string_view label, std::string_view stage) {
  reach_stage(stage, name);
  if (expected.descriptor) {
    if (raw_identity_of(TRY(fstat_fd(expected.descriptor.get()))) != expected.identity) {
      return message(label, path, fmt::format("the captured file descriptor changed {}", stage));
    }
  }
  return check_raw_identity(target, name, expected.identity, path, label, stage);
}

// An entry that cannot be opened, such as a symbolic link or a socket, fails here with the open's
// own error instead of passing as absent.
Result<void> ensure_name_absent(const ConfinedTarget& target, std::string_view name, const std::filesystem::path& path,
                                std::string_view label, std::string_view stage) {
  reach_stage(stage, name);
  const auto opened = TRY(open_named_file(target, name, path, label));
  if (opened) return message(label, path, fmt::format("an external target appeared {}; it was preserved", stage));
  return {};
}

// Compares device and inode only; the mode is covered by validating both the held and the named
// file.
Result<void> ensure_name_identity(const ConfinedTarget& target, std::string_view name, int held, bool is_private,
                                  const std::filesystem::path& path, std::string_view label, std::string_view stage) {
  reach_stage(stage, name);
  const struct stat held_st = TRY(fstat_fd(held));
  // A held file that lost its last link (deleted, or replaced by a rename) is judged by what
  // the name shows now: disappeared or substituted.
  struct stat held_view = held_st;
  // With a count of 0 the metadata check would report a link problem. Treated as 1, a file
  // replaced by a rename goes on to the comparison and is reported as substituted. A count of 2 is
  // left as it is and refused.
  if (held_view.st_nlink == 0) held_view.st_nlink = 1;
  TRY(validate_file_metadata(held_view, is_private, path, label));
  const auto opened = TRY(open_named_file(target, name, path, label));
  if (!opened) return message(label, path, fmt::format("the identity-bound entry disappeared {}", stage));
  const struct stat named_st = TRY(fstat_fd(opened->get()));
  TRY(validate_file_metadata(named_st, is_private, path, label));
  if (!same_file(held_st, named_st)) {
    return message(label, path,
                   fmt::format("the identity-bound entry was substituted {}; the substitute was preserved", stage));
  }
  return {};
}

// The type is tested first, so a directory or FIFO is reported as such and not as a link or owner
// problem.
Result<void> validate_file_metadata(const struct stat& st, bool is_private, const std::filesystem::path& path,
                                    std::string_view label) {
  if (!S_ISREG(st.st_mode)) return message(label, path, "the target is not a regular non-symlink file");
  // A second hard link would let the same bytes be changed through another name, which checks on
  // this name cannot notice.
  if (st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return message(label, path, "the target must be single-linked and owned by the current user");
  }
  // The mask includes the setuid, setgid and sticky bits, so 04600 is refused as well as 0640.
  if (is_private && (st.st_mode & 07777) != 0600) return message(label, path, "the private target must have mode 0600");
  return {};
}

Result<void> validate_private_parent_metadata(mode_t mode, uid_t owner, const std::filesystem::path& path,
                                              std::string_view label) {
  // As for files, special bits count: a setgid directory with mode 02700 is refused.
  if (!S_ISDIR(mode) || (mode & 07777) != 0700 || owner != ::geteuid()) {
    return message(label, path, "the private target parent must be owned by the current user with mode 0700");
  }
  return {};
}

// Makes creations, renames and removals of names in the parent durable. The contents of a file
// need their own fsync.
Result<void> sync_directory(const ConfinedTarget& target) {
  if (::fsync(target.parent.get()) != 0) return IoError::last();
  return {};
}

// Removes whatever non-directory entry holds the name at that moment, and a link itself rather
// than its destination. No identity is compared here, so callers check the entry beforehand.
Result<void> unlink(const ConfinedTarget& target, std::string_view name) {
  const std::string name_c = TRY(platform::kernel_name(name));
  if (::unlinkat(target.parent.get(), name_c.c_str(), 0) != 0) return IoError::last();
  return {};
}

}  // namespace velmora::confined_fs
