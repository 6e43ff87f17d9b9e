#pragma once
// Runs an inspection of a runtime JAR on one open, bounded, regular file and proves afterwards
// that the file did not change while it was read: identity, size and times are compared with
// the snapshot taken at open three times, and the whole content is hashed before and after.
// Concurrent writers are detected, not excluded; nothing is written.
//
// The inspection runs on the calling thread with the reader at offset 0. Failures: Io for the
// system's calls; "JAR `{path}` changed or is not a bounded plain file during inspection",
// "JAR grew while computing its inspection digest", "JAR was truncated while computing its
// inspection digest"; the inspection's own error unchanged.
//
// Test seam: confined_fs::reach_stage("inspection digest chunk", path) after each digest chunk
// and ("before the JAR inspection", path) just before the inspection runs.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "digest/sha256_hasher.hpp"
#include "error/result.hpp"

namespace velmora::jar::inspection {

inline constexpr std::uint64_t kStableJarMaxBytes = 1073741824;

// The open JAR as the inspection sees it: its size and positioned reads.
class StableJarReader {
 public:
  StableJarReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  // Reads exactly `length` bytes at `offset` (short only at the end of the file).
  Result<std::string> read_at(std::uint64_t offset, std::uint64_t length) const;
  // The whole file, at most `limit` bytes plus one.
  Result<std::string> read_all(std::uint64_t limit) const;

 private:
  int fd_;
  std::uint64_t size_;
};

using Inspection = std::function<Status(const StableJarReader& reader, const digest::Sha256Digest& digest)>;

// The inspection's result is left in whatever it captured; `with_stable_jar` only decides
// whether it may be kept.
Status with_stable_jar(const std::filesystem::path& jar, const Inspection& inspection);

// Convenience for a value-returning inspection.
template <class T, class F>
Result<T> with_stable_jar_value(const std::filesystem::path& jar, F&& inspect) {
  std::optional<T> value;
  TRY(with_stable_jar(jar, [&](const StableJarReader& reader, const digest::Sha256Digest& digest) -> Status {
    value = TRY(inspect(reader, digest));
    return ok();
  }));
  return std::move(*value);
}

Status revalidate(const std::filesystem::path& jar, int fd, const struct stat& snapshot);
Result<digest::Sha256Digest> digest(const std::filesystem::path& jar, int fd, std::uint64_t expected_size);

}  // namespace velmora::jar::inspection
