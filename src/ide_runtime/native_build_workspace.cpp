/*
 * Gives one build request a private directory and guards what passes through it. Creation checks
 * the parent directory, reserves a fresh name and ties the request identity to it; the script is
 * then written there, and the result and marker are read back once the IDE has produced them.
 * Files are checked for type, mode, links and owner before their contents are used. The object
 * owns the directory, so its paths are valid only while it lives.
 */
#include "ide_runtime/native_build_workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "paths/display.hpp"
#include "platform/random.hpp"
#include "platform/temp_root.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;

// Bounds the retries after name collisions; other failures end creation at once.
constexpr int kAttempts = 32;
// The script is rendered with the same limit for its result, so change both together.
constexpr std::uint64_t kMaxResultBytes = 2'097'152;

// lstat, with "absent" for a missing name.
Result<std::optional<struct stat>> lstat_if_present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return VelmoraError::io_last();
}

// The whole file, read without following a final link.
Result<std::string> read_no_follow(const fs::path& path) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return VelmoraError::io_last();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return VelmoraError::io_errno(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

Status validate_ide_project_build_private_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return VelmoraError::message(fmt::format("IntelliJ native Build Project did not produce private file `{}`: {}",
                                             paths::display(path), std::strerror(errno)));
  }
  // lstat describes a link itself, so a symbolic link fails here even if its target is a regular
  // file.
  if (!S_ISREG(st.st_mode)) return VelmoraError::message("IntelliJ native Build Project private file is not a regular file");
  if ((st.st_mode & 0777) != 0600) {
    return VelmoraError::message("IntelliJ native Build Project private file does not have mode 0600");
  }
  // A second hard link would let the same contents be reached under another name, outside this
  // directory.
  if (st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return VelmoraError::message("IntelliJ native Build Project private file has unsafe ownership or links");
  }
  return ok();
}

// Touches no files; create_in has already made the directory. The other paths are built from
// root_, since the parameter has been moved from by then, and this relies on root_ being declared
// first.
IdeProjectBuildWorkspace::IdeProjectBuildWorkspace(fs::path root, std::string request_id)
    : root_(std::move(root)),
      script_path_(root_ / "build.ij.groovy"),
      result_path_(root_ / "result.json"),
      marker_path_(root_ / "forwarded.marker"),
      request_id_(std::move(request_id)) {}

IdeProjectBuildWorkspace::IdeProjectBuildWorkspace(IdeProjectBuildWorkspace&& other) noexcept
    : root_(std::move(other.root_)),
      script_path_(std::move(other.script_path_)),
      result_path_(std::move(other.result_path_)),
      marker_path_(std::move(other.marker_path_)),
      request_id_(std::move(other.request_id_)) {
  // A moved-from path has an unspecified value. Clearing it tells the old object's destructor that
  // it no longer owns the directory, which would otherwise be deleted under the new owner.
  other.root_.clear();
}

IdeProjectBuildWorkspace::~IdeProjectBuildWorkspace() {
  if (root_.empty()) return;
  // A destructor cannot report a failed removal, so the error is dropped and no exception is
  // thrown for it.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

Result<IdeProjectBuildWorkspace> IdeProjectBuildWorkspace::create(const fs::path& project_root) {
  return create_in(platform::temporary_directory(), project_root);
}

Result<IdeProjectBuildWorkspace> IdeProjectBuildWorkspace::create_in(const fs::path& temporary_directory,
                                                                     const fs::path& project_root) {
  std::error_code ec;
  // Links are resolved first, so the checks below apply to the real directory in which the
  // workspace is made.
  const fs::path base = fs::canonical(temporary_directory, ec);
  if (ec) return VelmoraError::io_errno(ec.value());
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0) return VelmoraError::io_last();
  // In a sticky directory other ordinary users cannot rename or delete our entry; without that
  // bit, the directory must be ours and closed to group and other writers.
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  const bool private_own = st.st_uid == ::geteuid() && (st.st_mode & 0022) == 0;
  if (!S_ISDIR(st.st_mode) || !(sticky || private_own)) {
    return VelmoraError::message("temporary directory for IntelliJ Build Project is not private or sticky");
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string id = TRY(platform::random_hex(16));
    const fs::path root = base / fmt::format("velmora-idea-build-{}-{}", ::getpid(), id);
    // mkdir fails on an existing name of any kind, so success means the directory is new. A
    // collision tries again with another random identity.
    if (::mkdir(root.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return VelmoraError::io_last();
    }
    struct stat made {};
    if (::lstat(root.c_str(), &made) != 0) {
      const int error = errno;
      ::rmdir(root.c_str());
      return VelmoraError::io_errno(error);
    }
    // The umask can remove bits from the requested mode, so the mode actually obtained is checked.
    if (!S_ISDIR(made.st_mode) || (made.st_mode & 0777) != 0700 || made.st_uid != ::geteuid()) {
      ::rmdir(root.c_str());
      return VelmoraError::message("IntelliJ Build Project workspace is not an owned mode-0700 directory");
    }
    return IdeProjectBuildWorkspace(root, std::move(id));
  }
  return VelmoraError::message(fmt::format("could not reserve a private IntelliJ Build Project request for `{}`",
                                           paths::display(project_root)));
}

Status IdeProjectBuildWorkspace::write_script(std::string_view bytes) const {
  // O_EXCL refuses a script that already exists, so a workspace can be given its script only once.
  const int fd = ::open(script_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return VelmoraError::io_last();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return VelmoraError::io_errno(error);
    }
    // write may accept fewer bytes than asked, so the next round continues from this offset.
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return VelmoraError::io_errno(error);
  }
  const Status checked = validate_ide_project_build_private_file(script_path_);
  ::close(fd);
  return checked;
}

Result<IdeProjectBuildScriptResult> IdeProjectBuildWorkspace::read_result() const {
  TRY(validate_ide_project_build_private_file(result_path_));
  struct stat st {};
  if (::lstat(result_path_.c_str(), &st) != 0) return VelmoraError::io_last();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // An empty file is refused, and the upper limit is applied before the contents are loaded into
  // memory.
  if (size < 1 || size > kMaxResultBytes) {
    return VelmoraError::message(fmt::format("IntelliJ native Build Project result size {} is invalid", size));
  }
  const std::string text = TRY(read_no_follow(result_path_));
  auto record = decode_ide_project_build_script_result(text);
  if (!record) {
    return VelmoraError::message(
        fmt::format("IntelliJ native Build Project returned malformed structured result: {}", record.error().text()));
  }
  return std::move(*record);
}

Result<bool> IdeProjectBuildWorkspace::terminal_result_present() const {
  // A missing file just means not yet. One that exists but fails the privacy check is an error,
  // not false.
  if (!TRY(lstat_if_present(result_path_))) return false;
  TRY(validate_ide_project_build_private_file(result_path_));
  return true;
}

Result<bool> IdeProjectBuildWorkspace::forwarding_marker_present() const {
  if (!TRY(lstat_if_present(marker_path_))) return false;
  TRY(validate_ide_project_build_private_file(marker_path_));
  struct stat st {};
  if (::lstat(marker_path_.c_str(), &st) != 0) return VelmoraError::io_last();
  // The marker must be the identity and nothing else; even a trailing newline fails. Testing the
  // size first avoids reading a file that cannot match.
  if (static_cast<std::uint64_t>(st.st_size) != request_id_.size()) {
    return VelmoraError::message("IntelliJ native Build forwarding marker has an invalid size");
  }
  const std::string bytes = TRY(read_no_follow(marker_path_));
  if (bytes != request_id_) {
    return VelmoraError::message("IntelliJ native Build forwarding marker has a mismatched request identity");
  }
  return true;
}

}  // namespace velmora::ide_runtime
