/*
 * Reads one configuration file by walking down from "/" through directory descriptors, and later
 * swaps it for new content by a rename. The reading records the canonical root path, the identity
 * and an open descriptor of each directory and of the file, the permission bits and the bytes.
 * Verification repeats the walk from the path and compares every step with that record. A
 * replacement verifies twice, before it creates its temporary file and again just before the
 * rename, so a change made while it was writing is noticed too.
 */
#include "project_database_transfer/implementation/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/fs.hpp"
#include "project_database_transfer/records.hpp"

namespace velmora::project_database_transfer::implementation {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> config_directories = {"modules", "configuration", "config"};
constexpr std::string_view config_file_name = "database-config.xml";
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a FIFO; the
// S_ISREG checks after each open then refuse it.
constexpr int config_file_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

Result<struct stat> config_fstat(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

// openat that reports the errno instead of an error value.
std::pair<platform::UniqueFd, int> config_openat(int dir, std::string_view name, int flags, mode_t mode = 0) {
  auto kernel = platform::kernel_name(name);
  if (!kernel) return {platform::UniqueFd(), EINVAL};
  for (;;) {
    const int fd = ::openat(dir, kernel->c_str(), flags, mode);
    if (fd >= 0) return {platform::UniqueFd(fd), 0};
    if (errno != EINTR) return {platform::UniqueFd(), errno};
  }
}

bool same_identity(const struct stat& st, dev_t device, ino_t inode) { return st.st_dev == device && st.st_ino == inode; }

}  // namespace

VelmoraError database_config_changed_error() {
  return VelmoraError::message("database configuration changed during descriptor-relative operation");
}

VelmoraError database_config_path_error(int error_number) {
  // Opening a link with O_NOFOLLOW gives ELOOP, but together with O_DIRECTORY Linux reports
  // ENOTDIR, so both numbers stand for a replaced or linked component.
  if (error_number == ENOTDIR || error_number == ELOOP) return database_config_changed_error();
  return IoError::from_errno(error_number);
}

Result<std::pair<fs::path, platform::UniqueFd>> open_database_directory_path_nofollow(const fs::path& path) {
  std::error_code ec;
  // Links in the caller's path are resolved here, once. The walk below runs over the resolved
  // spelling, so a link it meets appeared after the resolution and is refused. A path that does
  // not exist fails here as an Io error.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  auto [current, root_error] = config_openat(AT_FDCWD, "/", directory_flags);
  if (root_error != 0) return database_config_path_error(root_error);
  for (const auto& component : canonical.relative_path()) {
    const std::string name = component.string();
    if (name.empty() || name == "." || name == "..") return database_config_changed_error();
    auto [next, error] = config_openat(current.get(), name, directory_flags);
    if (error != 0) return database_config_path_error(error);
    current = std::move(next);
  }
  return std::pair{std::move(canonical), std::move(current)};
}

Result<std::string> read_bounded_database_config(int fd) {
  const auto st = TRY(config_fstat(fd));
  const auto too_large = [] { return VelmoraError::message("database configuration exceeds the supported size"); };
  // An early refusal by the reported size, before anything is read. The loop checks again because
  // the file can grow while it is being read.
  if (static_cast<std::uint64_t>(st.st_size) > database_config_size_limit) return too_large();
  std::string content;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
    // The limit itself is allowed: 128 full buffers of 65,536 bytes make exactly 8,388,608 and
    // pass, one more byte is refused. At most one buffer beyond the limit is ever held.
    if (content.size() > database_config_size_limit) return too_large();
  }
  return content;
}

Result<std::optional<SecureDatabaseConfigFile>> SecureDatabaseConfigFile::read(const fs::path& project_root) {
  SecureDatabaseConfigFile record;
  auto [root_path, root] = TRY(open_database_directory_path_nofollow(project_root));
  const auto root_status = TRY(config_fstat(root.get()));
  record.root_path_ = std::move(root_path);
  record.root_device_ = root_status.st_dev;
  record.root_inode_ = root_status.st_ino;
  // The walk below still starts from `root`, so the record keeps a duplicate of its own. While it
  // stays open the inode number cannot be given to another directory, which keeps the later device
  // and inode comparison meaningful. The minimum of 3 stays clear of the standard streams.
  const int duplicate = ::fcntl(root.get(), F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) return IoError::last();
  record.root_descriptor_ = platform::UniqueFd(duplicate);
  int current = root.get();
  for (const std::string_view name : config_directories) {
    auto [next, error] = config_openat(current, name, directory_flags);
    if (error == ENOENT) return std::optional<SecureDatabaseConfigFile>();
    if (error != 0) return database_config_path_error(error);
    const auto st = TRY(config_fstat(next.get()));
    if (!S_ISDIR(st.st_mode)) return database_config_changed_error();
    // Only the number is borrowed, and it has to be taken before the move below. The record then
    // owns the descriptor, so the number stays valid for the next open.
    current = next.get();
    record.directories_.push_back({std::string(name), st.st_dev, st.st_ino, std::move(next)});
  }
  auto [file, error] = config_openat(current, config_file_name, config_file_flags);
  if (error == ENOENT) return std::optional<SecureDatabaseConfigFile>();
  if (error != 0) return database_config_path_error(error);
  const auto st = TRY(config_fstat(file.get()));
  if (!S_ISREG(st.st_mode)) return database_config_changed_error();
  // This leaves the descriptor's offset at the end of the file, so verification reads the content
  // through a newly opened descriptor and uses this one only for its status.
  record.content_ = TRY(read_bounded_database_config(file.get()));
  record.file_descriptor_ = std::move(file);
  record.file_device_ = st.st_dev;
  record.file_inode_ = st.st_ino;
  record.file_permissions_ = st.st_mode & 0777;
  return std::optional<SecureDatabaseConfigFile>(std::move(record));
}

Result<std::tuple<std::string, platform::UniqueFd, platform::UniqueFd>> SecureDatabaseConfigFile::open_verified_file(
    const fs::path& project_root) const {
  auto [root_path, root] = TRY(open_database_directory_path_nofollow(project_root));
  // The resolved path has to be spelled as it was at the reading, so a project reached at another
  // location is refused even if the directory is the same one.
  if (root_path != root_path_) return database_config_changed_error();
  const auto recorded_root = TRY(config_fstat(root_descriptor_.get()));
  const auto opened_root = TRY(config_fstat(root.get()));
  if (!same_identity(recorded_root, root_device_, root_inode_) || !same_identity(opened_root, root_device_, root_inode_)) {
    return database_config_changed_error();
  }
  platform::UniqueFd current = std::move(root);
  // Each level is checked from both sides: the descriptor held since the reading, and the
  // directory that the name leads to now. `current` advances only after both agree with the
  // record.
  for (const auto& directory : directories_) {
    const auto recorded = TRY(config_fstat(directory.descriptor.get()));
    if (!same_identity(recorded, directory.device, directory.inode)) return database_config_changed_error();
    auto [next, error] = config_openat(current.get(), directory.name, directory_flags);
    if (error == ELOOP || error == ENOTDIR) return database_config_changed_error();
    // A directory that has disappeared since the reading ends here as an Io error, not as the
    // changed error.
    if (error != 0) return IoError::from_errno(error);
    const auto st = TRY(config_fstat(next.get()));
    if (!S_ISDIR(st.st_mode) || !same_identity(st, directory.device, directory.inode)) {
      return database_config_changed_error();
    }
    current = std::move(next);
  }
  const auto recorded_file = TRY(config_fstat(file_descriptor_.get()));
  if (!S_ISREG(recorded_file.st_mode) || !same_identity(recorded_file, file_device_, file_inode_) ||
      (recorded_file.st_mode & 0777) != file_permissions_) {
    return database_config_changed_error();
  }
  auto [file, error] = config_openat(current.get(), config_file_name, config_file_flags);
  if (error != 0) return database_config_path_error(error);
  const auto st = TRY(config_fstat(file.get()));
  if (!S_ISREG(st.st_mode) || !same_identity(st, file_device_, file_inode_) || (st.st_mode & 0777) != file_permissions_) {
    return database_config_changed_error();
  }
  std::string content = TRY(read_bounded_database_config(file.get()));
  // An edit in place keeps the inode and the mode, so only comparing the bytes reveals it.
  if (content != content_) return database_config_changed_error();
  return std::tuple{std::move(content), std::move(current), std::move(file)};
}

Status SecureDatabaseConfigFile::replace_atomically(const fs::path& project_root, std::string_view content) const {
  auto [unused_content, directory, unused_file] = TRY(open_verified_file(project_root));
  std::string temporary_name;
  platform::UniqueFd temporary;
  // O_EXCL makes the open fail when the name exists, so an existing file is never reused. Only
  // that case draws another name, up to 16 times; other errors end the replacement at once.
  for (int attempt = 0; attempt < 16 && temporary.get() < 0; ++attempt) {
    temporary_name = ".database-config.xml.vl-" + TRY(random_token(24)) + ".tmp";
    // Mode 0600 keeps the new content private to the owner while it is written. The recorded
    // permissions are set later with fchmod, which the umask does not affect.
    auto [fd, error] = config_openat(directory.get(), temporary_name,
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (error == EEXIST) continue;
    if (error == ELOOP || error == ENOTDIR) return database_config_changed_error();
    if (error != 0) return IoError::from_errno(error);
    temporary = std::move(fd);
  }
  if (temporary.get() < 0) return VelmoraError::message("database configuration temporary file could not be reserved");
  const auto created = config_fstat(temporary.get());
  if (!created) {
    (void)::unlinkat(directory.get(), temporary_name.c_str(), 0);
    return created.error();
  }
  // True while the temporary name still leads to the inode created above. It is asked before the
  // rename and before the removal, so a different file found under that name is left alone.
  const auto still_ours = [&](int dir) {
    struct stat st{};
    return ::fstatat(dir, temporary_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           same_identity(st, created->st_dev, created->st_ino);
  };
  // Every failure after the temporary exists returns from this lambda, so the removal below is
  // written once and covers them all.
  const auto steps = [&]() -> Status {
    std::string_view rest = content;
    while (!rest.empty()) {
      const ssize_t wrote = ::write(temporary.get(), rest.data(), rest.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return IoError::last();
      }
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // The mode is set before the flush and the flush comes before the rename, so the file that
    // takes over the name is already complete.
    if (::fchmod(temporary.get(), file_permissions_) != 0) return IoError::last();
    TRY(platform::flush_to_storage(temporary.get()));
    auto [again_content, again_directory, again_file] = TRY(open_verified_file(project_root));
    const auto first = TRY(config_fstat(directory.get()));
    const auto second = TRY(config_fstat(again_directory.get()));
    // The temporary lies in the directory opened first, so that one must also be the directory the
    // second walk arrived at.
    if (!same_identity(second, first.st_dev, first.st_ino)) return database_config_changed_error();
    if (!still_ours(directory.get())) return database_config_changed_error();
    struct stat target{};
    if (::fstatat(directory.get(), std::string(config_file_name).c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(target.st_mode) || !same_identity(target, file_device_, file_inode_)) {
      return database_config_changed_error();
    }
    if (::renameat(directory.get(), temporary_name.c_str(), directory.get(), std::string(config_file_name).c_str()) !=
        0) {
      return database_config_path_error(errno);
    }
    // Flushes the directory so that the rename itself reaches storage. If this fails, the error is
    // returned with the new file already in place; the temporary name is gone by then, so nothing
    // is removed below.
    return platform::flush_to_storage(directory.get());
  };
  auto outcome = steps();
  if (!outcome && still_ours(directory.get())) (void)::unlinkat(directory.get(), temporary_name.c_str(), 0);
  return outcome;
}

}  // namespace velmora::project_database_transfer::implementation
