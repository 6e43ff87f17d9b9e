/*
 * Takes a ZIP archive from raw bytes to one selected project root in a staging directory. The
 * preflight reads the end records and walks the central directory through a file descriptor,
 * before an entry reader is involved. inspect_archive then turns the reader's entries into an
 * ArchivePlan without writing anything, and extract_archive writes the files while comparing each
 * entry with the plan at the same index. select_archive_project_root finally tests the candidate
 * roots noted in the plan against the extracted tree. Steps poll an optional cancel file, and
 * failures carry a code in front of their message.
 */
#include "project_import/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "ide_discovery/classification.hpp"
#include "paths/display.hpp"
#include "platform/unicode_normalization.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::project_import {

namespace fs = std::filesystem;

namespace {

// Each of these codes is raised from more than one check; import_error puts it before the message,
// separated by a colon.
constexpr std::string_view kInvalidZip = "project_import_invalid_zip";
constexpr std::string_view kUnsupportedArchive = "project_import_unsupported_archive";
constexpr std::string_view kMetadataLimit = "project_import_central_directory_limit";
constexpr std::string_view kUnsafePath = "project_import_unsafe_archive_path";
constexpr std::string_view kPathConflict = "project_import_archive_path_conflict";
constexpr std::string_view kRatioLimit = "project_import_compression_ratio_limit";
constexpr std::string_view kSizeLimit = "project_import_extracted_size_limit";
constexpr std::string_view kChanged = "project_import_archive_changed";

// Computes value * factor + addend but stops at the largest 64-bit number instead of wrapping. For
// 10, 3 and 5 it gives 35; for 2^63 and factor 2, max / value is 1, so it returns max. A wrapped
// result would be a tiny limit that rejects legitimate sizes. The zero test also keeps the
// division from dividing by zero.
std::uint64_t saturating_mul_add(std::uint64_t value, std::uint64_t factor, std::uint64_t addend) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  if (value != 0 && factor > max / value) return max;
  const std::uint64_t product = value * factor;
  return product > max - addend ? max : product + addend;
}

}  // namespace

VelmoraError import_error(std::string_view code, std::string_view message) {
  return VelmoraError::message(fmt::format("{}: {}", code, message));
}

// The mere existence of the file is the signal; its content is not read. Without a path, nothing
// can cancel.
Status check_cancelled(const std::optional<fs::path>& cancel_file) {
  if (!cancel_file) return ok();
  struct stat status {};
  if (::stat(cancel_file->c_str(), &status) == 0) {
    return import_error("project_import_cancelled", "project import was cancelled before publication");
  }
  // A missing file or missing parent means no cancellation. Other failures, such as denied access,
  // are returned as errors, because the signal could then not be determined.
  if (errno == ENOENT || errno == ENOTDIR) return ok();
  return VelmoraError::io_last();
}

// Locates the central directory from the end of the archive and returns its position only after
// every header in it has been walked.
Result<ZipPreflight> preflight_zip_central_directory(int fd, std::uint64_t size, const std::optional<fs::path>& cancel_file) {
  TRY(check_cancelled(cancel_file));
  if (size < zip::kEndRecordSize) {
    return import_error(kInvalidZip, "ZIP archive is shorter than its end-of-central-directory record");
  }
  // An archive smaller than the search window is read whole, which keeps the subtraction for the
  // read offset from going below zero.
  const auto tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kTailSearchBytes));
  std::string tail(tail_size, '\0');
  TRY(read_exact_at(fd, size - tail_size, tail.data(), tail_size));
  const auto found = zip::find_end_record(tail, 0, zip::CommentEnd::exact);
  if (!found) {
    return import_error(kInvalidZip, "ZIP end-of-central-directory record was not found at the end of the archive");
  }
  // Dereferencing the parse result relies on find_end_record returning only offsets at which a
  // complete record can be parsed.
  const zip::EndRecord end = *zip::parse_end_record(std::string_view(tail).substr(*found));
  // Turns the offset within the tail into a file offset. With a 1000-byte archive, a 400-byte tail
  // and a hit at 378, the record starts at 1000 - 400 + 378 = 978.
  const std::uint64_t position = size - tail_size + *found;
  std::optional<zip::Zip64Locator> locator;
  // A ZIP64 locator, if there is one, lies directly before the end record, so exactly that many
  // bytes are tested. With too little room in front, the archive cannot have one.
  if (position >= zip::kZip64LocatorSize) {
    std::string before(zip::kZip64LocatorSize, '\0');
    TRY(read_exact_at(fd, position - before.size(), before.data(), before.size()));
    locator = zip::parse_zip64_locator(before);
  }
  // A field filled with its marker value says that the real number is kept in the ZIP64 record.
  // One such field is enough to require the ZIP64 route, and a locator alone also selects it.
  const bool marked = end.this_disk == zip::kZip64Marker16 || end.directory_disk == zip::kZip64Marker16 ||
                      end.disk_entries == zip::kZip64Marker16 || end.total_entries == zip::kZip64Marker16 ||
                      end.directory_size == zip::kZip64Marker32 || end.directory_offset == zip::kZip64Marker32;
  ZipPreflight location;
  if (!locator && !marked) {
    if (end.this_disk != 0 || end.directory_disk != 0 || end.disk_entries != end.total_entries) {
      return import_error(kUnsupportedArchive, "multi-disk ZIP archives are not supported");
    }
    if (end.directory_size > position) {
      return import_error(kInvalidZip, "ZIP central-directory size exceeds the archive boundary");
    }
    // The directory must end where the end record begins, so its real start is computed backwards.
    // The recorded offset may be smaller when other bytes precede the ZIP data: with position 978,
    // size 100 and recorded offset 800, start is 878 and the archive is shifted by 78. The check
    // before this keeps the subtraction from wrapping.
    const std::uint64_t start = position - end.directory_size;
    if (end.directory_offset > start) {
      return import_error(kInvalidZip, "ZIP central-directory offset exceeds its absolute location");
    }
    location = ZipPreflight{start - end.directory_offset, start, end.directory_size, end.total_entries};
  } else {
    if (!locator) return import_error(kInvalidZip, "ZIP64 archive is missing its end-of-central-directory locator");
    location = TRY(parse_zip64_central_directory(fd, position - zip::kZip64LocatorSize, *locator, end));
  }
  TRY(validate_raw_central_directory(fd, size, location, cancel_file));
  return location;
}

// Searches for the ZIP64 end record in a window before the locator instead of reading at the
// recorded offset. The difference between the two positions gives the shift caused by leading
// bytes, and that shift is then applied to the directory offset.
Result<ZipPreflight> parse_zip64_central_directory(int fd, std::uint64_t locator_position,
                                                   const zip::Zip64Locator& locator, const zip::EndRecord& end) {
  const std::uint64_t recorded_offset = locator.end_record_offset;
  if (locator.end_record_disk != 0 || locator.total_disks != 1) {
    return import_error(kUnsupportedArchive, "multi-disk ZIP64 archives are not supported");
  }
  if (locator_position < zip::kZip64EndRecordSize) {
    return import_error(kInvalidZip, "ZIP64 end-of-central-directory record is truncated");
  }
  const auto window_size = static_cast<std::size_t>(std::min<std::uint64_t>(locator_position, kZip64SearchWindow));
  std::string window(window_size, '\0');
  TRY(read_exact_at(fd, locator_position - window_size, window.data(), window_size));
  const auto found = zip::find_zip64_end_record(window);
  if (!found) {
    return import_error(kMetadataLimit,
                        fmt::format("ZIP64 end-of-central-directory record is missing or exceeds the {}-byte metadata limit",
                                    kZip64SearchWindow));
  }
  const zip::Zip64EndRecord record = *zip::parse_zip64_end_record(std::string_view(window).substr(*found));
  const std::uint64_t total = record.total_entries;
  const std::uint64_t cd_size = record.directory_size;
  const std::uint64_t cd_offset = record.directory_offset;
  if (record.disk != 0 || record.directory_disk != 0 || record.disk_entries != total) {
    return import_error(kUnsupportedArchive, "multi-disk ZIP64 archives are not supported");
  }
  // Both end records describe the same directory, so they have to agree before the ZIP64 numbers
  // are used for positions.
  TRY(validate_zip32_zip64_consistency(end, total, cd_size, cd_offset));
  const std::uint64_t record_position = locator_position - window_size + *found;
  if (record_position < recorded_offset) {
    return import_error(kInvalidZip, "ZIP64 record offset exceeds its absolute location");
  }
  // Example: a record found at 5000 but recorded at 4900 gives a shift of 100. A directory offset
  // of 4000 then means a start of 4100, and the directory size must be 900 to reach the record.
  const std::uint64_t archive_offset = record_position - recorded_offset;
  if (cd_offset > std::numeric_limits<std::uint64_t>::max() - archive_offset) {
    return import_error(kInvalidZip, "ZIP64 central-directory location overflowed");
  }
  const std::uint64_t start = cd_offset + archive_offset;
  // The overflow test has to come first, since a wrapped sum could happen to equal
  // record_position. Requiring equality leaves no gap between the directory and its end record.
  if (cd_size > std::numeric_limits<std::uint64_t>::max() - start || start + cd_size != record_position) {
    return import_error(kInvalidZip, "ZIP64 central-directory boundary does not end at its end record");
  }
  return ZipPreflight{archive_offset, start, cd_size, total};
}

Status validate_zip32_zip64_consistency(const zip::EndRecord& end, std::uint64_t total_entries, std::uint64_t size,
                                        std::uint64_t offset) {
  // A ZIP32 field passes if it holds its marker or repeats the ZIP64 value exactly. For 12
  // entries, both 12 and the marker are accepted, and 13 is not.
  const auto either = [](auto field, auto marker, std::uint64_t value) { return field == marker || field == value; };
  const bool agrees = either(end.this_disk, zip::kZip64Marker16, 0) &&
                      either(end.directory_disk, zip::kZip64Marker16, 0) &&
                      either(end.disk_entries, zip::kZip64Marker16, total_entries) &&
                      either(end.total_entries, zip::kZip64Marker16, total_entries) &&
                      either(end.directory_size, zip::kZip64Marker32, size) &&
                      either(end.directory_offset, zip::kZip64Marker32, offset);
  if (!agrees) return import_error(kInvalidZip, "ZIP32 and ZIP64 end records disagree");
  return ok();
}

// Walks the directory header by header, reading only the fixed part of each and skipping the
// variable part by its length. The declared entry count and size must both come out exactly.
Status validate_raw_central_directory(int fd, std::uint64_t archive_size, const ZipPreflight& location,
                                      const std::optional<fs::path>& cancel_file) {
  if (location.entry_count > kEntryLimit) {
    return import_error("project_import_archive_entry_limit",
                        fmt::format("ZIP archive contains more than {} entries", kEntryLimit));
  }
  if (location.central_directory_size > kCentralDirectoryLimit) {
    return import_error(kMetadataLimit,
                        fmt::format("ZIP central directory exceeds the {}-byte metadata limit", kCentralDirectoryLimit));
  }
  // Each entry needs at least one fixed header. The entry limit above bounds this product, so the
  // multiplication must stay behind that check.
  if (location.central_directory_size < zip::kCentralHeaderSize * location.entry_count) {
    return import_error(kInvalidZip, "ZIP central directory is too short for its declared entry count");
  }
  const std::uint64_t start = location.central_directory_start;
  if (location.central_directory_size > std::numeric_limits<std::uint64_t>::max() - start) {
    return import_error(kInvalidZip, "ZIP central-directory boundary overflowed");
  }
  const std::uint64_t end = start + location.central_directory_size;
  if (end > archive_size) return import_error(kInvalidZip, "ZIP central directory extends beyond the archive");
  std::uint64_t position = start;
  char header_bytes[zip::kCentralHeaderSize];
  for (std::uint64_t i = 0; i < location.entry_count; ++i) {
    TRY(check_cancelled(cancel_file));
    // The subtraction cannot wrap, because position starts at or before end and the last check of
    // the loop refuses to let it pass end.
    if (end - position < zip::kCentralHeaderSize) {
      return import_error(kInvalidZip, "ZIP central-directory entry header exceeds its declared boundary");
    }
    TRY(read_exact_at(fd, position, header_bytes, sizeof header_bytes));
    const auto header = zip::parse_central_header({header_bytes, sizeof header_bytes});
    if (!header) return import_error(kInvalidZip, "ZIP central-directory entry signature is invalid");
    const std::uint64_t name_length = header->name_length;
    if (name_length < 1 || name_length > kNameLimit) {
      return import_error(kUnsafePath, fmt::format("ZIP entry path length must be between 1 and {} bytes", kNameLimit));
    }
    const std::uint64_t length = header->size();
    if (length > std::numeric_limits<std::uint64_t>::max() - position) {
      return import_error(kMetadataLimit, "ZIP central-directory entry boundary overflowed");
    }
    position += length;
    if (position > end) return import_error(kInvalidZip, "ZIP central-directory entry exceeds its declared boundary");
  }
  // Bytes left over after the declared number of entries are refused, so the directory cannot hold
  // records that the count does not mention.
  if (position != end) {
    return import_error(kUnsupportedArchive, "unsupported metadata follows the ZIP central-directory entries");
  }
  return ok();
}

// Applies the textual checks to the raw name, then builds the result from the enclosed path
// supplied by the reader. A missing enclosed path means that the entry leaves the extraction
// directory.
Result<fs::path> safe_archive_relative_path(std::string_view name, const std::optional<std::string>& enclosed) {
  const auto unsafe = [&] { return import_error(kUnsafePath, fmt::format("ZIP entry path is unsafe: `{}`", text::lossy_utf8(name))); };
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Backslashes and drive prefixes such as "C:" are refused on every platform, since they could be
  // read as separators or roots elsewhere. An embedded NUL would cut the path short in the C file
  // calls.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.size() > kNameLimit || name.starts_with("//") ||
      (name.size() >= 2 && is_letter(name[0]) && name[1] == ':')) {
    return unsafe();
  }
  const std::string shown = text::lossy_utf8(name);
  if (!enclosed) return import_error(kUnsafePath, fmt::format("ZIP entry escapes the extraction directory: `{}`", shown));
  fs::path relative;
  std::size_t components = 0;
  std::string_view rest = *enclosed;
  if (rest.starts_with('/')) {
    return import_error(kUnsafePath, fmt::format("ZIP entry path is not relative and normalized: `{}`", shown));
  }
  bool first = true;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    // Empty parts are dropped and so is a "." after the first real component: "a//b/./c" becomes
    // "a/b/c". A leading "./a" is refused, because first is still true at that point, and ".." is
    // refused anywhere.
    if (part.empty()) continue;
    if (part == "..") {
      return import_error(kUnsafePath, fmt::format("ZIP entry path is not relative and normalized: `{}`", shown));
    }
    if (part == ".") {
      if (first) {
        return import_error(kUnsafePath, fmt::format("ZIP entry path is not relative and normalized: `{}`", shown));
      }
      continue;
    }
    first = false;
    // The length limit applies to the lossy UTF-8 form, while the returned path keeps the original
    // bytes of the part.
    const std::string text = text::lossy_utf8(part);
    if (text.empty() || text.size() > kComponentBytes) {
      return import_error(kUnsafePath, fmt::format("ZIP entry has an unsafe path component: `{}`", shown));
    }
    if (++components > kComponentLimit) {
      return import_error("project_import_archive_path_depth_limit",
                          fmt::format("ZIP entry exceeds the {}-component path-depth limit: `{}`", kComponentLimit, shown));
    }
    relative /= std::string(part);
  }
  if (components == 0) {
    return import_error(kUnsafePath, fmt::format("ZIP entry path is empty after normalization: `{}`", shown));
  }
  return relative;
}

// Returns true for a regular file and false for a directory; other kinds are errors.
Result<bool> supported_entry_kind(const ZipReaderEntry& entry) {
  const auto refused = [&] {
    return import_error("project_import_unsupported_archive_entry",
                        fmt::format("ZIP entry is a symlink, special file, or has an inconsistent type: `{}`",
                                    text::lossy_utf8(entry.name)));
  };
  if (entry.is_symlink) return refused();
  // Type bits of zero carry no information, so the reader's is_directory decides alone. Otherwise
  // the two must match: 0100644 masks to 0100000, a regular file, whereas 0120777 masks to
  // 0120000, a symlink, and is refused.
  if (entry.unix_mode && (*entry.unix_mode & 0170000) != 0) {
    const std::uint32_t type = *entry.unix_mode & 0170000;
    if (type == 0040000) {
      if (!entry.is_directory) return refused();
    } else if (type != 0100000 || entry.is_directory) {
      return refused();
    }
  }
  return !entry.is_directory;
}

// Builds a comparison key, not a path to open. Names that differ only in letter case or Unicode
// composition get the same key, so "Docs/A" and "docs/a" count as one, as they would on a
// case-insensitive file system. The second decomposition is needed because lowercasing can yield
// text that is no longer in decomposed form.
Result<std::string> archive_path_key(const fs::path& relative) {
  std::string joined;
  for (const auto& part : relative) {
    if (!joined.empty()) joined += '/';
    joined += text::lossy_utf8(part.native());
  }
  const std::string decomposed = TRY(platform::unicode_nfd(joined));
  const std::string lowered = TRY(platform::unicode_full_lower(decomposed));
  return platform::unicode_nfd(lowered);
}

// Decides from the entry metadata alone whether the archive may be extracted. Entries are planned
// in reader order, which extract_archive depends on, and the first violation ends the inspection.
Result<ArchivePlan> inspect_archive(const ZipReader& reader, const std::optional<fs::path>& cancel_file) {
  TRY(check_cancelled(cancel_file));
  if (reader.size() == 0) return import_error("project_import_empty_archive", "ZIP archive is empty");
  if (reader.size() > kEntryLimit) {
    return import_error("project_import_archive_entry_limit",
                        fmt::format("ZIP archive contains more than {} entries", kEntryLimit));
  }
  ArchivePlan plan;
  // Holds only keys of entries actually listed, while kinds also holds parents implied by longer
  // paths. After "a/b", a listed directory "a/" is therefore accepted once, but a second one is a
  // duplicate.
  std::set<std::string> explicit_keys;
  std::map<std::string, bool> kinds;  // key -> is file
  std::uint64_t total_compressed = 0;
  for (std::size_t i = 0; i < reader.size(); ++i) {
    TRY(check_cancelled(cancel_file));
    const ZipReaderEntry entry = TRY(reader.entry(i));
    const std::string shown = text::lossy_utf8(entry.name);
    if (entry.encrypted) {
      return import_error("project_import_encrypted_archive", fmt::format("ZIP entry `{}` is encrypted", shown));
    }
    const fs::path relative = TRY(safe_archive_relative_path(entry.name, entry.enclosed_path));
    const bool is_file = TRY(supported_entry_kind(entry));
    const std::string key = TRY(archive_path_key(relative));
    if (!explicit_keys.insert(key).second) {
      return import_error("project_import_duplicate_archive_entry", fmt::format("ZIP entry `{}` is duplicated", shown));
    }
    fs::path prefix;
    std::size_t depth = 0;
    const std::size_t components = static_cast<std::size_t>(std::distance(relative.begin(), relative.end()));
    // Registers each proper ancestor as a directory and stops before the last component. For
    // "a/b/c.txt" these are "a" and "a/b". If "a" was already listed as a file, the archive is
    // refused.
    for (const auto& part : relative) {
      if (++depth == components) break;
      prefix /= part;
      const std::string prefix_key = TRY(archive_path_key(prefix));
      const auto found = kinds.find(prefix_key);
      if (found == kinds.end()) {
        kinds.emplace(prefix_key, false);
      } else if (found->second) {
        return import_error(kPathConflict, fmt::format("ZIP file entry is also used as a parent directory: `{}`",
                                                       paths::display(prefix)));
      }
    }
    // Catches the opposite order: "a/b" came first and made "a" a directory, and now "a" itself
    // appears as a file.
    if (const auto found = kinds.find(key); found != kinds.end() && found->second != is_file) {
      return import_error(kPathConflict,
                          fmt::format("ZIP path is used as both a file and a directory: `{}`", paths::display(relative)));
    }
    kinds[key] = is_file;
    PlannedArchiveEntry planned{relative, 0, entry.compressed_size, is_file, false};
    if (!is_file) {
      if (entry.uncompressed_size != 0) {
        return import_error("project_import_invalid_directory_entry",
                            fmt::format("ZIP directory entry `{}` contains file data", shown));
      }
    } else {
      const std::uint64_t size = entry.uncompressed_size;
      if (size > kSingleFileLimit) {
        return import_error("project_import_file_too_large",
                            fmt::format("ZIP entry `{}` exceeds the {}-byte single-file limit", shown, kSingleFileLimit));
      }
      // The fixed allowance lets small, highly compressible files through. With a ratio of 100 and
      // an allowance of 1000, for example, 50 compressed bytes could declare up to 6000.
      if (size > saturating_mul_add(entry.compressed_size, kRatio, kEntryRatioAllowance)) {
        return import_error(kRatioLimit, fmt::format("ZIP entry `{}` exceeds the {}:1 compression-ratio limit", shown, kRatio));
      }
      // Testing the remaining range first keeps the sum in the second condition from wrapping
      // below the limit.
      if (size > std::numeric_limits<std::uint64_t>::max() - plan.total_uncompressed_size ||
          plan.total_uncompressed_size + size > kTotalLimit) {
        return import_error(kSizeLimit, fmt::format("ZIP archive exceeds the {}-byte extracted-size limit", kTotalLimit));
      }
      if (entry.compressed_size > std::numeric_limits<std::uint64_t>::max() - total_compressed) {
        return import_error(kRatioLimit, "ZIP compressed-size total overflowed");
      }
      plan.total_uncompressed_size += size;
      total_compressed += entry.compressed_size;
      // Compares the running totals after each file, not just at the end, so the files seen so far
      // must already satisfy the limit.
      if (plan.total_uncompressed_size > saturating_mul_add(total_compressed, kRatio, kArchiveRatioAllowance)) {
        return import_error(kRatioLimit, fmt::format("ZIP archive exceeds the aggregate {}:1 compression-ratio limit", kRatio));
      }
      std::vector<std::string> parts;
      for (const auto& part : relative) parts.push_back(part.native());
      // The marker file identifies a candidate root three levels up.
      // "x/modules/configuration/product.properties" gives "x"; without a leading folder the loop
      // does not run and the empty path stands for the top of the archive. The comparison is
      // case-sensitive.
      if (parts.size() >= 3 && parts[parts.size() - 3] == "modules" && parts[parts.size() - 2] == "configuration" &&
          parts.back() == "product.properties") {
        fs::path root;
        for (std::size_t p = 0; p + 3 < parts.size(); ++p) root /= parts[p];
        plan.project_root_candidates.insert(root);
      }
      planned.uncompressed_size = size;
      // One execute bit for owner, group or others is enough. Entries without a Unix mode are
      // planned as not executable.
      planned.executable = entry.unix_mode && (*entry.unix_mode & 0111) != 0;
    }
    plan.entries.push_back(std::move(planned));
  }
  return plan;
}

// Creates the path one component at a time below root, which must already exist. An existing
// directory is accepted, so calls for overlapping paths can be repeated.
Status create_relative_directory(const fs::path& root, const fs::path& relative) {
  fs::path current = root;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == "." || name == ".." || part.has_root_directory()) {
      return import_error(kUnsafePath, fmt::format("refusing to create a non-relative extraction path: `{}`",
                                                   paths::display(relative)));
    }
    current /= part;
    if (::mkdir(current.c_str(), 0777) == 0) continue;
    if (errno != EEXIST) return VelmoraError::io_last();
    struct stat status {};
    // lstat does not follow links, so a symlink is refused even if it points to a directory;
    // following it could lead the extraction out of the root.
    if (::lstat(current.c_str(), &status) != 0) return VelmoraError::io_last();
    if (!S_ISDIR(status.st_mode)) {
      return import_error(kPathConflict,
                          fmt::format("extraction path is not a real directory: `{}`", paths::display(current)));
    }
  }
  return ok();
}

// Repeats the path and kind checks on each entry and requires the outcome to match the plan. On
// failure, whatever was written so far stays in staging for the caller to deal with.
Status extract_archive(const ZipReader& reader, const ArchivePlan& plan, const fs::path& staging,
                       const std::optional<fs::path>& cancel_file) {
  TRY(check_cancelled(cancel_file));
  if (reader.size() != plan.entries.size()) {
    return import_error(kChanged, "ZIP archive entry count changed between validation and extraction");
  }
  std::vector<char> buffer(kExtractionBuffer, 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const PlannedArchiveEntry& planned = plan.entries[i];
    TRY(check_cancelled(cancel_file));
    const ZipReaderEntry entry = TRY(reader.entry(i));
    const std::string shown = text::lossy_utf8(entry.name);
    const auto changed = [&] {
      return import_error(kChanged, fmt::format("ZIP entry changed between validation and extraction: `{}`", shown));
    };
    const fs::path relative = TRY(safe_archive_relative_path(entry.name, entry.enclosed_path));
    if (relative != planned.relative_path) return changed();
    const bool is_file = TRY(supported_entry_kind(entry));
    // Mirrors the plan, where directories carry size 0; a directory that now declares data is
    // caught separately in the condition below.
    const std::uint64_t declared = is_file ? entry.uncompressed_size : 0;
    if (is_file != planned.is_file || declared != planned.uncompressed_size ||
        entry.compressed_size != planned.compressed_size || entry.encrypted ||
        (!is_file && entry.uncompressed_size != 0)) {
      return changed();
    }
    if (!is_file) {
      TRY(create_relative_directory(staging, relative));
      continue;
    }
    // A file's parent may have no entry of its own, or may be listed later, so it is created here
    // on demand.
    if (relative.has_parent_path()) TRY(create_relative_directory(staging, relative.parent_path()));
    const fs::path destination = staging / relative;
    // O_EXCL makes an existing destination an error instead of overwriting it, which also catches
    // two names that the file system treats as one.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return VelmoraError::io_last();
    const platform::UniqueFd file(fd);
    ZipEntryStream stream = TRY(reader.stream(i));
    std::uint64_t written = 0;
    for (;;) {
      if (cancel_file) TRY(check_cancelled(cancel_file));
      const std::size_t count = TRY(stream.read(buffer.data(), buffer.size()));
      if (count == 0) break;
      if (count > std::numeric_limits<std::uint64_t>::max() - written) {
        return import_error(kSizeLimit, "ZIP entry size overflowed during extraction");
      }
      if (count > std::numeric_limits<std::uint64_t>::max() - total) {
        return import_error(kSizeLimit, "ZIP extracted size overflowed during extraction");
      }
      written += count;
      total += count;
      // Limits are enforced on the bytes really decompressed and before they are written. If 10
      // bytes were planned and the first read yields 12, nothing of that chunk reaches the file.
      if (total > kTotalLimit || written > kSingleFileLimit || written > planned.uncompressed_size) {
        return import_error(kSizeLimit, fmt::format("ZIP entry exceeded its validated extraction bound: `{}`", shown));
      }
      std::string_view bytes(buffer.data(), count);
      // write may accept fewer bytes than offered, so the loop continues with the remainder, and
      // an interrupted call is retried.
      while (!bytes.empty()) {
        const ssize_t done = ::write(file.get(), bytes.data(), bytes.size());
        if (done < 0) {
          if (errno == EINTR) continue;
          return VelmoraError::io_last();
        }
        bytes.remove_prefix(static_cast<std::size_t>(done));
      }
    }
    if (written != planned.uncompressed_size) {
      return import_error(kChanged, fmt::format("ZIP entry extracted {} bytes instead of the validated {} bytes: `{}`",
                                                written, planned.uncompressed_size, shown));
    }
    // open applied the umask to its mode, so the final permissions are set explicitly. Of the
    // archive's mode only the executable flag survives; setuid and similar bits are not carried
    // over.
    if (::fchmod(file.get(), planned.executable ? 0755 : 0644) != 0) return VelmoraError::io_last();
  }
  if (total != plan.total_uncompressed_size) {
    return import_error(kChanged, fmt::format("ZIP archive extracted {} bytes instead of the validated {} bytes", total,
                                              plan.total_uncompressed_size));
  }
  return ok();
}

// Expects the tree to be extracted already, since each candidate is validated on disk. Exactly one
// distinct root must remain.
Result<fs::path> select_archive_project_root(const fs::path& staging, const ArchivePlan& plan,
                                             const std::optional<fs::path>& cancel_file) {
  TRY(check_cancelled(cancel_file));
  std::set<fs::path> admitted;
  for (const auto& candidate : plan.project_root_candidates) {
    TRY(check_cancelled(cancel_file));
    // Joining an empty candidate would add a trailing separator to staging, so the staging path is
    // used unchanged.
    const fs::path path = candidate.empty() ? staging : staging / candidate;
    const auto root = TRY(ide_discovery::validate_exact_zedorizid_project_root(path, staging));
    // A candidate that does not validate is skipped without an error. The set merges candidates
    // that resolve to the same root, so these do not count as ambiguous.
    if (root) admitted.insert(*root);
  }
  TRY(check_cancelled(cancel_file));
  if (admitted.empty()) {
    return import_error("project_import_unsupported_project", "ZIP archive does not contain a supported Zedorizid project");
  }
  if (admitted.size() > 1) {
    return import_error("project_import_ambiguous_archive",
                        fmt::format("ZIP archive contains {} supported Zedorizid project roots", admitted.size()));
  }
  return *admitted.begin();
}

}  // namespace velmora::project_import
