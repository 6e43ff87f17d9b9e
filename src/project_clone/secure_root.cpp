/*
 * Reaches, lists, reads, replaces and deletes files under a project clone through a held directory
 * descriptor, refusing symbolic links on the way instead of following them. Relative paths are
 * first split into plain names, which are then opened beneath the root's descriptor, so renaming
 * the root's path does not redirect later work. A replacement takes the descriptor of the file
 * being replaced, fills a temporary file beside it, checks that both names still lead to the
 * expected files and then renames. Identity here means device plus inode, and a mismatch or
 * unacceptable path is reported with the shared "target changed" error.
 */
#include "project_clone/secure_root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "text/text.hpp"

namespace velmora::project_clone {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// With O_NOFOLLOW a link in the final position makes the open fail, and O_DIRECTORY does the same
// for anything that is not a directory.
constexpr int kDescendFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a FIFO;
// open_regular_file rejects that type afterwards.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
// O_EXCL turns an existing name into EEXIST, which create_temporary_sibling relies on to pick
// another name.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

VelmoraError changed() { return VelmoraError::message(std::string(kCloneTargetChanged)); }

// c_str() would end at an embedded NUL, so the system call would act on a shorter name than the
// one given.
bool holds_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// O_NOFOLLOW covers only the last component, so callers pass a single name per call. An open
// interrupted by a signal is repeated.
Result<UniqueFd> open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
  if (holds_nul(name)) return VelmoraError::io_errno(EINVAL);
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return VelmoraError::io_last();
  return UniqueFd(fd);
}

// EMFILE is the process's own descriptor limit and ENFILE the system-wide one; both walks below
// hit them on deep trees.
bool too_many_descriptors(const VelmoraError& error) {
  const auto* io = error.as<VelmoraError::Io>();
  return io && (io->error.is(EMFILE) || io->error.is(ENFILE));
}

VelmoraError too_deep(const fs::path& relative, const VelmoraError& error) {
  return VelmoraError::message(fmt::format("project clone tree is too deep to open `{}`: {}",
                                           display_relative_path(relative), error.text()));
}

// The walk holds a descriptor per level: they are given back before the message is composed,
// which is the first thing here that may need one again.
template <class Stack>
VelmoraError too_deep_after_release(Stack& stack, std::optional<UniqueFd>& opened, fs::path relative,
                                    VelmoraError error) {
  // `relative` and `error` are taken by value, so they remain usable once the caller's stack is
  // emptied.
  opened.reset();
  stack.clear();
  return too_deep(relative, error);
}

// A second descriptor of the same directory for a directory stream, so the held one is not
// consumed by reading.
Result<std::vector<std::string>> read_names(int dir) {
  int flags = ::fcntl(dir, F_GETFL);
  if (flags < 0) return VelmoraError::io_last();
  // Opening "." creates a separate open file description with its own read position, which a plain
  // duplicate would not have.
  int second = ::openat(dir, ".", (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_DIRECTORY | O_CLOEXEC);
  if (second < 0) {
    if (errno != ENOENT) return VelmoraError::io_last();
    // ENOENT for "." means the directory has been unlinked while still held open. The duplicate
    // used then shares its position with `dir`, so the stream has to be rewound before reading.
    second = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (second < 0) return VelmoraError::io_last();
  }
  // On success the stream owns `second` and closedir closes it; only a failed fdopendir leaves it
  // to be closed by hand.
  DIR* stream = ::fdopendir(second);
  if (stream == nullptr) {
    const int saved = errno;
    ::close(second);
    return VelmoraError::io_errno(saved);
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int saved = errno;
      ::closedir(stream);
      if (saved != 0) return VelmoraError::io_errno(saved);
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

// Describes a link itself rather than its target, which is what lets kind_of report Symlink.
Result<struct stat> status_at(int dir, const std::string& name) {
  if (holds_nul(name)) return VelmoraError::io_errno(EINVAL);
  struct stat status {};
  if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return VelmoraError::io_last();
  return status;
}

SecureCloneEntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return SecureCloneEntryKind::Directory;
  if (S_ISREG(mode)) return SecureCloneEntryKind::File;
  if (S_ISLNK(mode)) return SecureCloneEntryKind::Symlink;
  return SecureCloneEntryKind::Other;
}

// Parent names and final name of a relative path that must name a file.
Result<std::pair<fs::path, std::string>> split_file_path(const fs::path& relative) {
  auto names = TRY(plain_relative_names(relative));
  // An empty list means the path names the root itself, which cannot be a file. Otherwise
  // "a/b/c.xml" splits into parent "a/b" and name "c.xml".
  if (names.empty()) return changed();
  std::string last = std::move(names.back());
  names.pop_back();
  fs::path parent;
  for (auto& name : names) parent /= name;
  return std::pair{std::move(parent), std::move(last)};
}

}  // namespace

Result<FileIdentity> descriptor_identity(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return VelmoraError::io_last();
  return FileIdentity{status.st_dev, status.st_ino};
}

// Repeated and trailing slashes and inner "." parts are dropped, so "a//b/./c/" gives a, b, c. An
// absolute path, any ".." and a leading "." are refused. Empty text gives an empty list, which
// open_directory treats as the root.
Result<std::vector<std::string>> plain_relative_names(const fs::path& relative) {
  const std::string& text = relative.native();
  if (!text.empty() && text.front() == '/') return changed();
  std::vector<std::string> names;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    if (part == "..") return changed();
    if (part == ".") {
      if (first) return changed();
    } else if (!part.empty()) {
      names.emplace_back(part);
    }
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return names;
}

// Returns the absolute path together with its descriptor; a relative path is resolved against the
// current directory. Unlike plain_relative_names, this refuses "." in any position.
Result<std::pair<fs::path, UniqueFd>> open_clone_directory_path_nofollow(const fs::path& path) {
  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    std::error_code error;
    const fs::path current = fs::current_path(error);
    if (error) return VelmoraError(IoError::from_errno(error.value()));
    absolute = current / path;
  }
  std::vector<std::string> names;
  const std::string& text = absolute.native();
  // Skips the leading slash. For "/" alone the loop sees one empty part and `names` stays empty.
  std::size_t start = 1;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    if (part == ".." || part == ".") return changed();
    if (!part.empty()) names.emplace_back(part);
    start = end + 1;
  }
  // One kernel call where it can (a link anywhere: ELOOP, as the walk below gives).
  auto whole = platform::open_without_symlinks(AT_FDCWD, absolute.native(), kDescendFlags);
  if (whole) return std::pair{std::move(absolute), UniqueFd(*whole)};
  // Only ENOSYS, meaning the kernel lacks the call, leads to the walk. Any other error is the
  // final answer and must not be retried by another route.
  if (const auto* io = whole.error().as<VelmoraError::Io>(); !io || !io->error.is(ENOSYS)) return whole.error();
  UniqueFd current = TRY(open_at(AT_FDCWD, "/", kDescendFlags));
  // Each name is opened relative to the directory just reached, so the link check applies to every
  // component and not just the last.
  for (const auto& name : names) current = TRY(open_at(current.get(), name, kDescendFlags));
  return std::pair{std::move(absolute), std::move(current)};
}

Result<SecureCloneRoot> SecureCloneRoot::open(const fs::path& path) {
  auto [absolute, first] = TRY(open_clone_directory_path_nofollow(path));
  const FileIdentity identity = TRY(descriptor_identity(first.get()));
  // The path is resolved a second time and must reach the same directory; a path that moved
  // between the two opens is refused.
  auto second = TRY(open_clone_directory_path_nofollow(absolute));
  if (TRY(descriptor_identity(second.second.get())) != identity) return changed();
  return SecureCloneRoot(std::move(absolute), std::move(first), identity);
}

// Takes ownership of a descriptor the caller already opened and records its identity without
// comparing it with the path; verify_path_identity makes that comparison.
Result<SecureCloneRoot> SecureCloneRoot::adopt(fs::path absolute_path, UniqueFd directory) {
  const FileIdentity identity = TRY(descriptor_identity(directory.get()));
  return SecureCloneRoot(std::move(absolute_path), std::move(directory), identity);
}

Result<UniqueFd> SecureCloneRoot::open_directory(const fs::path& relative) const {
  const auto names = TRY(plain_relative_names(relative));
  if (!names.empty()) {
    // Rebuilt from the checked names, so the kernel call and the fallback walk see the same
    // components.
    std::string joined;
    for (const auto& name : names) {
      if (!joined.empty()) joined += '/';
      joined += name;
    }
    auto whole = platform::open_without_symlinks(directory_.get(), joined, kDescendFlags);
    if (whole) return UniqueFd(*whole);
    if (const auto* io = whole.error().as<VelmoraError::Io>(); !io || !io->error.is(ENOSYS)) return whole.error();
  }
  // Reached for an empty path or when the kernel call is unavailable. The caller closes what it
  // gets, so it receives a duplicate and the root's own descriptor stays open.
  const int duplicate = ::fcntl(directory_.get(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return VelmoraError::io_last();
  UniqueFd current(duplicate);
  for (const auto& name : names) current = TRY(open_at(current.get(), name, kDescendFlags));
  return current;
}

Result<UniqueFd> SecureCloneRoot::open_regular_file(const fs::path& relative) const {
  const auto [parent, name] = TRY(split_file_path(relative));
  const UniqueFd directory = TRY(open_directory(parent));
  UniqueFd file = TRY(open_at(directory.get(), name, kReadFlags));
  struct stat status {};
  // The type is read from the opened descriptor, so the check and later reads concern the same
  // file even if the name is reused.
  if (::fstat(file.get(), &status) != 0) return VelmoraError::io_last();
  if (!S_ISREG(status.st_mode)) return changed();
  return file;
}

// Tells whether the stored path still leads to the held directory. A path that cannot be reopened
// for whatever reason also counts as changed.
Status SecureCloneRoot::verify_path_identity() const {
  auto fresh = open_clone_directory_path_nofollow(absolute_path_);
  if (!fresh) return changed();
  if (TRY(descriptor_identity(fresh->second.get())) != identity_) return changed();
  return ok();
}

// Depth-first with an explicit stack, listing a directory before its contents and names in sorted
// order: "b" and "a/x" come out as a, a/x, b. `directory` stays the caller's. On cancellation the
// result is an empty optional and `out` keeps what was gathered so far.
Staged<StageOutcome> collect_secure_clone_entries_unix(int directory, const fs::path& base,
                                                       std::vector<SecureCloneEntry>& out,
                                                       const std::optional<fs::path>& cancel_file,
                                                       bool recursive) {
  struct Level {
    UniqueFd owned;
    // Kept apart from `owned` because the first level borrows the caller's descriptor and owns
    // none.
    int fd;
    fs::path base;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  {
    auto names = TRY(read_names(directory));
    std::sort(names.begin(), names.end());
    stack.push_back(Level{UniqueFd(), directory, base, std::move(names)});
  }
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      // Dropping a level closes its descriptor, so the number held follows the current depth, not
      // the size of the tree.
      stack.pop_back();
      continue;
    }
    const std::string& name = level.names[level.next++];
    if (is_clone_cancel_requested(cancel_file)) return std::optional<StageOutcome>();
    const struct stat status = TRY(status_at(level.fd, name));
    const SecureCloneEntryKind kind = kind_of(status.st_mode);
    fs::path relative = level.base.empty() ? fs::path(name) : level.base / name;
    out.push_back(SecureCloneEntry{relative, kind});
    // Links are recorded but not entered, since kind_of gives them their own kind.
    if (kind != SecureCloneEntryKind::Directory || !recursive) continue;
    auto opened = open_at(level.fd, name, kDescendFlags);
    if (!opened) {
      if (too_many_descriptors(opened.error())) {
        std::optional<UniqueFd> none;
        return too_deep_after_release(stack, none, relative, opened.error());
      }
      return opened.error();
    }
    const FileIdentity identity = TRY(descriptor_identity(opened->get()));
    // The name may have been given to another directory between the status call and the open;
    // descending then would list contents that do not belong to the recorded entry.
    if (identity != FileIdentity{status.st_dev, status.st_ino}) return changed();
    auto names = read_names(opened->get());
    if (!names) {
      if (too_many_descriptors(names.error())) {
        // Handing the descriptor over lets it be released with the stack before the message is
        // built.
        std::optional<UniqueFd> held(std::move(*opened));
        return too_deep_after_release(stack, held, relative, names.error());
      }
      return names.error();
    }
    std::sort(names->begin(), names->end());
    // Read before the move below, which empties `*opened`.
    const int fd = opened->get();
    // Growing the stack may relocate its levels, so `level` and `name` must not be used after
    // this.
    stack.push_back(Level{std::move(*opened), fd, std::move(relative), std::move(*names)});
  }
  return std::optional(StageOutcome::completed);
}

Staged<std::vector<SecureCloneEntry>> SecureCloneRoot::entries(const std::optional<fs::path>& cancel_file) const {
  std::vector<SecureCloneEntry> out;
  const auto outcome = TRY(collect_secure_clone_entries_unix(directory_.get(), fs::path(), out, cancel_file));
  // A cancelled walk discards the partial list, so callers never mistake it for a complete one.
  if (!outcome) return std::optional<std::vector<SecureCloneEntry>>();
  return std::optional(std::move(out));
}

// Empties the directory but leaves it in place. Children go before their parent because rmdir
// needs an empty directory, and a link is unlinked as itself. An error stops the walk with earlier
// deletions already done.
Status remove_clone_directory_contents_unix(int directory) {
  struct Level {
    UniqueFd owned;
    int fd;
    std::string name_in_parent;
    fs::path relative;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  stack.push_back(Level{UniqueFd(), directory, std::string(), fs::path(), TRY(read_names(directory))});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      // Moved out first because pop_back destroys the level that holds it.
      const std::string name = std::move(level.name_in_parent);
      stack.pop_back();
      // The popped level was the starting directory, which has no parent here and is not removed.
      if (stack.empty()) break;
      // The parent is now on top of the stack. If something was added to the child after its names
      // were read, this fails instead of deleting it.
      if (::unlinkat(stack.back().fd, name.c_str(), AT_REMOVEDIR) != 0) return VelmoraError::io_last();
      continue;
    }
    const std::string name = level.names[level.next++];
    const struct stat status = TRY(status_at(level.fd, name));
    if (S_ISDIR(status.st_mode)) {
      fs::path relative = level.relative.empty() ? fs::path(name) : level.relative / name;
      auto opened = open_at(level.fd, name, kDescendFlags);
      if (!opened) {
        if (too_many_descriptors(opened.error())) {
        std::optional<UniqueFd> none;
        return too_deep_after_release(stack, none, relative, opened.error());
      }
        return opened.error();
      }
      auto names = read_names(opened->get());
      if (!names) {
        if (too_many_descriptors(names.error())) {
        std::optional<UniqueFd> held(std::move(*opened));
        return too_deep_after_release(stack, held, relative, names.error());
      }
        return names.error();
      }
      const int fd = opened->get();
      stack.push_back(Level{std::move(*opened), fd, name, std::move(relative), std::move(*names)});
      continue;
    }
    if (::unlinkat(level.fd, name.c_str(), 0) != 0) return VelmoraError::io_last();
  }
  return ok();
}

// Creates an empty file in the target's own directory, which keeps the later rename within one
// file system. The returned record keeps that directory open, so commit and removal act there even
// if its path changes.
Result<std::pair<SecureCloneTemporary, UniqueFd>> SecureCloneRoot::create_temporary_sibling(
    const fs::path& relative) const {
  const auto [parent, target_name] = TRY(split_file_path(relative));
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto hex = platform::random_hex(16);
    if (!hex) {
      return VelmoraError::message(
          fmt::format("project clone could not generate a secure rewrite identity: {}", hex.error().text()));
    }
    const std::string name = ".velmora-clone-rewrite-" + *hex + ".tmp";
    UniqueFd directory = TRY(open_directory(parent));
    // Mode 0600 keeps the contents private to the owner until replace_secure_clone_file applies
    // the target's mode.
    auto file = open_at(directory.get(), name, kCreateFlags, 0600);
    if (!file) {
      const auto* io = file.error().as<VelmoraError::Io>();
      // Only a name collision is worth another random name, up to 16 attempts; other errors would
      // recur and are returned at once.
      if (io && io->error.is(EEXIST)) continue;
      return file.error();
    }
    struct stat status {};
    if (::fstat(file->get(), &status) != 0) return VelmoraError::io_last();
    SecureCloneTemporary temporary{name, target_name, status.st_dev, status.st_ino, std::move(directory)};
    return std::pair{std::move(temporary), std::move(*file)};
  }
  return VelmoraError::message("project clone could not reserve a temporary text replacement file");
}

// `current_file` must be a descriptor of the file being replaced. The rename goes ahead only if
// the temporary name still holds the file created earlier and the target name still holds that
// current file.
Status SecureCloneRoot::commit_temporary_sibling(const SecureCloneTemporary& temporary, int current_file) const {
  const FileIdentity current = TRY(descriptor_identity(current_file));
  const struct stat staged = TRY(status_at(temporary.directory.get(), temporary.temporary_name));
  if (!S_ISREG(staged.st_mode) || staged.st_dev != temporary.device || staged.st_ino != temporary.inode) {
    return changed();
  }
  const struct stat target = TRY(status_at(temporary.directory.get(), temporary.target_name));
  if (!S_ISREG(target.st_mode) || FileIdentity{target.st_dev, target.st_ino} != current) return changed();
  // Rename swaps the target in one step, so a reader opening the name gets either the old file or
  // the complete new one.
  if (::renameat(temporary.directory.get(), temporary.temporary_name.c_str(), temporary.directory.get(),
                 temporary.target_name.c_str()) != 0) {
    return VelmoraError::io_last();
  }
  return ok();
}

Status SecureCloneRoot::remove_temporary_sibling(const SecureCloneTemporary& temporary) const {
  if (::unlinkat(temporary.directory.get(), temporary.temporary_name.c_str(), 0) != 0) return VelmoraError::io_last();
  return ok();
}

Status write_descriptor_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    // write may accept fewer bytes than offered: if 4 of 10 are taken, the next round sends the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

// Reads from the descriptor's current position, so one that has already been read yields only the
// rest. A count of zero marks the end.
Result<std::string> read_descriptor_fully(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    if (count == 0) return out;
    out.append(buffer, static_cast<std::size_t>(count));
  }
}

// Each step runs only if the previous one succeeded, and a failure after creation removes the
// temporary file and leaves the target untouched.
Status replace_secure_clone_file(const SecureCloneRoot& root, const fs::path& relative, int current_file,
                                 std::string_view contents) {
  struct stat status {};
  if (::fstat(current_file, &status) != 0) return VelmoraError::io_last();
  auto [temporary, file] = TRY(root.create_temporary_sibling(relative));
  Status written = write_descriptor_fully(file.get(), contents);
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. It is set
  // before the rename so the new file never appears under the target name with 0600.
  if (written && ::fchmod(file.get(), status.st_mode & 07777) != 0) written = VelmoraError::io_last();
  if (written) written = root.commit_temporary_sibling(temporary, current_file);
  if (!written) {
    (void)root.remove_temporary_sibling(temporary);
    // The first error is what the caller gets; a failed cleanup does not replace it.
    return written;
  }
  return ok();
}

// Invalid UTF-8 is an error rather than being repaired, so text that is edited and written back
// cannot silently lose bytes.
Result<std::string> secure_clone_utf8_file(const SecureCloneRoot& root, const fs::path& relative) {
  const UniqueFd file = TRY(root.open_regular_file(relative));
  std::string bytes = TRY(read_descriptor_fully(file.get()));
  if (!text::is_valid_utf8(bytes)) {
    return VelmoraError(IoError::custom(IoKind::invalid_data, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

std::string display_relative_path(const fs::path& relative) {
  std::string out;
  for (const auto& part : relative) {
    // Iterating a path with a trailing slash ends in an empty part; skipping it makes "a/b/" come
    // out without a final slash.
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += paths::display(part);
  }
  return out;
}

}  // namespace velmora::project_clone
