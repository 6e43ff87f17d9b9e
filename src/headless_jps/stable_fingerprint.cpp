/*
 * Captures file and directory metadata as revisions, reads files under a size bound, and feeds
 * values to a hasher in a fixed byte layout. A file is inspected by path, opened, and compared
 * with that first inspection; after use, descriptor and path are compared again with the same
 * revision. A change noticed between these points becomes a failure instead of a fingerprint.
 * Directories are compared by path alone. The caller keeps the descriptor and revision from
 * opening and must pass both to the later validation.
 */
#include "headless_jps/stable_fingerprint.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "error/io_error.hpp"
#include "headless_jps/broker_paths.hpp"
#include "headless_jps/status_records.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace {

__extension__ typedef unsigned __int128 Uint128;

VelmoraError stable_failure(std::string text) { return VelmoraError::message(std::move(text)); }
std::string stable_os_error(int error_number) { return IoError::from_errno(error_number).text(); }

std::optional<FingerprintTime> revision_time(const struct timespec& t) {
  return FingerprintTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

// Writes the most significant byte first, so the hash input does not depend on the host's byte
// order. The width must not exceed 8, the buffer's size, and higher bits beyond it are dropped:
// 258 in 4 bytes becomes 0, 0, 1, 2.
void feed_big_endian(FingerprintHasher& hasher, std::uint64_t value, int bytes) {
  char out[8];
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xFF);
  hasher.update(std::string_view(out, static_cast<std::size_t>(bytes)));
}

bool lstat_own(const fs::path& path, struct stat& out) { return ::lstat(path.c_str(), &out) == 0; }

// The canonical form of a path, or the resolution's errno.
std::optional<fs::path> resolve_canonical(const fs::path& path, int& error_number) {
  // realpath allocates its result when given a null buffer, so the pointer must be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    error_number = errno;
    return std::nullopt;
  }
  return fs::path(resolved.get());
}

// Steps shared by files and directories: normalised, own status, expected type, canonical.
Result<struct stat> inspect_normalized_entry(const fs::path& path, std::string_view label, bool directory) {
  const fs::path normalized = TRY(normalize_absolute_path(path));
  const std::string shown = paths::display(path);
  // The caller must already pass the normalized form; the path is refused rather than silently
  // corrected, so later calls use the same spelling that was checked.
  if (!same_path_components(normalized, path)) {
    return stable_failure(
        fmt::format("{} `{}` is not a normalized absolute {}", label, shown, directory ? "directory" : "file"));
  }
  struct stat status {};
  if (!lstat_own(path, status))
    return stable_failure(fmt::format("cannot inspect {} `{}`: {}", label, shown, stable_os_error(errno)));
  // The status comes from lstat, so a symbolic link fails here even when its target has the
  // expected type.
  if (directory ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
    return stable_failure(
        fmt::format("{} `{}` is not a real {}", label, shown, directory ? "directory" : "regular file"));
  }
  int error_number = 0;
  const auto canonical = resolve_canonical(path, error_number);
  if (!canonical)
    return stable_failure(fmt::format("cannot resolve {} `{}`: {}", label, shown, stable_os_error(error_number)));
  // lstat does not follow the last component but does follow links in the parents. Comparing with
  // the resolved path catches those: if "/w/link" points to "/data", then "/w/link/a" resolves to
  // "/data/a" and is refused.
  if (!same_path_components(*canonical, path)) {
    return stable_failure(fmt::format("{} `{}` changes identity through canonicalization", label, shown));
  }
  return status;
}

}  // namespace

// The status-change time matters beside the modification time: a program can set the latter back
// after an edit, but doing so updates the former.
StableFingerprintFileRevision StableFingerprintFileRevision::capture(const struct stat& status) {
  StableFingerprintFileRevision revision;
  revision.size = static_cast<std::uint64_t>(status.st_size);
  revision.modified = revision_time(status.st_mtim);
  revision.device = static_cast<std::uint64_t>(status.st_dev);
  revision.inode = static_cast<std::uint64_t>(status.st_ino);
  revision.mode = static_cast<std::uint32_t>(status.st_mode);
  revision.link_count = static_cast<std::uint64_t>(status.st_nlink);
  revision.status_change_seconds = static_cast<std::int64_t>(status.st_ctim.tv_sec);
  revision.status_change_nanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec);
  return revision;
}

// Field order and widths are part of the fingerprint: 68 bytes in all, 16 of them for the
// modification time. Reordering or resizing a field changes the result for unchanged files.
void StableFingerprintFileRevision::fingerprint(FingerprintHasher& hasher) const {
  feed_big_endian(hasher, size, 8);
  fingerprint_time(hasher, modified);
  feed_big_endian(hasher, device, 8);
  feed_big_endian(hasher, inode, 8);
  feed_big_endian(hasher, mode, 4);
  feed_big_endian(hasher, link_count, 8);
  feed_big_endian(hasher, static_cast<std::uint64_t>(status_change_seconds), 8);
  feed_big_endian(hasher, static_cast<std::uint64_t>(status_change_nanoseconds), 8);
}

// Size and link count are left out here, unlike for files. Adding or removing an entry still shows
// through the directory's times.
StableFingerprintDirectoryRevision StableFingerprintDirectoryRevision::capture(const struct stat& status) {
  StableFingerprintDirectoryRevision revision;
  revision.modified = revision_time(status.st_mtim);
  revision.device = static_cast<std::uint64_t>(status.st_dev);
  revision.inode = static_cast<std::uint64_t>(status.st_ino);
  revision.mode = static_cast<std::uint32_t>(status.st_mode);
  revision.status_change_seconds = static_cast<std::int64_t>(status.st_ctim.tv_sec);
  revision.status_change_nanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec);
  return revision;
}

void StableFingerprintDirectoryRevision::fingerprint(FingerprintHasher& hasher) const {
  fingerprint_time(hasher, modified);
  feed_big_endian(hasher, device, 8);
  feed_big_endian(hasher, inode, 8);
  feed_big_endian(hasher, mode, 4);
  feed_big_endian(hasher, static_cast<std::uint64_t>(status_change_seconds), 8);
  feed_big_endian(hasher, static_cast<std::uint64_t>(status_change_nanoseconds), 8);
}

void fingerprint_u64(FingerprintHasher& hasher, std::uint64_t value) { feed_big_endian(hasher, value, 8); }

// The length goes first so that adjacent texts cannot run together: "ab" then "c" hashes
// differently from "a" then "bc".
void fingerprint_text(FingerprintHasher& hasher, std::string_view bytes) {
  feed_big_endian(hasher, bytes.size(), 8);
  hasher.update(bytes);
}

// The length prefix counts the bytes of the converted text, not those of the native path.
void fingerprint_path_text(FingerprintHasher& hasher, const fs::path& path) {
  fingerprint_text(hasher, text::lossy_utf8(path.native()));
}

// Feeds 16 bytes in every case, so later fields keep their position. A missing time and one before
// the epoch both count as zero. The product needs 128 bits because large second counts times a
// billion overflow 64; 2 s and 5 ns give 2000000005 with a zero upper half.
void fingerprint_time(FingerprintHasher& hasher, const std::optional<FingerprintTime>& time) {
  Uint128 nanoseconds = 0;
  if (time && time->seconds >= 0) {
    nanoseconds = static_cast<Uint128>(time->seconds) * 1'000'000'000u + static_cast<Uint128>(time->nanoseconds);
  }
  feed_big_endian(hasher, static_cast<std::uint64_t>(nanoseconds >> 64), 8);
  feed_big_endian(hasher, static_cast<std::uint64_t>(nanoseconds), 8);
}

Result<OpenedStableFile> open_stable_fingerprint_file(const fs::path& path, std::string_view label,
                                                      std::uint64_t max_bytes, bool allow_empty) {
  const struct stat before = TRY(inspect_normalized_entry(path, label, false));
  const std::string shown = paths::display(path);
  // The path may be replaced after the inspection. O_NOFOLLOW refuses a symbolic link put in its
  // place, and O_NONBLOCK keeps the open from waiting for a writer if it has become a FIFO.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return stable_failure(fmt::format("cannot open {} `{}`: {}", label, shown, stable_os_error(errno)));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return stable_failure(fmt::format("cannot inspect opened {} `{}`: {}", label, shown, stable_os_error(errno)));
  }
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  // Judged on the descriptor's own status, so type and size belong to the file that will be read.
  // A size equal to max_bytes is still accepted.
  if (!S_ISREG(opened.st_mode) || (size == 0 && !allow_empty) || size > max_bytes) {
    return stable_failure(fmt::format("{} `{}` has an unsafe identity or exceeds its fingerprint bound", label, shown));
  }
  const auto revision = StableFingerprintFileRevision::capture(before);
  // Equal revisions show that the file inspected by path is the one opened. From here the revision
  // serves as the reference for later checks.
  if (revision != StableFingerprintFileRevision::capture(opened)) {
    return stable_failure(fmt::format("{} `{}` changed identity before it was opened", label, shown));
  }
  return OpenedStableFile{std::move(fd), revision};
}

// Run this after the content has been used and while the descriptor is still open. It requires the
// expected revision, the path's current status and the descriptor's status to agree, which catches
// both an edit in place and a different file moved over the path.
Status validate_stable_fingerprint_file(int descriptor, const fs::path& path, std::string_view label,
                                        const StableFingerprintFileRevision& expected) {
  const std::string shown = paths::display(path);
  struct stat opened {};
  if (::fstat(descriptor, &opened) != 0) {
    return stable_failure(fmt::format("cannot re-inspect opened {} `{}`: {}", label, shown, stable_os_error(errno)));
  }
  struct stat current {};
  if (!lstat_own(path, current))
    return stable_failure(fmt::format("cannot re-inspect {} `{}`: {}", label, shown, stable_os_error(errno)));
  const auto path_revision = StableFingerprintFileRevision::capture(current);
  int error_number = 0;
  // Resolution is skipped for anything but a regular file, since the condition below rejects that
  // on type alone. A failed resolution counts as a change.
  const auto canonical = S_ISREG(current.st_mode) ? resolve_canonical(path, error_number) : std::nullopt;
  if (!S_ISREG(current.st_mode) || path_revision != expected ||
      StableFingerprintFileRevision::capture(opened) != path_revision || !canonical ||
      !same_path_components(*canonical, path)) {
    return stable_failure(fmt::format("{} `{}` changed while it was fingerprinted", label, shown));
  }
  return ok();
}

Result<StableFileContents> read_stable_fingerprint_file(const fs::path& path, std::string_view label,
                                                        std::uint64_t max_bytes, bool allow_empty) {
  OpenedStableFile opened = TRY(open_stable_fingerprint_file(path, label, max_bytes, allow_empty));
  const std::string shown = paths::display(path);
  // One byte past the bound is allowed so that growth becomes visible: with a bound of 10, reading
  // 11 bytes proves the file too long. At the maximum value adding 1 would wrap to 0 and nothing
  // would be read.
  const std::uint64_t limit = max_bytes == UINT64_MAX ? UINT64_MAX : max_bytes + 1;
  std::string bytes;
  // The advance reservation is capped at 64 KiB, so a large reported size does not claim memory
  // before the bytes arrive.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({max_bytes, opened.revision.size, 65'536})));
  char chunk[65'536];
  std::uint64_t total = 0;
  while (total < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - total));
    const ssize_t got = ::read(opened.descriptor.get(), chunk, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return stable_failure(fmt::format("cannot fingerprint {} `{}`: {}", label, shown, stable_os_error(errno)));
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
  }
  // Catches truncation as well as growth: the bytes read must match the size recorded at opening.
  if (total != opened.revision.size || total > max_bytes) {
    return stable_failure(fmt::format("{} `{}` changed size while it was fingerprinted", label, shown));
  }
  // A rewrite of equal length passes the count above, so the revision is compared once more before
  // the bytes are handed out.
  TRY(validate_stable_fingerprint_file(opened.descriptor.get(), path, label, opened.revision));
  return StableFileContents{std::move(bytes), opened.revision};
}

Result<StableFingerprintDirectoryRevision> stable_fingerprint_directory_revision(const fs::path& path,
                                                                                 std::string_view label) {
  const struct stat status = TRY(inspect_normalized_entry(path, label, true));
  return StableFingerprintDirectoryRevision::capture(status);
}

// Repeats the full inspection, so a directory replaced by a link or a file fails with that check's
// own message; only a differing revision reports the manifest text.
Status validate_stable_fingerprint_directory_revision(const fs::path& path, std::string_view label,
                                                      const StableFingerprintDirectoryRevision& expected) {
  const auto current = TRY(stable_fingerprint_directory_revision(path, label));
  if (current != expected) {
    return stable_failure(
        fmt::format("{} `{}` changed while its JPS manifest was fingerprinted", label, paths::display(path)));
  }
  return ok();
}

// Hashes the path and revision, never the content, so touching a file changes the result even if
// its bytes stay the same. An empty file is refused. Validation precedes the first update, so a
// failure leaves the hasher as it was.
Status fingerprint_path_metadata(FingerprintHasher& hasher, const fs::path& path, std::string_view label) {
  const OpenedStableFile opened = TRY(open_stable_fingerprint_file(path, label, UNBOUNDED_FINGERPRINT_BYTES, false));
  TRY(validate_stable_fingerprint_file(opened.descriptor.get(), path, label, opened.revision));
  fingerprint_path_text(hasher, path);
  opened.revision.fingerprint(hasher);
  return ok();
}

}  // namespace velmora::headless_jps
