/*
 * Turns a root and a target path into file bytes through pinned directory descriptors, so a rename
 * or link swap along the way shows up as an error instead of bytes from elsewhere. A project read
 * first passes the lexical and metadata checks of resolve_project_path, then read_confined_path
 * pins the parent, checks it, reads the entry and checks the parent again. The pinned
 * ConfinedTarget is the state these steps share: entries are opened relative to its descriptor and
 * not by full path. Absence is an empty optional, while links, wrong types, oversize files and
 * changes during the read are errors.
 */
#include "fast_server_mode_project/confined_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "platform/file_status.hpp"
#include "platform/fs.hpp"

namespace velmora::fast_server_mode_project {

namespace fs = std::filesystem;

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the open from waiting when the name is a FIFO with no writer; the type is
// checked on the descriptor afterwards.
constexpr int kEntryFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// The name components of a path ("." and empty ones dropped, ".." kept).
std::vector<std::string> name_components(const fs::path& path) {
  // relative_path() drops the leading "/", so "/srv/./app/" yields "srv" and "app". Callers that
  // care whether the path was absolute must test that themselves.
  std::vector<std::string> out;
  for (const auto& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    out.push_back(name);
  }
  return out;
}

// O_NOFOLLOW does not stop "..", which is a real directory entry, so callers must refuse it by
// name before walking.
bool has_parent_step(const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), "..") != names.end();
}

// Callers pass one component at a time because O_NOFOLLOW applies only to the last component of
// the name given to openat.
Result<UniqueFd> open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
  const std::string kernel = TRY(platform::kernel_name(name));
  const int fd = ::openat(dir, kernel.c_str(), flags, mode);
  if (fd < 0) return IoError::from_errno(errno);
  return UniqueFd(fd);
}

// Gives 0 for an error that carries no errno; 0 matches none of the numbers callers compare with,
// so such an error is passed on unchanged.
int io_errno(const VelmoraError& error) {
  if (const auto* io = error.as<VelmoraError::Io>()) return io->error.os_errno.value_or(0);
  return 0;
}

Result<EntryIdentity> identity_of_fd(int fd) {
  const auto st = TRY(platform::fstat_fd(fd));
  return entry_identity_of(st);
}

}  // namespace

VelmoraError path_message(std::string_view format, const fs::path& path) {
  return VelmoraError::message(fmt::format(fmt::runtime(format), paths::display(path)));
}

// Mode, link count, owner and size take part in the comparison, so a chmod or an added hard link
// during a read counts as a change, not just a replaced file.
EntryIdentity entry_identity_of(const struct stat& st) noexcept {
  return {static_cast<std::uint64_t>(st.st_dev),  static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint32_t>(st.st_mode), static_cast<std::uint64_t>(st.st_nlink),
          static_cast<std::uint32_t>(st.st_uid),  static_cast<std::uint64_t>(st.st_size)};
}

VelmoraError fast_mode_path_error(const fs::path& path, int error_number) {
  // Both numbers are needed: a link opened with O_NOFOLLOW fails with ELOOP, but with O_DIRECTORY
  // added it can fail with ENOTDIR instead.
  if (error_number == ENOTDIR || error_number == ELOOP) {
    return path_message("Fast Server Mode path contains a symlink or non-directory component: `{}`", path);
  }
  return IoError::from_errno(error_number);
}

Result<UniqueFd> open_absolute_directory_nofollow(const fs::path& path) {
  const auto names = name_components(path);
  if (!path.is_absolute() || has_parent_step(names)) {
    return path_message("Fast Server Mode requires a normalized absolute directory: `{}`", path);
  }
  auto current = TRY(open_at(AT_FDCWD, "/", kDirectoryFlags));
  for (const auto& name : names) {
    auto next = open_at(current.get(), name, kDirectoryFlags);
    if (!next) {
      const int number = io_errno(next.error());
      if (number == ENOTDIR || number == ELOOP) return fast_mode_path_error(path, number);
      return std::unexpected(std::move(next.error()));
    }
    current = std::move(*next);
  }
  return current;
}

Result<ConfinedTarget> open_confined_target(const fs::path& root, const fs::path& target) {
  // Taken before canonical() resolves anything, so a root that is itself a link is refused, while
  // links in the directories above it are accepted.
  const auto before = TRY(platform::lstat_path(root));
  if (!S_ISDIR(before.st_mode))
    return path_message("Fast Server Mode confinement root is not a regular directory: `{}`", root);
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return IoError::from_errno(ec.value());
  // The walk follows no link, so it needs the canonical spelling to get through a root whose
  // ancestors include one.
  auto current = TRY(open_absolute_directory_nofollow(canonical));
  const auto opened = TRY(platform::fstat_fd(current.get()));
  // Ties the descriptor to the directory lstat saw; a root swapped between the two calls has
  // another device or inode.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    return path_message("Fast Server Mode confinement root changed while it was opened: `{}`", root);
  }
  const auto root_names = name_components(root);
  const auto target_names = name_components(target);
  // Compares whole names against the root as the caller spelled it, not its canonical form. With
  // root "/srv/app", "/srv/app/conf/a.txt" leaves "conf" and "a.txt", while "/srv/application" is
  // outside.
  const bool inside = target.is_absolute() == root.is_absolute() && target_names.size() >= root_names.size() &&
                      std::equal(root_names.begin(), root_names.end(), target_names.begin());
  if (!inside) return path_message("Fast Server Mode target escaped its confinement root: `{}`", target);
  const std::vector<std::string> rest(target_names.begin() + static_cast<std::ptrdiff_t>(root_names.size()),
                                      target_names.end());
  if (rest.empty() || has_parent_step(rest)) {
    return path_message("Fast Server Mode target has an unsafe relative path: `{}`", target);
  }
  // Stops before the last name, which is returned unopened and may not exist. With a single
  // remaining name the loop does not run and the root itself is the parent.
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    auto next = open_at(current.get(), rest[i], kDirectoryFlags);
    if (!next) {
      const int number = io_errno(next.error());
      if (number == ENOTDIR || number == ELOOP) return fast_mode_path_error(target, number);
      return std::unexpected(std::move(next.error()));
    }
    current = std::move(*next);
  }
  return ConfinedTarget{std::move(current), rest.back()};
}

// Walks the path afresh and compares device and inode with the held descriptor. If the new walk
// fails, the result is that error and not false.
Result<bool> confined_target_is_current(const fs::path& root, const fs::path& target, const ConfinedTarget& held) {
  const auto fresh = TRY(open_confined_target(root, target));
  const auto a = TRY(platform::fstat_fd(held.parent.get()));
  const auto b = TRY(platform::fstat_fd(fresh.parent.get()));
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && held.name == fresh.name;
}

Result<std::optional<EntryIdentity>> open_confined_entry_metadata(const ConfinedTarget& target, std::string_view name,
                                                                  const fs::path& path) {
  // Entries of other types are reported too, so callers that need a regular file must check the
  // mode.
  auto fd = open_at(target.parent.get(), std::string(name), kEntryFlags);
  if (!fd) {
    const int number = io_errno(fd.error());
    if (number == ENOENT) return std::nullopt;
    if (number == ENOTDIR || number == ELOOP) return fast_mode_path_error(path, number);
    return std::unexpected(std::move(fd.error()));
  }
  return std::optional(TRY(identity_of_fd(fd->get())));
}

Status require_confined_entry_identity(const ConfinedTarget& target, std::string_view name,
                                       const EntryIdentity& expected, const fs::path& path) {
  const auto now = TRY(open_confined_entry_metadata(target, name, path));
  if (!now) return path_message("Fast Server Mode target disappeared while it was read: `{}`", path);
  if (!S_ISREG(now->mode) || *now != expected) {
    return path_message("Fast Server Mode target identity changed while it was read: `{}`", path);
  }
  return ok();
}

Result<std::optional<ReadEntry>> read_confined_entry(const ConfinedTarget& target, std::string_view name,
                                                     std::uint64_t limit, const fs::path& path) {
  auto fd = open_at(target.parent.get(), std::string(name), kEntryFlags);
  if (!fd) {
    const int number = io_errno(fd.error());
    if (number == ENOENT) {
      // Looks a second time before reporting absence, so a file created in between is an error and
      // not a missing file.
      if (TRY(open_confined_entry_metadata(target, name, path))) {
        return path_message("Fast Server Mode target changed from absent to present while it was read: `{}`", path);
      }
      return std::nullopt;
    }
    if (number == ENOTDIR || number == ELOOP) return fast_mode_path_error(path, number);
    return std::unexpected(std::move(fd.error()));
  }
  const auto before = TRY(identity_of_fd(fd->get()));
  if (!S_ISREG(before.mode))
    return path_message("Fast Server Mode target is not a regular non-symlink file: `{}`", path);
  // Checked before reserve, so the limit also bounds the allocation.
  if (before.size > limit) return path_message("Fast Server Mode target exceeds its bounded size: `{}`", path);
  std::string bytes;
  bytes.reserve(before.size);
  char buffer[65536];
  for (;;) {
    // Allows one byte past the limit so growth can be noticed. With limit 10 and 10 bytes held,
    // room is 1: a read of 0 means the end, a read of 1 makes 11 and fails below.
    const std::uint64_t room = limit + 1 - bytes.size();
    const ssize_t n = ::read(fd->get(), buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return path_message("Fast Server Mode target grew beyond its bounded size: `{}`", path);
  }
  const auto after = TRY(identity_of_fd(fd->get()));
  // The byte count must also match the final size, which catches a read that ended short of it.
  if (!S_ISREG(after.mode) || after != before || bytes.size() != after.size) {
    return path_message("Fast Server Mode target changed while it was read: `{}`", path);
  }
  // The descriptor stays on the same inode even if the name is renamed or replaced, so the name is
  // opened again and compared.
  TRY(require_confined_entry_identity(target, name, after, path));
  return std::optional(ReadEntry{std::move(bytes), after});
}

Result<std::optional<std::string>> read_confined_path(const fs::path& root, const fs::path& target,
                                                      std::uint64_t limit) {
  const auto pinned = TRY(open_confined_target(root, target));
  if (!TRY(confined_target_is_current(root, target, pinned))) {
    return path_message("the parent directory for `{}` changed before it was read", target);
  }
  auto entry = TRY(read_confined_entry(pinned, pinned.name, limit, target));
  // Runs before the empty result is returned, so absence too is reported only while the path still
  // leads to the pinned parent.
  if (!TRY(confined_target_is_current(root, target, pinned))) {
    return path_message("the parent directory for `{}` changed while it was read", target);
  }
  if (!entry) return std::nullopt;
  return std::optional(std::move(entry->bytes));
}

// An empty relative path passes and yields the root itself, which open_confined_target then
// refuses as a target.
Result<fs::path> resolve_project_path(const fs::path& root, std::string_view relative) {
  const fs::path rel(relative);
  bool plain = !rel.is_absolute() && !rel.has_root_path();
  for (const auto& part : rel) {
    if (part == ".." || part == ".") plain = false;
  }
  if (!plain) return VelmoraError::message(fmt::format("unsafe Fast Server Mode relative path `{}`", relative));
  std::vector<fs::path> parts;
  for (const auto& part : rel) {
    if (!part.empty()) parts.push_back(part);
  }
  fs::path partial = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    partial /= parts[i];
    const bool last = i + 1 == parts.size();
    auto st = platform::lstat_path(partial);
    if (!st) {
      // Only the last component may be missing; a missing parent is an error, so callers can tell
      // an absent file from an absent directory.
      if (io_errno(st.error()) != ENOENT) return std::unexpected(std::move(st.error()));
      if (!last) return path_message("Fast Server Mode path parent is missing: `{}`", partial);
      break;
    }
    if (S_ISLNK(st->st_mode)) return path_message("Fast Server Mode path contains a symlink: `{}`", partial);
    if (!last && !S_ISDIR(st->st_mode))
      return path_message("Fast Server Mode path parent is not a directory: `{}`", partial);
  }
  return root / rel;
}

Result<std::optional<std::string>> read_optional_project_file(const fs::path& root, std::string_view relative) {
  // This walk goes by path and gives errors naming the exact component; the descriptor walk in
  // read_confined_path then enforces the no-link rule again at open time.
  const auto path = TRY(resolve_project_path(root, relative));
  return read_confined_path(root, path, kProjectFileLimit);
}

}  // namespace velmora::fast_server_mode_project
