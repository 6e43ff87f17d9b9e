/*
 * Opens, checks, syncs and removes the broker's owner-only files and directories. Directories are
 * reached from the filesystem root one component at a time without following links, and files are
 * judged by comparing the open descriptor with what the path names at that moment. Removal carries
 * the device and inode seen during inspection, so that it is tied to that one entry and not just
 * to a name. Refusals come back as errors with the displayed path, except in the ACL check, which
 * uses one fixed text.
 */
#include "jps_state/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <string>
#include <vector>

#include "confined_fs/removal.hpp"
#include "confined_fs/target.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/owned_directory.hpp"
#include "platform/posix_acl.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

}  // namespace

std::string os_error_text(int error_number) { return IoError::from_errno(error_number).text(); }

Result<UniqueFd> open_private_directory_chain(const fs::path& path, bool create) {
  const std::string shown = paths::display(path);
  if (!path.is_absolute()) return fail(fmt::format("broker directory `{}` is not a normalized absolute path", shown));
  std::vector<std::string> names;
  // Empty and "." components are dropped, so a trailing slash does no harm. A ".." is refused
  // because it would step back out of the chain being walked.
  for (const auto& component : path.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail(fmt::format("broker directory `{}` is not a normalized absolute path", shown));
    names.push_back(name);
  }
  if (names.empty()) return fail("filesystem root cannot be a private broker directory");
  // O_NOFOLLOW covers only the last component of a path, which is why each one gets its own
  // openat: every component is then the last one of its call.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd current(::open("/", kFlags));
  if (!current) return fail(fmt::format("cannot open filesystem root for broker state: {}", os_error_text(errno)));
  for (const std::string& name : names) {
    UniqueFd next(::openat(current.get(), name.c_str(), kFlags));
    if (!next) {
      const int error = errno;
      // Only a missing component may be created. A link or a non-directory in its place fails here
      // with or without create.
      if (!create || error != ENOENT) {
        return fail(fmt::format("cannot open broker directory chain `{}` without following links: {}", shown,
                                os_error_text(error)));
      }
      if (::mkdirat(current.get(), name.c_str(), 0700) == 0) {
        // Syncing the parent makes the new entry durable before anything is built beneath it;
        // without that, a crash could lose the directory.
        if (::fsync(current.get()) != 0) {
          return fail(
              fmt::format("cannot persist private broker directory parent for `{}`: {}", shown, os_error_text(errno)));
        }
      } else if (errno != EEXIST) {
        return fail(fmt::format("cannot create private broker directory `{}`: {}", shown, os_error_text(errno)));
      }
      // Also reached when mkdirat found that another process had just created the name. The same
      // flags apply, so a link put there is refused.
      next = UniqueFd(::openat(current.get(), name.c_str(), kFlags));
      if (!next) {
        return fail(fmt::format("cannot open newly created private broker directory `{}` without following links: {}",
                                shown, os_error_text(errno)));
      }
    }
    // The child becomes the base for the next lookup, so later steps depend on the open directory
    // and not on its name.
    current = std::move(next);
  }
  return current;
}

Status ensure_private_directory(const fs::path& path) {
  const std::string shown = paths::display(path);
  const UniqueFd first = TRY(open_private_directory_chain(path, true));
  struct stat st {};
  if (::fstat(first.get(), &st) != 0) {
    return fail(fmt::format("cannot inspect open `{}`: {}", shown, os_error_text(errno)));
  }
  // The mask includes the setuid, setgid and sticky bits, so 01700 is not accepted as 0700.
  // Directories further up the chain are not held to this mode.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
    // A folder of the user's own left wider is narrowed, as every Build would fail on it until a
    // hand did; one another user owns, or holds an entry in, is refused unchanged.
    if (!platform::make_owned_directory_private(first.get()) || ::fstat(first.get(), &st) != 0) {
      return fail(fmt::format("broker directory `{}` is not a private owner-only mode 0700 directory", shown));
    }
  }
  // The path is walked again, this time without creating anything, to show that it still leads to
  // the directory just checked. If an ancestor was swapped in between, device or inode differ and
  // the call fails.
  const UniqueFd second = TRY(open_private_directory_chain(path, false));
  struct stat again {};
  if (::fstat(second.get(), &again) != 0) {
    return fail(fmt::format("cannot revalidate open `{}`: {}", shown, os_error_text(errno)));
  }
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    return fail(fmt::format("broker directory `{}` changed identity while its ancestor chain was validated", shown));
  }
  return ok();
}

Status validate_private_open_file(int fd, const fs::path& path, std::string_view label) {
  struct stat open_st {};
  if (::fstat(fd, &open_st) != 0) {
    return fail(fmt::format("cannot inspect open {} `{}`: {}", label, paths::display(path), os_error_text(errno)));
  }
  return validate_private_open_file(open_st, path, label);
}

Status validate_private_open_file(const struct stat& open_st, const fs::path& path, std::string_view label) {
  struct stat path_st {};
  // lstat shows what the name refers to now. If the file was replaced after it was opened, the
  // inodes differ; if the name became a link, it is not a regular file.
  if (::lstat(path.c_str(), &path_st) != 0) {
    return fail(fmt::format("cannot inspect {} `{}`: {}", label, paths::display(path), os_error_text(errno)));
  }
  // A link count of exactly 1 rules out a second hard link through which the same contents could
  // be reached under another name.
  const bool accepted = open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino &&
                        S_ISREG(open_st.st_mode) && S_ISREG(path_st.st_mode) && open_st.st_nlink == 1 &&
                        open_st.st_uid == ::geteuid() && (open_st.st_mode & 0777) == 0600;
  if (!accepted) {
    return fail(fmt::format("{} `{}` must be one owner-only mode {} regular non-symlink file with stable identity",
                            label, paths::display(path), "600"));
  }
  return ok();
}

Result<OwnedStat> owned_stat_without_acl(int fd, OwnedType expected) {
  constexpr std::string_view kRefused = "private file has an ACL or its privacy could not be proved";
  struct stat st {};
  // Ownership and type are settled before the ACL is queried, and each refusal gives the same
  // text, so callers cannot tell the causes apart.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return fail(std::string(kRefused));
  const bool directory = expected == OwnedType::directory;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return fail(std::string(kRefused));
  const auto acl = platform::has_extended_acl(fd, directory);
  // An ACL query that fails is treated like an ACL that exists: privacy has to be proved, not
  // assumed.
  if (!acl || *acl) return fail(std::string(kRefused));
  // The mode keeps its file type bits and is not judged here: a regular file with mode 0600 gives
  // 0x8180, and the caller decides on the permissions.
  return OwnedStat{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint16_t>(st.st_mode & 0xFFFF)};
}

Status sync_private_parent_directory(const fs::path& path) {
  // The root directory is its own parent and a bare relative name has none, so neither offers a
  // directory to sync.
  if (!path.has_parent_path() || path.parent_path() == path) {
    return fail(fmt::format("private path `{}` has no parent", paths::display(path)));
  }
  const fs::path parent = path.parent_path();
  const UniqueFd dir = TRY(confined_fs::open_absolute_directory_nofollow(parent, "private state directory"));
  int rc = 0;
  // Creating, renaming or removing a name is durable only once its directory is synced. An
  // interrupted fsync is repeated, since it proves nothing about the disk.
  do {
    rc = ::fsync(dir.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return fail(
        fmt::format("cannot sync private state directory `{}`: {}", paths::display(parent), os_error_text(errno)));
  }
  return ok();
}

Status remove_private_regular_file_if_present(const fs::path& path, std::string_view label) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A file that is already gone is the wanted result, so calling this twice succeeds.
    if (errno == ENOENT) return ok();
    return fail(fmt::format("cannot inspect {} `{}`: {}", label, paths::display(path), os_error_text(errno)));
  }
  // Anything that is not the broker's own kind of file is left in place and reported, so a
  // directory, a link or a file with a wider mode is never deleted here.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600 || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return fail(fmt::format("refusing to replace unsafe {} `{}`", label, paths::display(path)));
  }
  // Hands over the identity just inspected, so that another file put under the same name in the
  // meantime does not match.
  return remove_path_if_identity(path, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                                 label);
}

Status remove_path_if_identity(const fs::path& path, const PrivatePathIdentity& identity, std::string_view label) {
  if (!path.has_parent_path() || path.parent_path() == path) {
    return fail(fmt::format("{} `{}` has no parent", label, paths::display(path)));
  }
  const confined_fs::FileIdentity expected{static_cast<std::int64_t>(identity.device), identity.inode};
  const auto removed = confined_fs::remove_exact_named_entry(path.parent_path(), path, expected, label);
  if (!removed) return fail(removed.error().text());
  return ok();
}

Result<PrivatePathIdentity> private_path_identity(const fs::path& path, std::string_view label) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(fmt::format("cannot inspect {} `{}`: {}", label, paths::display(path), os_error_text(errno)));
  }
  // Directories are accepted as well as files, and permissions are not checked; only links and
  // entries of other users are refused.
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} `{}` is not an owned non-symlink path", label, paths::display(path)));
  }
  return PrivatePathIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<UniqueFd> open_private_lock_file(const fs::path& path) {
  // O_EXCL separates creating the file from finding one, and the mode is given at creation, so a
  // new lock is at no moment open to other users.
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    if (errno != EEXIST) {
      return fail(fmt::format("cannot create broker lock `{}`: {}", paths::display(path), os_error_text(errno)));
    }
    // Opened without O_CREAT: if the lock was removed since the first attempt, this reports an
    // error and does not create a file.
    file = UniqueFd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return fail(fmt::format("cannot open broker lock `{}`: {}", paths::display(path), os_error_text(errno)));
  }
  // Applies to both routes, because a lock that already existed may have any mode, owner or link
  // count.
  TRY(validate_private_open_file(file.get(), path, "headless JPS lock"));
  return file;
}

Result<std::string> read_bounded_regular_utf8(const fs::path& path, std::string_view label) {
  // The limit is 2 MiB, 2 * 1024 * 1024 bytes, and is passed to the read itself; the UTF-8 check
  // then runs on the bytes it returned.
  constexpr std::uint64_t BOUND = 2'097'152;
  StableFileContents contents = TRY(read_stable_fingerprint_file(path, label, BOUND, false));
  if (!text::is_valid_utf8(contents.bytes)) {
    return VelmoraError::message(fmt::format("{} `{}` is not UTF-8", label, paths::display(path)));
  }
  return std::move(contents.bytes);
}

}  // namespace velmora::headless_jps
