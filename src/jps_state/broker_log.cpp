/*
 * Keeps a bounded, append-only log that many runs share, and cuts out of it the text of a single
 * run. A descriptor from open_private_broker_log goes to begin_broker_log_run, which locks it,
 * compacts an oversized log and appends a boundary line, then returns the file's device, inode and
 * size. current_broker_log_diagnostic later takes that triple with the same descriptor and reads
 * from the recorded size to the end. The lock belongs to the open description, so the descriptor
 * must stay open for as long as the exclusion is needed.
 */
#include "jps_state/broker_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "jps_state/private_files.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr std::string_view kLogLabel = "headless JPS broker log";

VelmoraError log_error(std::string text) { return VelmoraError::message(std::move(text)); }

std::string log_os_failure(std::string_view what, const fs::path& path, int error) {
  return fmt::format("{} `{}`: {}", what, paths::display(path), os_error_text(error));
}

// Writes all of `bytes` at the current position; false with errno on failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write is normal, so the loop drops the bytes already accepted and goes on; an
    // interrupted call is repeated unchanged. A return of zero counts as failure, since retrying
    // it could spin forever.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to `size` bytes at `offset`; what was read, or nothing with errno set.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // pread leaves the descriptor's file position alone and takes an explicit offset, so a partial
    // read resumes at offset + done. End of file ends the loop early, and the caller sees it only
    // as a result shorter than `size`.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

Result<UniqueFd> open_private_broker_log(const fs::path& path) {
  // O_APPEND sends each write to the current end of file whatever the file position is, and
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // O_EXCL separates creating from opening: only a file made here gets mode 0600 from this call.
  // EEXIST leads to a second open without O_CREAT, so a file that vanishes between the two calls
  // gives an error and not a silent new log.
  UniqueFd file(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (!file) {
    if (errno != EEXIST) return log_error(log_os_failure("cannot create headless JPS broker log", path, errno));
    file = UniqueFd(::open(path.c_str(), kFlags));
    if (!file) return log_error(log_os_failure("cannot open headless JPS broker log", path, errno));
  }
  // Runs for a new file and an existing one alike, because an existing file may have been made
  // with other permissions.
  TRY(validate_private_open_file(file.get(), path, kLogLabel));
  return file;
}

// Needs a log of at least kBrokerLogRetainedTail bytes, because the offset is an unsigned
// subtraction; begin_broker_log_run calls it only above the 8,388,608 threshold. A log of
// 10,000,000 bytes is read from offset 7,902,848.
Status compact_open_private_log(int log, const fs::path& path) {
  struct stat st {};
  if (::fstat(log, &st) != 0) return log_error(log_os_failure("cannot inspect broker log", path, errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (::lseek(log, static_cast<off_t>(size - kBrokerLogRetainedTail), SEEK_SET) < 0) {
    return log_error(log_os_failure("cannot seek broker log", path, errno));
  }
  auto tail = read_at(log, size - kBrokerLogRetainedTail, kBrokerLogRetainedTail);
  if (!tail) return log_error(log_os_failure("cannot read broker log", path, errno));
  // The tail starts at a line start; one without a line feed is dropped whole.
  const std::size_t first_feed = tail->find('\n');
  // The cut usually lands inside a line, so everything through the first line feed goes: a tail of
  // "abc\ndef\n" keeps "def\n".
  tail->erase(0, first_feed == std::string::npos ? tail->size() : first_feed + 1);
  // The file is emptied and refilled in place, not replaced by a new one. That keeps its inode, so
  // the flock on this open description and the path still refer to the same log.
  if (::ftruncate(log, 0) != 0) return log_error(log_os_failure("cannot truncate broker log", path, errno));
  if (::lseek(log, 0, SEEK_SET) < 0) return log_error(log_os_failure("cannot rewind broker log", path, errno));
  if (!write_all(log, kBrokerLogRotationMarker) || !write_all(log, *tail) || ::fsync(log) != 0) {
    return log_error(log_os_failure("cannot rotate broker log", path, errno));
  }
  if (::fstat(log, &st) != 0) return log_error(log_os_failure("cannot inspect rotated broker log", path, errno));
  // The marker plus at most 2,097,152 bytes is far below the threshold, so a larger size means
  // that something else appended during the rotation.
  if (static_cast<std::uint64_t>(st.st_size) > kBrokerLogCompactionThreshold) {
    return log_error("rotated broker log still exceeds its hard bound");
  }
  return ok();
}

Result<BrokerLogRunBoundary> begin_broker_log_run(UniqueFd& log, const fs::path& path) {
  // The steps sit in a lambda so that every early return, including those inside TRY, passes
  // through the single place below that closes `log`.
  auto run = [&]() -> Result<BrokerLogRunBoundary> {
    // A description that already holds this lock gets it again at once, so a caller may arrive
    // with the lock taken. EWOULDBLOCK means that a different open description holds it.
    if (::flock(log.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return log_error("another broker log run boundary is being published");
      return log_error("cannot lock broker log run boundary: " + os_error_text(errno));
    }
    TRY(validate_private_open_file(log.get(), path, kLogLabel));
    struct stat st {};
    if (::fstat(log.get(), &st) != 0) return log_error(log_os_failure("cannot inspect broker log", path, errno));
    // Compaction has to come before the boundary is written: it moves the file's contents, which
    // would make an offset recorded earlier point at the wrong bytes.
    if (static_cast<std::uint64_t>(st.st_size) > kBrokerLogCompactionThreshold) {
      TRY(compact_open_private_log(log.get(), path));
    }
    // One write call appends the line as a unit. A short write is an error and is not continued,
    // since other output could land between the two pieces and the boundary would no longer be
    // found as one string.
    const ssize_t written = ::write(log.get(), kBrokerLogRunBoundary.data(), kBrokerLogRunBoundary.size());
    if (written < 0) return log_error("cannot append broker log run boundary: " + os_error_text(errno));
    if (static_cast<std::size_t>(written) != kBrokerLogRunBoundary.size()) {
      return log_error("cannot append complete broker log run boundary");
    }
    if (::fsync(log.get()) != 0) return log_error("cannot sync broker log run boundary: " + os_error_text(errno));
    TRY(validate_private_open_file(log.get(), path, kLogLabel));
    if (::fstat(log.get(), &st) != 0) {
      return log_error(log_os_failure("cannot inspect broker log run boundary", path, errno));
    }
    // The size taken after the append is the offset of the first byte that follows the boundary
    // line.
    return BrokerLogRunBoundary{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                static_cast<std::uint64_t>(st.st_size)};
  };
  auto boundary = run();
  if (!boundary) log.reset();
  return boundary;
}

std::string current_broker_log_diagnostic(const fs::path& path, const RetainedBrokerLog& log) {
  const auto run_text = [&]() -> Result<std::string> {
    const int fd = log.file.get();
    const BrokerLogRunBoundary& boundary = log.boundary;
    TRY(validate_private_open_file(fd, path, kLogLabel));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return log_error(log_os_failure("cannot inspect current broker log", path, errno));
    // The offset means something only in the file it was measured in, so device and inode must
    // both match before it is used.
    if (static_cast<std::uint64_t>(st.st_dev) != boundary.device ||
        static_cast<std::uint64_t>(st.st_ino) != boundary.inode) {
      return log_error("retained broker log descriptor identity changed");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Checked before the subtraction, which is unsigned and would wrap to a huge length.
    if (size < boundary.offset) return log_error("current broker log was truncated after spawn");
    const std::uint64_t length = size - boundary.offset;
    if (length > kBrokerLogCompactionThreshold) {
      return log_error("current broker log run exceeds its diagnostic safety bound");
    }
    const auto bytes = read_at(fd, boundary.offset, length);
    if (!bytes) return log_error("cannot read current broker log: " + os_error_text(errno));
    // read_at stops quietly at end of file, so a short result shows that the log shrank after the
    // fstat above.
    if (bytes->size() < length) return log_error("current broker log ended before its captured run boundary");
    TRY(validate_private_open_file(fd, path, kLogLabel));
    struct stat again {};
    if (::fstat(fd, &again) != 0) {
      return log_error(log_os_failure("cannot re-inspect current broker log", path, errno));
    }
    // Growth during the read is accepted, as the bytes past `size` were not requested. A smaller
    // size or another identity means the captured bytes may not belong to this run.
    if (static_cast<std::uint64_t>(again.st_size) < size || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
      return log_error("current broker log identity or captured extent changed while read");
    }
    // Reading starts just after this run's own boundary line, so a match can only come from a
    // later one, and the text would mix two runs.
    if (bytes->find(kBrokerLogRunBoundary) != std::string::npos) {
      return log_error("another broker spawn boundary intersects the current diagnostic run");
    }
    std::string decoded = text::lossy_utf8(*bytes);
    if (decoded.size() > kBrokerLogRetainedTail) {
      // The limit applies to the decoded text, because replacing invalid bytes can lengthen it.
      // The start then moves past UTF-8 continuation bytes (10xxxxxx): if the cut hits the second
      // byte of a three-byte character, it advances by two.
      std::size_t start = decoded.size() - kBrokerLogRetainedTail;
      while (start < decoded.size() && (static_cast<unsigned char>(decoded[start]) & 0xC0) == 0x80) ++start;
      decoded.erase(0, start);
    }
    return decoded;
  }();
  if (!run_text) return fmt::format("[current broker log unavailable: {}]", run_text.error().text());
  return std::move(*run_text);
}

}  // namespace velmora::headless_jps
