#pragma once
// The handles through which clone archives are read and extracted. A SecureCloneArchiveFile pins
// one archive file (its descriptor and its parent's, the status fixed when it was opened) and is
// proved unchanged, by descriptor and by name, before and after each use; every reader is a
// rewound duplicate. Extraction writes only below a held directory descriptor, one name at a time,
// never through a link and never over an existing file, and counts what it writes against the
// totals the budget promised.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account_clone/archive_budget.hpp"
#include "account_clone/progress.hpp"
#include "account_clone/target_reservation.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::transfer {

class SecureCloneArchiveFile {
 public:
  static Result<SecureCloneArchiveFile> open(const std::filesystem::path& path);
  static Result<SecureCloneArchiveFile> from_open_file(const std::filesystem::path& path, platform::UniqueFd file);

  // "clone archive changed after validation" unless the file and its name are as recorded.
  Status verify_unchanged() const;
  // A duplicate of the descriptor at offset 0, after verify_unchanged.
  Result<platform::UniqueFd> reader() const;
  std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(metadata_.st_size); }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  std::string file_name_;
  struct stat metadata_ {};
  platform::UniqueFd file_;
  platform::UniqueFd directory_;
};

// A sealed in-memory file holding `bytes`, for the readers of in-memory archives.
Result<platform::UniqueFd> memory_file(std::string_view bytes);

class SecureExtractionRoot {
 public:
  explicit SecureExtractionRoot(platform::UniqueFd root) : root_(std::move(root)) {}
  Result<platform::UniqueFd> open_or_create_directory(const std::vector<std::string>& names) const;
  Status create_directory(const std::vector<std::string>& names) const;
  Result<platform::UniqueFd> create_file(const std::vector<std::string>& names) const;

 private:
  platform::UniqueFd root_;
};

Result<ArchiveTotals> validate_secure_clone_archive_file_with_progress(const SecureCloneArchiveFile& archive,
                                                                       bool metadata_required,
                                                                       const AccountCloneProgressReporter& reporter);
Status extract_clone_project_archive_file_with_progress(const SecureCloneArchiveFile& archive,
                                                        const std::filesystem::path& target, const ArchiveTotals& totals,
                                                        AccountCloneProgressReporter& reporter,
                                                        const AccountCloneTargetOwnership& ownership);
Status extract_zip_archive(std::string_view archive, const std::filesystem::path& destination,
                           bool metadata_required = false, AccountCloneProgressReporter* reporter = nullptr,
                           const AccountCloneTargetOwnership* ownership = nullptr);

}  // namespace velmora::transfer
