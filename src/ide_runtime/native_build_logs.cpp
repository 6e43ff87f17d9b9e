/*
 * Marks the current end of two log files and later returns what was written after that mark. A
 * cursor holds the file's device and inode, its length and a digest of the last bytes before the
 * end; the later read must find all of these intact before it trusts the new text. Both steps
 * examine the path and the open descriptor, read, then examine them again, so a rotation or
 * truncation in between gives no result. Cursors aren't advanced by reading, so a second read with
 * the same one starts from the same mark.
 */
#include "ide_runtime/native_build_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "digest/sha256.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kWindow = 4096;
constexpr std::uint64_t kMaxAppend = 8'388'608;
constexpr int kCaptureAttempts = 3;

// Owns the descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The path is its own canonical form: it exists and passes through no link.
bool canonical_identity(const fs::path& path) {
  // A relative path fails this test, since the canonical form is absolute. A link in a parent
  // directory fails it too, which the no-follow open wouldn't notice because that covers only the
  // last component.
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  if (canonical == path) return true;
  return std::equal(canonical.begin(), canonical.end(), path.begin(), path.end());
}

std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> fstat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Exactly `size` bytes from `offset`.
std::optional<std::string> read_range(int fd, std::uint64_t offset, std::uint64_t size) {
  std::string bytes(size, '\0');
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // End of file before `size` bytes gives no result instead of a short one. A `size` of 0 skips
    // the loop and yields an empty string, which is how an empty log or an empty append stays
    // distinct from a failure.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::uint64_t>(n);
  }
  return bytes;
}

// Opening fails if the last component has become a link since the status check, and non-blocking
// mode keeps a named pipe from stalling the open.
int open_log(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

fs::path log_directory(const fs::path& root) { return root / ".idea/settings/system/log"; }

}  // namespace

std::optional<NativeBuildLogCursor> capture_native_build_log_cursor(const fs::path& path) {
  if (!canonical_identity(path)) return std::nullopt;
  // Only a mismatch in the closing comparison leads to another attempt, for example when the log
  // grew during the read. A failed open, status or read ends the capture at once.
  for (int attempt = 0; attempt < kCaptureAttempts; ++attempt) {
    const auto first_link = lstat_of(path);
    if (!first_link || !S_ISREG(first_link->st_mode)) return std::nullopt;
    const Fd fd(open_log(path));
    if (fd.get() < 0) return std::nullopt;
    const auto first_file = fstat_of(fd.get());
    if (!first_file || !S_ISREG(first_file->st_mode) || !same_file(*first_file, *first_link)) return std::nullopt;
    const auto end = static_cast<std::uint64_t>(first_file->st_size);
    // With an end of 10000 the window starts at 5904 and covers 4096 bytes; with an end of 1000 it
    // starts at 0 and covers all 1000. The comparison comes first because the unsigned subtraction
    // would wrap for short files.
    const std::uint64_t window_start = end < kWindow ? 0 : end - kWindow;
    const auto window = read_range(fd.get(), window_start, end - window_start);
    if (!window) return std::nullopt;
    const auto second_file = fstat_of(fd.get());
    const auto second_link = lstat_of(path);
    if (!second_file || !second_link) return std::nullopt;
    if (S_ISREG(second_file->st_mode) && S_ISREG(second_link->st_mode) && same_file(*second_file, *first_link) &&
        same_file(*second_link, *first_link) && static_cast<std::uint64_t>(second_file->st_size) == end &&
        static_cast<std::uint64_t>(second_link->st_size) == end) {
      return NativeBuildLogCursor{path, first_link->st_dev, first_link->st_ino, end, window_start,
                                  digest::sha256_hex(*window)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_native_build_log_cursor_append(const NativeBuildLogCursor& cursor) {
  if (!canonical_identity(cursor.path)) return std::nullopt;
  const auto first_link = lstat_of(cursor.path);
  if (!first_link || !S_ISREG(first_link->st_mode) || first_link->st_dev != cursor.device ||
      first_link->st_ino != cursor.inode || static_cast<std::uint64_t>(first_link->st_size) < cursor.end) {
    return std::nullopt;
  }
  const Fd fd(open_log(cursor.path));
  if (fd.get() < 0) return std::nullopt;
  const auto file = fstat_of(fd.get());
  if (!file || !S_ISREG(file->st_mode) || !same_file(*file, *first_link)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(file->st_size);
  // The first test guards the unsigned subtraction in the second. Growth of exactly 8,388,608
  // bytes is accepted, and no growth gives an empty text.
  if (size < cursor.end || size - cursor.end > kMaxAppend) return std::nullopt;
  // A log emptied and rewritten in place keeps its inode and may be longer than before, so
  // identity and size can't reveal it; the digest of the old bytes does. It is checked before and
  // after the append is read, to cover a rewrite in between.
  const auto window_matches = [&] {
    const auto window = read_range(fd.get(), cursor.window_start, cursor.end - cursor.window_start);
    return window && digest::sha256_hex(*window) == cursor.window_digest;
  };
  if (!window_matches()) return std::nullopt;
  auto appended = read_range(fd.get(), cursor.end, size - cursor.end);
  if (!appended || !window_matches()) return std::nullopt;
  const auto last_file = fstat_of(fd.get());
  const auto last_link = lstat_of(cursor.path);
  // Unlike the capture, this accepts a log that kept growing during the read and refuses only one
  // that shrank below `size`. The extra bytes are left out of this result.
  if (!last_file || !last_link || !S_ISREG(last_file->st_mode) || !S_ISREG(last_link->st_mode) ||
      !same_file(*last_file, *first_link) || !same_file(*last_link, *first_link) ||
      static_cast<std::uint64_t>(last_file->st_size) < size || static_cast<std::uint64_t>(last_link->st_size) < size) {
    return std::nullopt;
  }
  // An append that starts or stops in the middle of a multi-byte character is also refused.
  if (!text::is_valid_utf8(*appended)) return std::nullopt;
  return appended;
}

std::optional<NativeBuildLogCursors> capture_native_build_log_cursors(const fs::path& project_root) {
  // The pair is all or nothing: a missing build log discards the IDE log's cursor too. The two are
  // captured one after the other, so their marks aren't from the same instant.
  auto idea = capture_native_build_log_cursor(log_directory(project_root) / "idea.log");
  if (!idea) return std::nullopt;
  auto build = capture_native_build_log_cursor(log_directory(project_root) / "build-log/build.log");
  if (!build) return std::nullopt;
  return NativeBuildLogCursors{std::move(*idea), std::move(*build)};
}

std::optional<NativeBuildLogAppend> read_native_build_log_append(const NativeBuildLogCursors& cursors) {
  auto idea = read_native_build_log_cursor_append(cursors.idea_log);
  if (!idea) return std::nullopt;
  auto build = read_native_build_log_cursor_append(cursors.build_log);
  if (!build) return std::nullopt;
  return NativeBuildLogAppend{std::move(*idea), std::move(*build)};
}

}  // namespace velmora::ide_runtime
