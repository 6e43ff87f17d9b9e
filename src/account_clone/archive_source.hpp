#pragma once
// The read side of a clone archive: a project tree reached from one held directory descriptor,
// one name at a time, never through a link, every directory and file proved against the status
// the caller saw before (device, inode, size and both times to the nanosecond, one link), and the
// checks an archive's entries and totals must pass. Refusals are "secure archive source `{path}`
// is invalid: {reason}" or the plain messages named below; failing system calls are Io errors.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::transfer {

inline constexpr std::uint64_t kArchiveEntryLimit = 250'000;
inline constexpr std::size_t kArchiveNameLimit = 4'096;
inline constexpr std::size_t kArchiveDepthLimit = 64;
inline constexpr std::uint64_t kArchiveFileLimit = 68'719'476'736;
inline constexpr std::uint64_t kArchiveTotalLimit = 549'755'813'888;

VelmoraError unsafe_archive_source(const std::filesystem::path& path, std::string_view reason);

// "/" and then each name with O_NOFOLLOW | O_DIRECTORY; any link or missing part is refused.
Result<platform::UniqueFd> open_absolute_archive_source_directory(const std::filesystem::path& path);

Status validate_archive_source_file_metadata(const struct stat& status, const std::filesystem::path& shown);
bool same_archive_source_file_version(const struct stat& a, const struct stat& b);
// The archive entry name ("a/b") of a relative path, counting it (at most 250,000 entries).
Result<std::string> validate_archive_source_entry(const std::filesystem::path& relative, std::uint64_t& entries);
// Counts one file (at most 64 GiB; at most 512 GiB and 250,000 files in all).
Status add_archive_source_file_totals(std::uint64_t& total_bytes, std::uint64_t& file_count, std::uint64_t size);
// The lstat of a path that must be a regular file ("clone payload path is not a regular file").
Result<struct stat> safe_regular_file_metadata(const std::filesystem::path& path);

class SecureArchiveSourceFile {
 public:
  const std::filesystem::path& relative_path() const noexcept { return relative_path_; }
  const struct stat& metadata() const noexcept { return metadata_; }
  int fd() const noexcept { return file_.get(); }

 private:
  friend class SecureArchiveSourceRoot;
  std::filesystem::path relative_path_;
  struct stat metadata_ {};
  platform::UniqueFd file_;
};

class SecureArchiveSourceRoot {
 public:
  static Result<SecureArchiveSourceRoot> open(const std::filesystem::path& project_root);

  const std::filesystem::path& root() const noexcept { return root_; }
  Status verify_root() const;
  Result<platform::UniqueFd> open_relative_directory(const std::filesystem::path& relative) const;
  Status verify_directory(const std::filesystem::path& relative, const struct stat& expected) const;
  Result<SecureArchiveSourceFile> open_regular_file(const std::filesystem::path& relative,
                                                    const struct stat& expected) const;
  Status verify_completed_file_read(const SecureArchiveSourceFile& file, std::uint64_t bytes_read) const;

 private:
  std::filesystem::path root_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  platform::UniqueFd directory_;
};

}  // namespace velmora::transfer
