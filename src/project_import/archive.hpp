#pragma once
// The checks of a ZIP project archive, which is hostile input: the end records and the raw
// central directory walked within fixed bounds before any reader sees them; every entry
// inspected into a plan under path, type, duplicate, size and compression-ratio rules; an
// extraction that compares every entry with the plan again and counts the bytes it really
// writes; and the choice of the one Zedorizid project root among the plan's candidates.
//
// Failures are Message errors "{code}: {message}" (`import_error`), the Io errors of the system
// and the Zip errors of the reader.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "project_import/zip_reader.hpp"
#include "zip/records.hpp"

namespace velmora::project_import {

inline constexpr std::uint64_t kTailSearchBytes = 65557;
inline constexpr std::uint64_t kZip64SearchWindow = 1'048'576;
inline constexpr std::uint64_t kCentralDirectoryLimit = 268'435'456;
inline constexpr std::uint64_t kEntryLimit = 250'000;
inline constexpr std::size_t kNameLimit = 4096;
inline constexpr std::size_t kComponentLimit = 64;
inline constexpr std::size_t kComponentBytes = 255;
inline constexpr std::uint64_t kSingleFileLimit = 34'359'738'368ULL;
inline constexpr std::uint64_t kTotalLimit = 68'719'476'736ULL;
inline constexpr std::uint64_t kRatio = 200;
inline constexpr std::uint64_t kEntryRatioAllowance = 2'097'152;
inline constexpr std::uint64_t kArchiveRatioAllowance = 8'388'608;
inline constexpr std::size_t kExtractionBuffer = 131'072;

VelmoraError import_error(std::string_view code, std::string_view message);
Status check_cancelled(const std::optional<std::filesystem::path>& cancel_file);

struct ZipPreflight {
  std::uint64_t archive_offset = 0;
  std::uint64_t central_directory_start = 0;
  std::uint64_t central_directory_size = 0;
  std::uint64_t entry_count = 0;
};

Result<ZipPreflight> preflight_zip_central_directory(int fd, std::uint64_t archive_size,
                                                     const std::optional<std::filesystem::path>& cancel_file);
Result<ZipPreflight> parse_zip64_central_directory(int fd, std::uint64_t locator_position,
                                                   const zip::Zip64Locator& locator, const zip::EndRecord& end);
Status validate_zip32_zip64_consistency(const zip::EndRecord& end, std::uint64_t total_entries, std::uint64_t size,
                                        std::uint64_t offset);
Status validate_raw_central_directory(int fd, std::uint64_t archive_size, const ZipPreflight& location,
                                      const std::optional<std::filesystem::path>& cancel_file);

struct PlannedArchiveEntry {
  std::filesystem::path relative_path;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  bool is_file = false;
  bool executable = false;
};

struct ArchivePlan {
  std::vector<PlannedArchiveEntry> entries;
  std::set<std::filesystem::path> project_root_candidates;
  std::uint64_t total_uncompressed_size = 0;
};

Result<ArchivePlan> inspect_archive(const ZipReader& reader, const std::optional<std::filesystem::path>& cancel_file);
Result<std::filesystem::path> safe_archive_relative_path(std::string_view name,
                                                         const std::optional<std::string>& enclosed);
// True for a file, false for a folder.
Result<bool> supported_entry_kind(const ZipReaderEntry& entry);
Result<std::string> archive_path_key(const std::filesystem::path& relative);

Status extract_archive(const ZipReader& reader, const ArchivePlan& plan, const std::filesystem::path& staging,
                       const std::optional<std::filesystem::path>& cancel_file);
Status create_relative_directory(const std::filesystem::path& root, const std::filesystem::path& relative);
Result<std::filesystem::path> select_archive_project_root(const std::filesystem::path& staging, const ArchivePlan& plan,
                                                          const std::optional<std::filesystem::path>& cancel_file);

}  // namespace velmora::project_import
