/*
 * Writes and reads whole files through POSIX calls and returns failures as values. A write goes to
 * a hidden sibling file that is flushed and then renamed over the target, so a reader sees the old
 * bytes or the new ones, not a mixture. A bounded read checks type and size before it allocates.
 * The parent directory must exist before a write, since the write itself creates none.
 */
#include "support/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/random.hpp"

namespace velmora::mac {

namespace {

std::string errorText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::expected<void, std::string> createDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return std::unexpected(std::string("empty path"));
  std::string partial;
  // Each pass takes the prefix up to the next slash: "/a/b" yields an empty prefix, which is
  // skipped, then "/a", then "/a/b".
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    partial = end == std::string::npos ? path : path.substr(0, end);
    if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(errorText("could not create " + partial, errno));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // EEXIST above is also what mkdir reports for a plain file, so only this check proves the result
  // is a directory.
  if (!isDirectory(path)) return std::unexpected("not a directory: " + path);
  return {};
}

std::expected<void, std::string> writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
  const auto directory = parentOf(path);
  const auto random = platform::random_hex(8);
  const std::string suffix = random ? *random : std::to_string(::getpid());
  const std::string temporary = directory + "/." + path.substr(directory.size() + 1) + "." + suffix + ".tmp";
  // O_EXCL makes a name already in use fail the call instead of overwriting that file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(errorText("could not create " + temporary, errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may change errno.
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(errorText("could not write " + temporary, error));
    }
    written += static_cast<std::size_t>(n);
  }
  // The bytes are flushed before the rename, so the target name does not come to refer to data
  // still unwritten.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(errorText("could not flush " + temporary, error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(errorText("could not replace " + path, error));
  }
  // Flushing the directory makes the rename itself durable; a failure here is ignored, as the new
  // file is already in place.
  if (const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<std::string, BoundedReadFailure> readBoundedRegularFile(const std::string& path,
                                                                      std::uint64_t maximumBytes) {
  struct stat status {};
  // lstat does not follow a link, so a symbolic link is refused as notRegularFile.
  if (::lstat(path.c_str(), &status) != 0)
    return std::unexpected(errno == ENOENT ? BoundedReadFailure::missing : BoundedReadFailure::readFailed);
  if (!S_ISREG(status.st_mode)) return std::unexpected(BoundedReadFailure::notRegularFile);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size < 1 || size > maximumBytes) return std::unexpected(BoundedReadFailure::sizeOutOfBounds);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(BoundedReadFailure::readFailed);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(BoundedReadFailure::readFailed);
    }
    // The file ended before its measured size, which is reported as shortRead below.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) return std::unexpected(BoundedReadFailure::shortRead);
  return bytes;
}

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Follows links, unlike fileExists: a link to a directory counts here, while a dangling link only
// counts as existing.
bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace velmora::mac
