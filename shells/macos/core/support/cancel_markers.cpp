/*
 * Creates, fills and deletes marker folders through directory descriptors. A path is first split
 * and checked as text, then the root is opened step by step from "/", and each component below it
 * is opened relative to the descriptor of the one before. Later steps therefore act on the folder
 * that was checked, even if its path is swapped meanwhile. Reserving and writing share one walk
 * that creates missing folders, while removal walks without creating any. Failures come back as
 * text, and nothing is retried.
 */
#include "support/cancel_markers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "support/project_paths.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

// Owns one descriptor, with -1 meaning none. Declaring the moves takes the copies away, so a copy
// cannot close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // In the walks the child is already open when it is assigned over its parent, so closing the
    // parent here is harmless.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The error number is an argument so that a caller can save errno before a cleanup call overwrites
// it.
std::string failure(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Empty pieces are skipped: "/a//b/" gives "a" and "b". The names "." and ".." are kept for
    // the caller to judge.
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The components of `path` below `root`; none when it does not lie strictly below it or names "."
// or "..".
std::optional<std::vector<std::string>> relativeComponents(const std::string& root, const std::string& path) {
  const auto rootParts = components(root);
  const auto parts = components(path);
  // Equal counts are refused too, so the root itself never qualifies: for root "/r/m", the path
  // "/r/m" fails and "/r/m/x" gives "x".
  if (path.empty() || path.front() != '/' || parts.size() <= rootParts.size()) return std::nullopt;
  // Whole components are compared, not a text prefix, so "/r/mx/y" does not pass as lying below
  // "/r/m".
  for (std::size_t i = 0; i < rootParts.size(); ++i)
    if (parts[i] != rootParts[i]) return std::nullopt;
  // At least one component is left here, which the callers rely on when they take back().
  std::vector<std::string> below(parts.begin() + static_cast<long>(rootParts.size()), parts.end());
  // O_NOFOLLOW does not stop "..", which is a real folder and not a link, so it has to be refused
  // before the walk.
  for (const auto& part : below)
    if (part == "." || part == "..") return std::nullopt;
  return below;
}

// `name` must be a single component, because O_NOFOLLOW guards only the last part of a path.
std::expected<Fd, std::string> openOwnedDirectory(int parent, const std::string& name, bool create) {
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT && create) {
    // EEXIST means another process made the folder in between; the second open and the owner check
    // below still apply to it.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failure(name, errno));
    fd = Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd.valid()) return std::unexpected(failure(name, errno));
  struct stat status {};
  // The status is read from the open descriptor, so the owner tested is that of the very folder
  // the caller goes on to use.
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(failure(name, errno));
  if (status.st_uid != ::geteuid()) return std::unexpected(name + ": not owned by this user");
  return fd;
}

// The root opened (created 0700 when missing) with its own folders checked the same way.
std::expected<Fd, std::string> openRoot(const std::string& root, bool create) {
  // Opening the whole root path at once would follow links in its middle, so the walk starts at
  // "/" and takes one component at a time.
  Fd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return std::unexpected(failure("/", errno));
  const auto parts = components(root);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Folders above the user's own part of the tree (the home folder and its parents) belong to
    // others; only links are refused there.
    Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT && create) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(failure(parts[i], errno));
      next = Fd(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.valid()) return std::unexpected(failure(parts[i], errno));
    current = std::move(next);
  }
  struct stat status {};
  if (::fstat(current.get(), &status) != 0) return std::unexpected(failure(root, errno));
  // After the loop `current` is the root itself. Any group or other permission bit refuses it:
  // 0700 passes, 0750 leaves 0050 and fails. An existing folder's mode is not corrected.
  if (status.st_uid != ::geteuid() || (status.st_mode & 0077) != 0)
    return std::unexpected(root + ": not a private folder of this user");
  return current;
}

// Removes everything inside the open folder without following links.
std::expected<void, std::string> removeContents(int directory) {
  // fdopendir takes over the descriptor it is given and closedir closes it, while the caller's own
  // is still needed below for fstatat and unlinkat.
  const int copy = ::dup(directory);
  if (copy < 0) return std::unexpected(failure("dup", errno));
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return std::unexpected(failure("opendir", errno));
  }
  // Names are gathered before anything is deleted, so the folder does not change while it is being
  // read, and the stream is closed before the recursion.
  std::vector<std::string> names;
  while (const auto* item = ::readdir(stream)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  for (const auto& name : names) {
    struct stat status {};
    // A link is reported as a link, so it is unlinked like a file and its target stays untouched.
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(failure(name, errno));
    if (S_ISDIR(status.st_mode)) {
      // Should the folder be replaced by a link after the status call, this open fails instead of
      // following it.
      Fd child(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return std::unexpected(failure(name, errno));
      // The child is emptied first because AT_REMOVEDIR accepts only an empty folder. The first
      // failure ends the removal, and what was deleted before it stays deleted.
      if (auto removed = removeContents(child.get()); !removed) return removed;
      if (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(failure(name, errno));
    } else if (::unlinkat(directory, name.c_str(), 0) != 0) {
      return std::unexpected(failure(name, errno));
    }
  }
  return {};
}

}  // namespace

CancelMarkerRoot CancelMarkerRoot::forEnvironment(const std::map<std::string, std::string>& environment) {
  if (const auto runtime = environment.find("XDG_RUNTIME_DIR");
      runtime != environment.end() && !runtime->second.empty() && runtime->second.front() == '/') {
    struct stat status {};
    // lstat makes a linked runtime folder fail the test. A folder that fails any condition, such
    // as one with mode 0755, is passed over without an error and the caches path is used.
    if (::lstat(runtime->second.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & 0077) == 0)
      return CancelMarkerRoot(runtime->second + "/velmora");
  }
  const auto home = environment.find("HOME");
  const std::string base = home != environment.end() && !home->second.empty() ? home->second : "/";
  return CancelMarkerRoot(normalizedProjectPath(base) + "/Library/Caches/Velmora/CancelMarkers");
}

// Only builds text; the folder appears when the marker is reserved or written. The fresh UUID
// gives each run its own folder, so removing that folder leaves other runs' markers alone.
std::string CancelMarkerRoot::makeMarkerPath(const std::string& folder) const {
  return path_ + "/" + folder + "/" + *canonicalLowercaseUUID(makeUUID()) + "/cancel";
}

std::expected<void, std::string> CancelMarkerRoot::removeCancelFileDirectory(
    const std::optional<std::string>& markerPath) const {
  if (!markerPath) return {};
  const auto slash = markerPath->find_last_of('/');
  const auto directory = slash == std::string::npos ? std::string() : markerPath->substr(0, slash);
  // A marker directly in the root, "<root>/cancel", yields the root as its folder and is refused
  // here, as is a path without a slash.
  const auto below = relativeComponents(path_, directory);
  if (!below) return std::unexpected(directory + ": not inside the private marker folder");
  auto current = openRoot(path_, false);
  if (!current) return std::unexpected(current.error());
  Fd parent = std::move(*current);
  // Stops one short, since deleting a folder needs its parent's descriptor and its name. For
  // "<root>/runs/u1/cancel" the loop opens "runs", and "u1" is opened below as the target.
  for (std::size_t i = 0; i + 1 < below->size(); ++i) {
    auto next = openOwnedDirectory(parent.get(), (*below)[i], false);
    if (!next) return std::unexpected(next.error());
    parent = std::move(*next);
  }
  auto target = openOwnedDirectory(parent.get(), below->back(), false);
  if (!target) return std::unexpected(target.error());
  if (auto removed = removeContents(target->get()); !removed) return removed;
  // Fails if something new was put into the folder after it was emptied.
  if (::unlinkat(parent.get(), below->back().c_str(), AT_REMOVEDIR) != 0)
    return std::unexpected(failure(directory, errno));
  return {};
}

// The folder that holds the marker, opened from the root (each missing folder created 0700, each
// one checked as the user's own), and the marker's own name.
std::expected<std::pair<Fd, std::string>, std::string> openMarkerFolder(const std::string& root,
                                                                       const std::string& markerPath) {
  const auto below = relativeComponents(root, markerPath);
  if (!below) return std::unexpected(markerPath + ": not inside the private marker folder");
  auto current = openRoot(root, true);
  if (!current) return std::unexpected(current.error());
  Fd parent = std::move(*current);
  // Here the last component is the marker: for "<root>/runs/u1/cancel" the loop opens or creates
  // "runs" and "u1", and "cancel" is returned as a name without being looked at.
  for (std::size_t i = 0; i + 1 < below->size(); ++i) {
    auto next = openOwnedDirectory(parent.get(), (*below)[i], true);
    if (!next) return std::unexpected(next.error());
    parent = std::move(*next);
  }
  return std::pair{std::move(parent), below->back()};
}

std::expected<void, std::string> CancelMarkerRoot::reserveMarkerFolder(const std::string& markerPath) const {
  auto folder = openMarkerFolder(path_, markerPath);
  if (!folder) return std::unexpected(folder.error());
  return {};
}

std::expected<void, std::string> CancelMarkerRoot::writeCancelMarker(const std::string& markerPath) const {
  auto folder = openMarkerFolder(path_, markerPath);
  if (!folder) return std::unexpected(folder.error());
  Fd parent = std::move(folder->first);
  const std::string name = std::move(folder->second);
  // The temporary file sits in the marker's own folder so the rename stays on one file system, and
  // its UUID keeps two writers apart.
  const std::string temporary = "." + name + "." + *canonicalLowercaseUUID(makeUUID());
  Fd file(::openat(parent.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return std::unexpected(failure(markerPath, errno));
  const std::string content = "cancel\n";
  if (::write(file.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
      ::fsync(file.get()) != 0) {
    const int error = errno;
    ::unlinkat(parent.get(), temporary.c_str(), 0);
    return std::unexpected(failure(markerPath, error));
  }
  // The rename replaces the name in one step, so a reader finds either the previous state or the
  // complete text. If a link holds that name, the link is replaced, not its target.
  if (::renameat(parent.get(), temporary.c_str(), parent.get(), name.c_str()) != 0) {
    // Saved before the cleanup, which may change errno.
    const int error = errno;
    ::unlinkat(parent.get(), temporary.c_str(), 0);
    return std::unexpected(failure(markerPath, error));
  }
  return {};
}

}  // namespace velmora::mac
