// Stands in for the reader correction until it is built: no class path JAR is searched for the
// provider, so no correction exists, and the artifact operations keep their contract (written
// create-new and private, verified byte for byte, absent without an archive).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "headless_jps/controller_cache_files.hpp"
#include "headless_jps/private_files.hpp"
#include "headless_jps/reader_compatibility.hpp"

namespace velmora::headless_jps::reader_compatibility {
namespace {

constexpr std::uint64_t kMaxArchiveBytes = 131'072;

VelmoraError correction_failure(std::string text) { return VelmoraError::message(std::move(text)); }

}  // namespace

Result<std::optional<Correction>> resolve(const std::vector<std::filesystem::path>& classpath,
                                          const std::atomic<bool>& stop, rt::Deadline deadline) {
  // The count is checked before the stop flag and the deadline, so an oversized class path reports
  // its size even when the work was also stopped. Exactly 256 entries are still accepted.
  if (classpath.size() > 256) return correction_failure("reader correction classpath exceeds its safety bound");
  if (stop.load(std::memory_order_acquire) || deadline.passed()) {
    return correction_failure("reader correction preparation stopped or timed out");
  }
  return std::optional<Correction>();
}

Status publish(const std::filesystem::path& cache_directory, const std::optional<std::string>& archive) {
  if (!archive) return ok();
  const std::filesystem::path path = cache_directory / std::string(ARTIFACT_FILE_NAME);
  // O_EXCL makes an existing artifact a failure, even one with the right bytes, so nothing already
  // there is overwritten. Mode 0600 keeps the new file to its owner from the moment it exists.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return correction_failure(fmt::format("cannot create private reader artifact: {}", os_error_text(errno)));
  std::size_t written = 0;
  // A write may take only part of the archive, so each round continues from the bytes already
  // accepted; an interrupted call is repeated without moving the offset.
  while (written < archive->size()) {
    const ssize_t n = ::write(fd.get(), archive->data() + written, archive->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return correction_failure(os_error_text(errno));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return correction_failure(os_error_text(errno));
  // Ties the descriptor just written to the path before it is closed, because verify reads the
  // artifact back by path.
  TRY(validate_private_open_file(fd.get(), path, "reader artifact"));
  fd.reset();
  return verify(cache_directory, archive);
}

Status verify(const std::filesystem::path& cache_directory, const std::optional<std::string>& archive) {
  // This descriptor stays open until the function returns, so the directory's inode number cannot
  // be reused meanwhile. That makes the device and inode comparison at the end meaningful.
  const platform::UniqueFd directory = TRY(open_private_directory_chain(cache_directory, false));
  TRY(validate_controller_cache_directory(cache_directory));
  struct stat opened {};
  if (::fstat(directory.get(), &opened) != 0) return correction_failure(os_error_text(errno));
  const std::filesystem::path path = cache_directory / std::string(ARTIFACT_FILE_NAME);
  if (archive) {
    const std::string bytes = TRY(read_private_controller_cache_file(path, "reader artifact", kMaxArchiveBytes));
    if (bytes != *archive) return correction_failure("private reader artifact identity mismatch");
  } else {
    struct stat artifact {};
    // Absence must be proved: only ENOENT passes. lstat also finds a dangling symbolic link, and
    // another error, such as denied access, leaves the question open and therefore fails.
    if (::lstat(path.c_str(), &artifact) == 0 || errno != ENOENT) {
      return correction_failure("unexpected private reader artifact");
    }
  }
  struct stat now {};
  if (::lstat(cache_directory.c_str(), &now) != 0) return correction_failure(os_error_text(errno));
  // The checks above went through the path, so it must still name the directory opened at the
  // start; otherwise they may have looked at a different one.
  if (S_ISLNK(now.st_mode) || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    return correction_failure("reader artifact directory changed during verification");
  }
  return ok();
}

}  // namespace velmora::headless_jps::reader_compatibility
