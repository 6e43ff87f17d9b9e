/*
 * Proves that a file or directory stays the same while it is looked at, and feeds what was seen to
 * a running hash. An inspection checks the spelling of the path, then its own status record, then
 * that no link changes where it leads. A file is then opened and compared with that earlier
 * status, optionally read, and compared once more through both descriptor and path. The revision
 * taken before the open is carried through all of these steps. Whole reads and metadata
 * fingerprints ask the memo first, and store into it only after the last check has passed.
 */
#include "jps_state/stable_fingerprint.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "error/io_error.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/link_free_path.hpp"
#include "jps_state/stable_file_memo.hpp"
#include "jps_records/status_records.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace {

// Nanoseconds need more than 64 bits once the seconds pass about 18.4 billion, since 2^64 / 10^9
// is 18,446,744,073. The __extension__ mark keeps pedantic builds from warning about the
// non-standard type.
__extension__ typedef unsigned __int128 Uint128;

VelmoraError stable_failure(std::string text) { return VelmoraError::message(std::move(text)); }
std::string stable_os_error(int error_number) { return IoError::from_errno(error_number).text(); }

// The result is engaged even for times before the epoch, which keep their negative seconds here.
// They become 0 only when hashed, so comparing revisions still tells two such times apart.
std::optional<FingerprintTime> revision_time(const struct timespec& t) {
  return FingerprintTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

// Writes the lowest `bytes` bytes of the value, most significant first: 258 in 4 bytes becomes 00
// 00 01 02. `bytes` must be at most 8, the size of the buffer.
void feed_big_endian(FingerprintHasher& hasher, std::uint64_t value, int bytes) {
  char out[8];
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xFF);
  hasher.update(std::string_view(out, static_cast<std::size_t>(bytes)));
}

Uint128 nanoseconds_since_epoch(const std::optional<FingerprintTime>& time) {
  // Negative seconds must stop here, because the cast to an unsigned type would turn them into a
  // huge number. Otherwise 2 seconds and 5 nanoseconds give 2,000,000,005.
  if (!time || time->seconds < 0) return 0;
  return static_cast<Uint128>(time->seconds) * 1'000'000'000u + static_cast<Uint128>(time->nanoseconds);
}

// One framed record assembled in place and fed with a single update: a revision is a dozen
// fields, and the hasher's per-call cost dwarfs a few bytes each.
template <std::size_t N>
class Framed {
 public:
  // The widths put into one record must add up to no more than N. A new field therefore means a
  // larger N at the place where the record is declared.
  void put(std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out_[at_++] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xFF);
  }
  void put_time(const std::optional<FingerprintTime>& time) {
    const Uint128 nanoseconds = nanoseconds_since_epoch(time);
    // The high half goes first, so the 16 bytes read as one big-endian number. For present-day
    // times these first 8 bytes are zero.
    put(static_cast<std::uint64_t>(nanoseconds >> 64), 8);
    put(static_cast<std::uint64_t>(nanoseconds), 8);
  }
  // Feeds only the at_ bytes written so far, so the uninitialised rest of the buffer never reaches
  // the hash.
  void feed(FingerprintHasher& hasher) const { hasher.update(std::string_view(out_, at_)); }

 private:
  char out_[N];
  std::size_t at_ = 0;
};

// A link at the end of the path is reported as a link, not as its target. On failure errno is left
// for the caller to read.
bool lstat_own(const fs::path& path, struct stat& out) { return ::lstat(path.c_str(), &out) == 0; }

enum class CanonicalCheck { Same, Differs, Failed };

// Whether the path resolves to itself, component by component; Failed sets error_number.
CanonicalCheck check_canonical(const fs::path& path, int& error_number) {
  // A yes here settles the question without realpath; a no only means that the full resolution
  // below decides.
  if (link_free_path::is_own_canonical_form(path)) return CanonicalCheck::Same;
  // With a null buffer realpath allocates its result with malloc, hence the free as deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    // Saved at once, because later calls, such as those that build the message, may overwrite
    // errno.
    error_number = errno;
    return CanonicalCheck::Failed;
  }
  return same_path_components(fs::path(resolved.get()), path) ? CanonicalCheck::Same : CanonicalCheck::Differs;
}

// Step 1 of every inspection: the path equals its lexical normal form component by component.
Status require_normalized(const fs::path& path, std::string_view label, bool directory) {
  // Plain paths are accepted at once; the others are normalised and compared, and a failure to
  // normalise is passed on.
  if (link_free_path::is_plain_absolute(path.native())) return ok();
  const fs::path normalized = TRY(normalize_absolute_path(path));
  if (!same_path_components(normalized, path)) {
    return stable_failure(fmt::format("{} `{}` is not a normalized absolute {}", label, paths::display(path),
                                      directory ? "directory" : "file"));
  }
  return ok();
}

// Normalised, own status of the expected type: the steps shared by files and directories
// before canonicalisation.
Result<struct stat> inspect_own_status(const fs::path& path, std::string_view label, bool directory) {
  // The spelling is checked before the status is taken: with `..` after a link, the kernel and a
  // purely lexical reading can reach different entries.
  TRY(require_normalized(path, label, directory));
  struct stat status {};
  if (!lstat_own(path, status)) {
    return stable_failure(
        fmt::format("cannot inspect {} `{}`: {}", label, paths::display(path), stable_os_error(errno)));
  }
  // A link to a regular file fails here too, since its own status says link. Pipes and devices are
  // refused before anything tries to open them.
  if (directory ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
    return stable_failure(
        fmt::format("{} `{}` is not a real {}", label, paths::display(path), directory ? "directory" : "regular file"));
  }
  return status;
}

// Gives the two ways of not being canonical their own messages. error_number is meaningful only
// for Failed; Differs leaves the switch for the final return.
Status require_canonical(const fs::path& path, std::string_view label) {
  int error_number = 0;
  switch (check_canonical(path, error_number)) {
    case CanonicalCheck::Same:
      return ok();
    case CanonicalCheck::Failed:
      return stable_failure(
          fmt::format("cannot resolve {} `{}`: {}", label, paths::display(path), stable_os_error(error_number)));
    case CanonicalCheck::Differs:
      break;
  }
  return stable_failure(fmt::format("{} `{}` changes identity through canonicalization", label, paths::display(path)));
}

}  // namespace

// Access time is left out on purpose of the comparison: reading a file may change it, and the
// check after the read would then fail because of the read itself. The casts to fixed widths keep
// the hashed form independent of the platform's own types.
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

// The widths add up to 8 + 16 + 8 + 8 + 4 + 8 + 8 + 8 = 68. Their order and size are part of the
// digest, so changing either changes every fingerprint that contains a file revision.
void StableFingerprintFileRevision::fingerprint(FingerprintHasher& hasher) const {
  Framed<68> out;
  out.put(size, 8);
  out.put_time(modified);
  out.put(device, 8);
  out.put(inode, 8);
  out.put(mode, 4);
  out.put(link_count, 8);
  // A negative value goes in as two's complement, so -1 becomes eight FF bytes, whereas put_time
  // turns a time before the epoch into 0.
  out.put(static_cast<std::uint64_t>(status_change_seconds), 8);
  out.put(static_cast<std::uint64_t>(status_change_nanoseconds), 8);
  out.feed(hasher);
}

// Adding, removing or renaming an entry shows through the directory's times; rewriting the
// contents of a file inside it does not.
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

// The widths add up to 16 + 8 + 8 + 4 + 8 + 8 = 52, and their order is fixed for the same reason
// as in the file record.
void StableFingerprintDirectoryRevision::fingerprint(FingerprintHasher& hasher) const {
  Framed<52> out;
  out.put_time(modified);
  out.put(device, 8);
  out.put(inode, 8);
  out.put(mode, 4);
  out.put(static_cast<std::uint64_t>(status_change_seconds), 8);
  out.put(static_cast<std::uint64_t>(status_change_nanoseconds), 8);
  out.feed(hasher);
}

void fingerprint_u64(FingerprintHasher& hasher, std::uint64_t value) { feed_big_endian(hasher, value, 8); }

// The length in front keeps neighbouring texts apart: "ab" then "c" would otherwise feed the same
// bytes as "a" then "bc".
void fingerprint_text(FingerprintHasher& hasher, std::string_view bytes) {
  feed_big_endian(hasher, bytes.size(), 8);
  hasher.update(bytes);
}

// The cast to unsigned char in the test matters: where char is signed, a byte such as 0xC3 is
// negative and would pass for ASCII.
void fingerprint_path_text(FingerprintHasher& hasher, const fs::path& path) {
  const std::string& native = path.native();
  // ASCII is its own UTF-8 form: most paths need no converted copy.
  if (std::all_of(native.begin(), native.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    fingerprint_text(hasher, native);
  } else {
    // The length prefix counts the converted bytes, not those of the native path.
    fingerprint_text(hasher, text::lossy_utf8(native));
  }
}

void fingerprint_time(FingerprintHasher& hasher, const std::optional<FingerprintTime>& time) {
  Framed<16> out;
  out.put_time(time);
  out.feed(hasher);
}

Result<OpenedStableFile> open_stable_fingerprint_file(const fs::path& path, std::string_view label,
                                                      std::uint64_t max_bytes, bool allow_empty) {
  const struct stat before = TRY(inspect_own_status(path, label, false));
  // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since the
  // inspection, and O_NOFOLLOW refuses a link that has done so.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // A link-free open both proves the canonical form and is the open itself; when it fails, the
  // separate resolution and open give their own refusals.
  platform::UniqueFd fd = link_free_path::open(path, kFlags);
  if (!fd) {
    TRY(require_canonical(path, label));
    fd = platform::UniqueFd(::open(path.c_str(), kFlags));
    if (!fd) {
      return stable_failure(
          fmt::format("cannot open {} `{}`: {}", label, paths::display(path), stable_os_error(errno)));
    }
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return stable_failure(
        fmt::format("cannot inspect opened {} `{}`: {}", label, paths::display(path), stable_os_error(errno)));
  }
  // Type and size are judged from the descriptor, which is what will be read. The bound is
  // inclusive: a file of exactly max_bytes passes.
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  if (!S_ISREG(opened.st_mode) || (size == 0 && !allow_empty) || size > max_bytes) {
    return stable_failure(
        fmt::format("{} `{}` has an unsafe identity or exceeds its fingerprint bound", label, paths::display(path)));
  }
  // Comparing the status by path with the status by descriptor catches a replacement between the
  // two calls, for instance through a different inode.
  const auto revision = StableFingerprintFileRevision::capture(before);
  if (revision != StableFingerprintFileRevision::capture(opened)) {
    return stable_failure(fmt::format("{} `{}` changed identity before it was opened", label, paths::display(path)));
  }
  return OpenedStableFile{std::move(fd), revision};
}

// Asks both whether the open file is unchanged and whether the path still leads to it. If another
// file is renamed over the path, the descriptor still holds the old one, and only the path shows
// the new inode.
Status validate_stable_fingerprint_file(int descriptor, const fs::path& path, std::string_view label,
                                        const StableFingerprintFileRevision& expected) {
  struct stat opened {};
  if (::fstat(descriptor, &opened) != 0) {
    return stable_failure(
        fmt::format("cannot re-inspect opened {} `{}`: {}", label, paths::display(path), stable_os_error(errno)));
  }
  struct stat current {};
  if (!lstat_own(path, current)) {
    return stable_failure(
        fmt::format("cannot re-inspect {} `{}`: {}", label, paths::display(path), stable_os_error(errno)));
  }
  const auto path_revision = StableFingerprintFileRevision::capture(current);
  int error_number = 0;
  // The canonical check comes last and runs only when all revisions agree. Its error number is not
  // reported: a failed and a differing resolution both count as a change.
  if (!S_ISREG(current.st_mode) || path_revision != expected ||
      StableFingerprintFileRevision::capture(opened) != path_revision ||
      check_canonical(path, error_number) != CanonicalCheck::Same) {
    return stable_failure(fmt::format("{} `{}` changed while it was fingerprinted", label, paths::display(path)));
  }
  return ok();
}

Result<StableFileContents> read_stable_fingerprint_file(const fs::path& path, std::string_view label,
                                                        std::uint64_t max_bytes, bool allow_empty) {
  if (auto remembered = stable_file_memo::find(path, max_bytes, allow_empty)) return std::move(*remembered);
  OpenedStableFile opened = TRY(open_stable_fingerprint_file(path, label, max_bytes, allow_empty));
  // One byte beyond the bound is allowed so that growth is noticed: with a bound of 100, a total
  // of 101 is refused below. Adding 1 to UINT64_MAX would wrap to 0 and nothing would be read.
  const std::uint64_t limit = max_bytes == UINT64_MAX ? UINT64_MAX : max_bytes + 1;
  std::string bytes;
  // Reserves at most 64 KiB up front; larger files let the string grow as chunks arrive.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({max_bytes, opened.revision.size, 65'536})));
  char chunk[65'536];
  std::uint64_t total = 0;
  while (total < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - total));
    const ssize_t got = ::read(opened.descriptor.get(), chunk, want);
    if (got < 0) {
      // An interrupted read delivered nothing, so the total still holds and the read is repeated.
      if (errno == EINTR) continue;
      return stable_failure(
          fmt::format("cannot fingerprint {} `{}`: {}", label, paths::display(path), stable_os_error(errno)));
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
  }
  // Catches both shrinking and growth: a file opened with 10 bytes that yields 12 is refused even
  // under a larger bound.
  if (total != opened.revision.size || total > max_bytes) {
    return stable_failure(fmt::format("{} `{}` changed size while it was fingerprinted", label, paths::display(path)));
  }
  // Needed even though the size matched, since a rewrite of equal length shows only in the times.
  // It must come before the contents are kept.
  TRY(validate_stable_fingerprint_file(opened.descriptor.get(), path, label, opened.revision));
  StableFileContents contents{std::move(bytes), opened.revision};
  stable_file_memo::keep(path, contents);
  return contents;
}

Result<StableFingerprintDirectoryRevision> stable_fingerprint_directory_revision(const fs::path& path,
                                                                                 std::string_view label) {
  // No descriptor is held for a directory; the revision is the status taken just before the
  // canonical check.
  const struct stat status = TRY(inspect_own_status(path, label, true));
  TRY(require_canonical(path, label));
  return StableFingerprintDirectoryRevision::capture(status);
}

Status validate_stable_fingerprint_directory_revision(const fs::path& path, std::string_view label,
                                                      const StableFingerprintDirectoryRevision& expected) {
  // Repeats the whole inspection, so a directory replaced by a link fails with that inspection's
  // message, not the one below.
  const auto current = TRY(stable_fingerprint_directory_revision(path, label));
  if (current != expected) {
    return stable_failure(
        fmt::format("{} `{}` changed while its JPS manifest was fingerprinted", label, paths::display(path)));
  }
  return ok();
}

Status fingerprint_path_metadata(FingerprintHasher& hasher, const fs::path& path, std::string_view label) {
  // Feeds the same path and revision, in the same order, as the full route below, so the digest
  // does not depend on the memo.
  if (const auto remembered = stable_file_memo::find_revision(path)) {
    fingerprint_path_text(hasher, path);
    remembered->fingerprint(hasher);
    return ok();
  }
  const OpenedStableFile opened = TRY(open_stable_fingerprint_file(path, label, UNBOUNDED_FINGERPRINT_BYTES, false));
  TRY(validate_stable_fingerprint_file(opened.descriptor.get(), path, label, opened.revision));
  // The hash is fed only after validation, so a refused file leaves no partial record in it.
  fingerprint_path_text(hasher, path);
  opened.revision.fingerprint(hasher);
  stable_file_memo::keep_revision(path, opened.revision);
  return ok();
}

}  // namespace velmora::headless_jps
