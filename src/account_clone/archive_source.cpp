/*
 * Reaches a project tree through directory descriptors and proves that what is read is what was
 * seen earlier. SecureArchiveSourceRoot::open resolves and pins the project root; its other
 * methods walk down from that descriptor by single names and compare device, inode and, for files,
 * size and times with a status the caller recorded. A file is meant to be opened with
 * open_regular_file, read to its end through its descriptor, and then passed to
 * verify_completed_file_read with the byte count. The free functions hold the entry and size
 * limits, counting into totals that the caller owns and carries from call to call.
 */
#include "account_clone/archive_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <vector>

#include "account_clone/private_files.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "text/text.hpp"

namespace velmora::transfer {

using platform::UniqueFd;

namespace {

// O_NOFOLLOW guards just the last component of a path, so these flags refuse links throughout only
// when one name is opened at a time, as the loops below do.
constexpr int kSourceDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// Uses lstat, so a symlink is reported as a link and fails the callers' type checks instead of
// passing as its target.
Result<struct stat> link_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  return st;
}

bool is_directory(const struct stat& st) { return (st.st_mode & S_IFMT) == S_IFDIR; }

// The plain names of a relative path; nothing when it holds a root, "." or "..".
std::optional<std::vector<std::string>> plain_names(const std::filesystem::path& relative) {
  // An empty list is a valid result, distinct from nullopt: open_relative_directory takes it as
  // the root itself, while open_regular_file refuses it.
  std::vector<std::string> names;
  for (const paths::Component& component : paths::components(relative.native())) {
    if (component.kind != paths::ComponentKind::normal) return std::nullopt;
    names.emplace_back(component.bytes);
  }
  return names;
}

VelmoraError misuse(const std::filesystem::path& relative) {
  return unsafe_archive_source(relative, "a relative path holds other than plain names");
}

}  // namespace

VelmoraError unsafe_archive_source(const std::filesystem::path& path, std::string_view reason) {
  return VelmoraError::message("secure archive source `" + paths::display(path) + "` is invalid: " + std::string(reason));
}

Result<UniqueFd> open_absolute_archive_source_directory(const std::filesystem::path& path) {
  if (!paths::is_absolute(path.native())) return unsafe_archive_source(path, "the project root is not absolute");
  // Starts at "/" and descends by openat, because opening the whole path at once would follow
  // links in its middle components.
  UniqueFd current(::open("/", kSourceDirectoryFlags));
  if (!current) return IoError::last();
  for (const paths::Component& component : paths::components(path.native())) {
    if (component.kind == paths::ComponentKind::root) continue;
    if (component.kind != paths::ComponentKind::normal) return unsafe_archive_source(path, "the project root has an unsafe path");
    const std::string name(component.bytes);
    UniqueFd next(::openat(current.get(), name.c_str(), kSourceDirectoryFlags));
    // Whatever the errno, a failed step becomes this one refusal: a link, a missing name and a
    // denied permission read the same.
    if (!next) return unsafe_archive_source(path, "the project root contains a changed or symlinked component");
    current = std::move(next);
  }
  return current;
}

// A file with a second name could be changed through a path outside the project, so one link is
// required. A count of 0, a file already unlinked, is refused with the same message.
Status validate_archive_source_file_metadata(const struct stat& status, const std::filesystem::path& shown) {
  if ((status.st_mode & S_IFMT) != S_IFREG) return unsafe_archive_source(shown, "an archive source is not a regular file");
  if (status.st_nlink != 1) {
    return unsafe_archive_source(shown, "hard-linked files are not supported in secure transfer archives");
  }
  return ok();
}

// Stricter than equality: two identical statuses with st_nlink 2 still compare as different. The
// change time matters because a program can set the modification time back after a write, but that
// call itself moves the change time.
bool same_archive_source_file_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_nlink == 1 &&
         b.st_nlink == 1;
}

Result<std::string> validate_archive_source_entry(const std::filesystem::path& relative, std::uint64_t& entries) {
  // Keeps the increment below from wrapping to 0, which would restart the count.
  if (entries == std::numeric_limits<std::uint64_t>::max()) {
    return VelmoraError::message("clone archive entry count is invalid");
  }
  // The limit is tested on the count before this entry: with 249,999 the call passes and leaves
  // 250,000; the next call fails, having already raised the counter.
  const std::uint64_t before = entries++;
  if (before >= kArchiveEntryLimit) return VelmoraError::message("clone archive contains too many source entries");
  std::string name;
  std::size_t depth = 0;
  for (const paths::Component& component : paths::components(relative.native())) {
    if (component.kind != paths::ComponentKind::normal) {
      return VelmoraError::message("path is not safe for archive packaging: " + paths::display(relative));
    }
    if (!text::is_valid_utf8(component.bytes)) {
      return VelmoraError::message("path contains non-unicode data: " + paths::display(relative));
    }
    // Rebuilds the name with single slashes, so "a/b/c" gives 5 bytes at depth 3; the slashes
    // count towards the name limit.
    if (!name.empty()) name += '/';
    name += component.bytes;
    ++depth;
  }
  // The empty name is that of the root itself, which has no entry of its own.
  if (name.empty() || name.size() > kArchiveNameLimit || depth > kArchiveDepthLimit) {
    return unsafe_archive_source(relative, "an entry exceeds safe archive path limits");
  }
  return name;
}

Status add_archive_source_file_totals(std::uint64_t& total_bytes, std::uint64_t& file_count, std::uint64_t size) {
  if (size > kArchiveFileLimit) return VelmoraError::message("clone archive source file exceeds the size limit");
  // Compares by subtraction because the sum itself could wrap. The totals are changed before the
  // last check, so after a refusal they must not be used further.
  if (total_bytes > std::numeric_limits<std::uint64_t>::max() - size) {
    return VelmoraError::message("clone archive size is invalid");
  }
  total_bytes += size;
  if (file_count == std::numeric_limits<std::uint64_t>::max()) {
    return VelmoraError::message("clone archive entry count is invalid");
  }
  const std::uint64_t before = file_count++;
  if (total_bytes > kArchiveTotalLimit || before >= kArchiveEntryLimit) {
    return VelmoraError::message("clone archive source exceeds the safety budget");
  }
  return ok();
}

Result<struct stat> safe_regular_file_metadata(const std::filesystem::path& path) {
  const struct stat st = TRY(link_status(path));
  if ((st.st_mode & S_IFMT) != S_IFREG) return VelmoraError::message("clone payload path is not a regular file");
  return st;
}

Result<SecureArchiveSourceRoot> SecureArchiveSourceRoot::open(const std::filesystem::path& project_root) {
  // The lstat has to come before realpath, which would resolve a link given as the project root.
  // Links in the parent directories are accepted here and resolved.
  const struct stat given = TRY(link_status(project_root));
  if (!is_directory(given)) return unsafe_archive_source(project_root, "the project root is not a regular directory");
  char resolved[PATH_MAX];
  if (::realpath(project_root.c_str(), resolved) == nullptr) return IoError::last();
  const std::filesystem::path canonical(resolved);
  UniqueFd directory = TRY(open_absolute_archive_source_directory(canonical));
  // The descriptor and the canonical name are looked up separately; equal device and inode show
  // that the name still led to the opened directory after the walk.
  const struct stat opened = TRY(fd_status(directory.get()));
  const struct stat named = TRY(link_status(canonical));
  if (!is_directory(opened) || !is_directory(named) || opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
    return unsafe_archive_source(canonical, "the project root changed while it was opened");
  }
  SecureArchiveSourceRoot root;
  root.root_ = canonical;
  root.device_ = opened.st_dev;
  root.inode_ = opened.st_ino;
  root.directory_ = std::move(directory);
  return root;
}

Status SecureArchiveSourceRoot::verify_root() const {
  // The held descriptor keeps pointing at the directory even after it is renamed or replaced, so
  // the name must be looked up again to notice that.
  const struct stat named = TRY(link_status(root_));
  const struct stat opened = TRY(fd_status(directory_.get()));
  if (!is_directory(named) || device_ != opened.st_dev || opened.st_dev != named.st_dev || opened.st_ino != inode_ ||
      named.st_ino != inode_) {
    return unsafe_archive_source(root_, "the project root changed during archive creation");
  }
  return ok();
}

Result<UniqueFd> SecureArchiveSourceRoot::open_relative_directory(const std::filesystem::path& relative) const {
  const auto names = plain_names(relative);
  if (!names) return misuse(relative);
  // Works on a duplicate, so replacing `current` in the loop leaves the held root descriptor open.
  // A duplicate shares its directory offset with the original, which matters to whoever lists it.
  UniqueFd current(::fcntl(directory_.get(), F_DUPFD_CLOEXEC, 0));
  if (!current) return IoError::last();
  for (const std::string& name : *names) {
    UniqueFd next(::openat(current.get(), name.c_str(), kSourceDirectoryFlags));
    if (!next) return unsafe_archive_source(root_ / relative, "an archive directory changed during traversal");
    current = std::move(next);
  }
  return current;
}

// Compares identity, not times: files added to or removed from the directory do not fail this
// check, but a different directory under the same name does.
Status SecureArchiveSourceRoot::verify_directory(const std::filesystem::path& relative, const struct stat& expected) const {
  if (!plain_names(relative)) return misuse(relative);
  if (!is_directory(expected)) return unsafe_archive_source(root_ / relative, "an archive directory is not a regular directory");
  TRY(verify_root());
  const UniqueFd directory = TRY(open_relative_directory(relative));
  const struct stat st = TRY(fd_status(directory.get()));
  if (!is_directory(st) || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
    return unsafe_archive_source(root_ / relative, "an archive directory changed during traversal");
  }
  return ok();
}

Result<SecureArchiveSourceFile> SecureArchiveSourceRoot::open_regular_file(const std::filesystem::path& relative,
                                                                           const struct stat& expected) const {
  const auto names = plain_names(relative);
  if (!names) return misuse(relative);
  if (names->empty()) return unsafe_archive_source(root_, "an archive file has an empty relative path");
  const std::filesystem::path shown = root_ / relative;
  TRY(validate_archive_source_file_metadata(expected, shown));
  TRY(verify_root());
  // Everything but the last name: "a/b/c.txt" gives "a/b", and "c.txt" gives the empty path, which
  // opens the root.
  std::filesystem::path parent;
  for (std::size_t i = 0; i + 1 < names->size(); ++i) parent /= (*names)[i];
  const UniqueFd directory = TRY(open_relative_directory(parent));
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place; the type check on
  // the descriptor then refuses it.
  UniqueFd file(::openat(directory.get(), names->back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return unsafe_archive_source(shown, "an archive file changed before it could be opened");
  const struct stat st = TRY(fd_status(file.get()));
  TRY(validate_archive_source_file_metadata(st, shown));
  // The caller's status came from an earlier lookup by name, so the opened file must match it
  // before its content is used.
  if (!same_archive_source_file_version(st, expected)) {
    return unsafe_archive_source(shown, "an archive file changed before it could be opened");
  }
  SecureArchiveSourceFile out;
  out.relative_path_ = relative;
  out.metadata_ = st;
  out.file_ = std::move(file);
  return out;
}

Status SecureArchiveSourceRoot::verify_completed_file_read(const SecureArchiveSourceFile& file,
                                                          std::uint64_t bytes_read) const {
  const std::filesystem::path shown = root_ / file.relative_path_;
  const struct stat now = TRY(fd_status(file.file_.get()));
  const struct stat& was = file.metadata_;
  // Leaves out size and link count, which the conditions below test separately against the bytes
  // read and against 1.
  const auto same_times = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  };
  if (bytes_read != static_cast<std::uint64_t>(was.st_size) || !same_times(now, was) ||
      static_cast<std::uint64_t>(now.st_size) != bytes_read || now.st_nlink != 1 || was.st_nlink != 1) {
    return unsafe_archive_source(shown, "an archive file changed while it was being read");
  }
  // The descriptor alone cannot show that the name now leads to another file, so the path is
  // walked and opened afresh against the recorded status.
  const SecureArchiveSourceFile again = TRY(open_regular_file(file.relative_path_, was));
  if (!same_times(again.metadata_, now) || static_cast<std::uint64_t>(again.metadata_.st_size) != bytes_read ||
      again.metadata_.st_nlink != 1) {
    return unsafe_archive_source(shown, "an archive file changed after it was read");
  }
  return ok();
}

}  // namespace velmora::transfer
