#pragma once
// Stable reads of the files and directories that decide whether a prepared compiler may be reused,
// and the fixed byte framing of every fingerprint built from them.
//
// A file is read only through a descriptor whose identity equals the path's as inspected, and the
// read fails when the file changes while open: path, inode record and times must agree before the
// open, after it and after the read. Fingerprints are one incremental SHA-256 fed in a fixed
// framing (texts length-prefixed, numbers big-endian, revisions 68 or 52 bytes), so equal inputs
// give equal digests. Labels name the input's role and open every message. Holds no lock.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "digest/sha256_hasher.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

using FingerprintHasher = digest::Sha256Hasher;

struct FingerprintTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FingerprintTime&) const = default;
};

// The identity snapshot of one regular file, from one status record.
struct StableFingerprintFileRevision {
  std::uint64_t size = 0;
  std::optional<FingerprintTime> modified;
  std::uint64_t device = 0;  // dev_t fed unchanged
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint64_t link_count = 0;
  std::int64_t status_change_seconds = 0;
  std::int64_t status_change_nanoseconds = 0;

  static StableFingerprintFileRevision capture(const struct stat& status);
  // Feeds the revision's 68 bytes.
  void fingerprint(FingerprintHasher& hasher) const;
  bool operator==(const StableFingerprintFileRevision&) const = default;
};

// The identity snapshot of one real directory: no size, no link count.
struct StableFingerprintDirectoryRevision {
  std::optional<FingerprintTime> modified;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::int64_t status_change_seconds = 0;
  std::int64_t status_change_nanoseconds = 0;

  static StableFingerprintDirectoryRevision capture(const struct stat& status);
  // Feeds the revision's 52 bytes.
  void fingerprint(FingerprintHasher& hasher) const;
  bool operator==(const StableFingerprintDirectoryRevision&) const = default;
};

struct OpenedStableFile {
  platform::UniqueFd descriptor;
  StableFingerprintFileRevision revision;
};

struct StableFileContents {
  std::string bytes;
  StableFingerprintFileRevision revision;
};

inline constexpr std::uint64_t UNBOUNDED_FINGERPRINT_BYTES = UINT64_MAX;

// Opens a normalised absolute, canonical, real regular file of at most max_bytes (an empty one
// only with allow_empty) whose identity is the same before and after the open.
Result<OpenedStableFile> open_stable_fingerprint_file(const std::filesystem::path& path, std::string_view label,
                                                      std::uint64_t max_bytes, bool allow_empty);
// The whole contents and the revision, proved unchanged after the read.
Result<StableFileContents> read_stable_fingerprint_file(const std::filesystem::path& path, std::string_view label,
                                                        std::uint64_t max_bytes, bool allow_empty);
// Succeeds only while the open file and the path still have the expected revision.
Status validate_stable_fingerprint_file(int descriptor, const std::filesystem::path& path, std::string_view label,
                                        const StableFingerprintFileRevision& expected);

Result<StableFingerprintDirectoryRevision> stable_fingerprint_directory_revision(const std::filesystem::path& path,
                                                                                 std::string_view label);
Status validate_stable_fingerprint_directory_revision(const std::filesystem::path& path, std::string_view label,
                                                      const StableFingerprintDirectoryRevision& expected);

// One text: its byte length as 8 big-endian bytes, then the bytes.
void fingerprint_text(FingerprintHasher& hasher, std::string_view bytes);
// A path as a text (its UTF-8 form, invalid sequences replaced by U+FFFD).
void fingerprint_path_text(FingerprintHasher& hasher, const std::filesystem::path& path);
// A time as 16 big-endian bytes of nanoseconds since the epoch; 0 when absent or before it.
void fingerprint_time(FingerprintHasher& hasher, const std::optional<FingerprintTime>& time);
void fingerprint_u64(FingerprintHasher& hasher, std::uint64_t value);
// A non-empty file's path and revision, proved stable, without reading its contents.
Status fingerprint_path_metadata(FingerprintHasher& hasher, const std::filesystem::path& path, std::string_view label);

}  // namespace velmora::headless_jps
