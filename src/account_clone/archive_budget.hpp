#pragma once
// The safety budget every clone archive passes before a byte of it is trusted: a walk of the whole
// central directory that measures each entry's name, depth, type, size and compression ratio,
// refuses duplicates and unsafe names, keeps private clone metadata to its three names, and
// returns the totals of the project's own entries. It never reads entry data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account_clone/progress.hpp"
#include "error/result.hpp"
#include "project_import/zip_reader.hpp"

namespace velmora::transfer {

inline constexpr std::string_view kCloneMetadataEntry = ".velmora-clone/clone-metadata.json";
inline constexpr std::string_view kDatabaseArtifactEntry = ".velmora-clone/database-artifact.bin";
inline constexpr std::string_view kPrivateCloneFolder = ".velmora-clone/";
inline constexpr std::uint64_t kCloneMetadataLimit = 16'384;

struct ArchiveEntryFacts {
  std::string_view stored_name;
  std::vector<std::string> safe_path;  // components; ".." that stays inside kept as it is
  std::optional<std::uint32_t> unix_mode;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  bool directory = false;
  bool metadata_required = false;
};

struct ArchiveTotals {
  std::uint64_t project_bytes = 0;
  std::uint64_t project_entries = 0;
  bool operator==(const ArchiveTotals&) const = default;
};

class ArchiveSafetyBudget {
 public:
  Status inspect_entry(const ArchiveEntryFacts& entry);
  // "encrypted clone metadata is missing" when required and not seen.
  Result<ArchiveTotals> finish(bool metadata_required) const;

 private:
  std::set<std::vector<std::string>> seen_paths_;
  std::uint64_t entries_inspected_ = 0;
  std::uint64_t total_expanded_bytes_ = 0;
  std::uint64_t total_compressed_bytes_ = 0;
  ArchiveTotals project_;
  bool metadata_seen_ = false;
};

// Succeeds when expanded <= compressed x ratio + allowance (an overflowing bound counts as success).
Status ensure_archive_ratio(std::uint64_t expanded, std::uint64_t compressed, std::uint64_t ratio,
                            std::uint64_t allowance);

// The safe path of a stored name; none for a NUL, an absolute name or one that climbs out.
std::optional<std::vector<std::string>> archive_entry_safe_path(std::string_view name);

// A ZIP archive opened for a walk: the entry count is read from the end records first (more than
// 250,000: "clone archive contains too many entries"), then the central directory.
Result<project_import::ZipReader> open_clone_zip(int fd, std::uint64_t size);

// An entry by index as a walk sees it: an encrypted entry is the reader's Zip error.
Result<project_import::ZipReaderEntry> open_clone_zip_entry(const project_import::ZipReader& reader, std::size_t index);

// The walk over an open archive; with a reporter, cancellation is checked before each entry.
Result<ArchiveTotals> validate_zip_archive_entries(const project_import::ZipReader& reader,
                                                   const AccountCloneProgressReporter* reporter,
                                                   bool metadata_required);
// The same over an archive file's descriptor of that size.
Result<ArchiveTotals> validate_zip_archive_entries_with_progress(int fd, std::uint64_t size, bool metadata_required,
                                                                 const AccountCloneProgressReporter* reporter);

}  // namespace velmora::transfer
