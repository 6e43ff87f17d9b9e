/*
 * Judges a ZIP archive by the facts its directory declares and returns the totals that extraction
 * is later held to. The end records are bounded before the directory is loaded; the walk then
 * turns each name into path components and passes them, with sizes and mode, to one
 * ArchiveSafetyBudget. That budget carries seen paths, running sums and the metadata flag from
 * entry to entry, so an instance serves one walk, and finish gives meaningful totals only once the
 * whole walk has passed.
 */
#include "account_clone/archive_budget.hpp"

#include <limits>

#include "paths/paths.hpp"

namespace velmora::transfer {
namespace {

constexpr std::uint64_t kEntryLimit = 250'000;
constexpr std::uint64_t kTotalLimit = 549'755'813'888;
constexpr std::uint64_t kEntryExpandedLimit = 68'719'476'736;
// A bound is compressed x ratio + allowance, so small files that compress very well still pass:
// 1,000 compressed bytes may expand to 200,000 + 1,048,576 = 1,248,576.
constexpr std::uint64_t kRatio = 200;
constexpr std::uint64_t kEntryAllowance = 1'048'576;
constexpr std::uint64_t kTotalAllowance = 8'388'608;
constexpr std::uint64_t kCentralDirectoryLimit = 268'435'456;

VelmoraError entry_error(std::string_view format_before, std::string_view name, std::string_view after) {
  return VelmoraError::message(std::string(format_before) + std::string(name) + std::string(after));
}

// Exact matches: the folder constant ends in a slash, so it matches the folder's own entry and not
// other names below it.
bool is_private_name(std::string_view name) {
  return name == kPrivateCloneFolder || name == kCloneMetadataEntry || name == kDatabaseArtifactEntry;
}

VelmoraError zip_failure(std::string text) { return ZipError{std::move(text)}; }

}  // namespace

Status ensure_archive_ratio(std::uint64_t expanded, std::uint64_t compressed, std::uint64_t ratio,
                            std::uint64_t allowance) {
  std::uint64_t bound = 0;
  // The || chain stops at an overflow, so a wrapped bound is not compared. A bound past 64 bits is
  // above any possible expanded size, which is why overflow means success.
  if (__builtin_mul_overflow(compressed, ratio, &bound) || __builtin_add_overflow(bound, allowance, &bound) ||
      expanded <= bound) {
    return ok();
  }
  return VelmoraError::message("clone archive compression ratio exceeds the safe limit");
}

// Tracks depth while keeping ".." in the result: "a/../b" gives a, .., b, while "a/../../b"
// reaches the second ".." at level 0 and is refused. "." is dropped, so a name made of nothing
// else gives an empty list, which inspect_entry rejects.
std::optional<std::vector<std::string>> archive_entry_safe_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || paths::is_absolute(name)) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive prefix
  std::vector<std::string> parts;
  std::size_t level = 0;
  for (const paths::Component& component : paths::components(name)) {
    switch (component.kind) {
      case paths::ComponentKind::root:
        return std::nullopt;
      case paths::ComponentKind::current:
        break;
      case paths::ComponentKind::parent:
        if (level == 0) return std::nullopt;
        --level;
        parts.emplace_back("..");
        break;
      case paths::ComponentKind::normal:
        ++level;
        parts.emplace_back(component.bytes);
        break;
    }
  }
  return parts;
}

// Counters and seen paths change before the later checks run, so after an error the budget holds
// partial figures and the walk must stop.
Status ArchiveSafetyBudget::inspect_entry(const ArchiveEntryFacts& entry) {
  const std::string_view name = entry.stored_name;
  if (entries_inspected_ == std::numeric_limits<std::uint64_t>::max()) {
    return VelmoraError::message("clone archive entry count is invalid");
  }
  // Compares the count before this entry: the 250,000th sees 249,999 and passes, the next sees
  // 250,000 and fails.
  if (entries_inspected_++ >= kEntryLimit) return VelmoraError::message("clone archive contains too many entries");
  if (entry.safe_path.empty() || name.empty() || name.size() > 4'096 || entry.safe_path.size() > 64 ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return entry_error("archive entry ", name, " exceeds safe path limits");
  }
  // The key is the component list, not the stored name, so "a/b" and "a/./b" collide.
  if (!seen_paths_.insert(entry.safe_path).second) return entry_error("archive entry ", name, " is duplicated");
  // Zero type bits mean the mode states no type and are accepted. Otherwise the type must agree
  // with the directory flag, which shuts out symlinks, devices, sockets and FIFOs.
  if (entry.unix_mode && (*entry.unix_mode & 0170000) != 0) {
    const std::uint32_t type = *entry.unix_mode & 0170000;
    if ((entry.directory && type != 0040000) || (!entry.directory && type != 0100000)) {
      return entry_error("archive entry ", name, " is not safe to extract");
    }
  }
  bool private_entry = false;
  // Without required metadata this folder gets no special treatment and its files count as project
  // files; extraction has to skip or write them to match.
  if (entry.metadata_required && name.starts_with(kPrivateCloneFolder)) {
    if (!is_private_name(name)) return VelmoraError::message("encrypted clone archive contains unsupported private metadata");
    private_entry = true;
  }
  if (name == kCloneMetadataEntry) metadata_seen_ = true;
  // Directories return before the sums, so project_entries counts files, just as files_completed
  // does during extraction.
  if (entry.directory) {
    if (entry.uncompressed_size != 0) return entry_error("archive directory ", name, " has an invalid size");
    return ok();
  }
  const std::uint64_t limit = name == kCloneMetadataEntry     ? kCloneMetadataLimit
                              : name == kDatabaseArtifactEntry ? kTotalLimit
                                                               : kEntryExpandedLimit;
  if (entry.uncompressed_size > limit) return entry_error("archive entry ", name, " exceeds the expanded-size limit");
  TRY(ensure_archive_ratio(entry.uncompressed_size, entry.compressed_size, kRatio, kEntryAllowance));
  // Tested by subtraction before adding. Compressed sizes have no limit of their own, so this is
  // what keeps their sum from wrapping.
  if (total_expanded_bytes_ > std::numeric_limits<std::uint64_t>::max() - entry.uncompressed_size ||
      total_compressed_bytes_ > std::numeric_limits<std::uint64_t>::max() - entry.compressed_size) {
    return VelmoraError::message("clone archive size is invalid");
  }
  total_expanded_bytes_ += entry.uncompressed_size;
  total_compressed_bytes_ += entry.compressed_size;
  if (total_expanded_bytes_ > kTotalLimit) return VelmoraError::message("clone archive exceeds the expanded-size limit");
  // Catches many small entries that each live off their own allowance. Nine files of 1,048,576
  // bytes, 100 compressed, pass one by one; at the ninth the total is 9,437,184 against 900 x 200
  // + 8,388,608 = 8,568,608, and the archive fails.
  TRY(ensure_archive_ratio(total_expanded_bytes_, total_compressed_bytes_, kRatio, kTotalAllowance));
  // Private files use up the overall limits above but stay out of the totals that extraction must
  // reproduce.
  if (!private_entry) {
    if (project_.project_bytes > std::numeric_limits<std::uint64_t>::max() - entry.uncompressed_size) {
      return VelmoraError::message("clone archive size is invalid");
    }
    if (project_.project_entries == std::numeric_limits<std::uint64_t>::max()) {
      return VelmoraError::message("clone archive entry count is invalid");
    }
    project_.project_bytes += entry.uncompressed_size;
    ++project_.project_entries;
  }
  return ok();
}

Result<ArchiveTotals> ArchiveSafetyBudget::finish(bool metadata_required) const {
  if (metadata_required && !metadata_seen_) return VelmoraError::message("encrypted clone metadata is missing");
  return project_;
}

Result<project_import::ZipReader> open_clone_zip(int fd, std::uint64_t size) {
  const auto directory = TRY(project_import::locate_zip_directory(fd, size, 0));
  if (directory.entries > kEntryLimit) return VelmoraError::message("clone archive contains too many entries");
  // A directory this large holds no archive of 250,000 sane names: not read into memory.
  if (directory.size > kCentralDirectoryLimit) return zip_failure("invalid Zip archive: central directory is too large");
  return project_import::ZipReader::open(fd, size, 0);
}

Result<project_import::ZipReaderEntry> open_clone_zip_entry(const project_import::ZipReader& reader,
                                                            std::size_t index) {
  auto entry = TRY(reader.entry(index));
  if (entry.encrypted) return zip_failure("unsupported Zip archive: Password required to decrypt file");
  return entry;
}

Result<ArchiveTotals> validate_zip_archive_entries(const project_import::ZipReader& reader,
                                                   const AccountCloneProgressReporter* reporter,
                                                   bool metadata_required) {
  if (reader.size() > kEntryLimit) return VelmoraError::message("clone archive contains too many entries");
  ArchiveSafetyBudget budget;
  for (std::size_t index = 0; index < reader.size(); ++index) {
    if (reporter != nullptr) TRY(reporter->check_cancelled());
    const auto entry = TRY(open_clone_zip_entry(reader, index));
    auto safe = archive_entry_safe_path(entry.name);
    if (!safe) return entry_error("archive entry ", entry.name, " is not safe to extract");
    // stored_name is a view into entry.name, so the entry has to outlive this call.
    TRY(budget.inspect_entry({entry.name, std::move(*safe), entry.unix_mode, entry.uncompressed_size,
                              entry.compressed_size, entry.is_directory, metadata_required}));
  }
  return budget.finish(metadata_required);
}

Result<ArchiveTotals> validate_zip_archive_entries_with_progress(int fd, std::uint64_t size, bool metadata_required,
                                                                 const AccountCloneProgressReporter* reporter) {
  const project_import::ZipReader reader = TRY(open_clone_zip(fd, size));
  return validate_zip_archive_entries(reader, reporter, metadata_required);
}

}  // namespace velmora::transfer
