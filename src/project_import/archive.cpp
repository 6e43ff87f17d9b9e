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

constexpr std::uint32_t kEocd = 0x06054b50;
constexpr std::uint32_t kLocator = 0x07064b50;
constexpr std::uint32_t kZip64Eocd = 0x06064b50;
constexpr std::uint32_t kCentral = 0x02014b50;

std::uint16_t rd16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t rd32(const char* p) { return rd16(p) | (static_cast<std::uint32_t>(rd16(p + 2)) << 16); }
std::uint64_t rd64(const char* p) { return rd32(p) | (static_cast<std::uint64_t>(rd32(p + 4)) << 32); }

constexpr std::string_view kInvalidZip = "project_import_invalid_zip";
constexpr std::string_view kUnsupportedArchive = "project_import_unsupported_archive";
constexpr std::string_view kMetadataLimit = "project_import_central_directory_limit";
constexpr std::string_view kUnsafePath = "project_import_unsafe_archive_path";
constexpr std::string_view kPathConflict = "project_import_archive_path_conflict";
constexpr std::string_view kRatioLimit = "project_import_compression_ratio_limit";
constexpr std::string_view kSizeLimit = "project_import_extracted_size_limit";
constexpr std::string_view kChanged = "project_import_archive_changed";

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

Status check_cancelled(const std::optional<fs::path>& cancel_file) {
  if (!cancel_file) return ok();
  struct stat status {};
  if (::stat(cancel_file->c_str(), &status) == 0) {
    return import_error("project_import_cancelled", "project import was cancelled before publication");
  }
  if (errno == ENOENT || errno == ENOTDIR) return ok();
  return VelmoraError::io_last();
}

Result<ZipPreflight> preflight_zip_central_directory(int fd, std::uint64_t size, const std::optional<fs::path>& cancel_file) {
  TRY(check_cancelled(cancel_file));
  if (size < 22) return import_error(kInvalidZip, "ZIP archive is shorter than its end-of-central-directory record");
  const auto tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kTailSearchBytes));
  std::string tail(tail_size, '\0');
  TRY(read_exact_at(fd, size - tail_size, tail.data(), tail_size));
  std::optional<std::size_t> found;
  for (std::size_t position = tail_size - 22 + 1; position-- > 0;) {
    if (rd32(tail.data() + position) == kEocd && position + 22 + rd16(tail.data() + position + 20) == tail_size) {
      found = position;
      break;
    }
  }
  if (!found) {
    return import_error(kInvalidZip, "ZIP end-of-central-directory record was not found at the end of the archive");
  }
  const char* record = tail.data() + *found;
  const Zip32EndRecord end{rd16(record + 4),  rd16(record + 6),  rd16(record + 8),
                           rd16(record + 10), rd32(record + 12), rd32(record + 16)};
  const std::uint64_t position = size - tail_size + *found;
  std::optional<std::string> locator;
  if (position >= 20) {
    std::string before(20, '\0');
    TRY(read_exact_at(fd, position - 20, before.data(), before.size()));
    if (rd32(before.data()) == kLocator) locator = std::move(before);
  }
  const bool marked = end.disk == 0xFFFF || end.start_disk == 0xFFFF || end.disk_entries == 0xFFFF ||
                      end.total_entries == 0xFFFF || end.size == 0xFFFFFFFFU || end.offset == 0xFFFFFFFFU;
  ZipPreflight location;
  if (!locator && !marked) {
    if (end.disk != 0 || end.start_disk != 0 || end.disk_entries != end.total_entries) {
      return import_error(kUnsupportedArchive, "multi-disk ZIP archives are not supported");
    }
    if (end.size > position) return import_error(kInvalidZip, "ZIP central-directory size exceeds the archive boundary");
    const std::uint64_t start = position - end.size;
    if (end.offset > start) return import_error(kInvalidZip, "ZIP central-directory offset exceeds its absolute location");
    location = ZipPreflight{start - end.offset, start, end.size, end.total_entries};
  } else {
    if (!locator) return import_error(kInvalidZip, "ZIP64 archive is missing its end-of-central-directory locator");
    location = TRY(parse_zip64_central_directory(fd, position - 20, *locator, end));
  }
  TRY(validate_raw_central_directory(fd, size, location, cancel_file));
  return location;
}

Result<ZipPreflight> parse_zip64_central_directory(int fd, std::uint64_t locator_position, std::string_view locator,
                                                   const Zip32EndRecord& end) {
  const std::uint32_t record_disk = rd32(locator.data() + 4);
  const std::uint64_t recorded_offset = rd64(locator.data() + 8);
  const std::uint32_t disks = rd32(locator.data() + 16);
  if (record_disk != 0 || disks != 1) return import_error(kUnsupportedArchive, "multi-disk ZIP64 archives are not supported");
  if (locator_position < 56) return import_error(kInvalidZip, "ZIP64 end-of-central-directory record is truncated");
  const auto window_size = static_cast<std::size_t>(std::min<std::uint64_t>(locator_position, kZip64SearchWindow));
  std::string window(window_size, '\0');
  TRY(read_exact_at(fd, locator_position - window_size, window.data(), window_size));
  std::optional<std::size_t> found;
  for (std::size_t position = window_size - 56 + 1; position-- > 0;) {
    if (rd32(window.data() + position) != kZip64Eocd) continue;
    const std::uint64_t record_size = rd64(window.data() + position + 4);
    if (record_size < 44 || record_size > window_size) continue;
    if (position + 12 + record_size == window_size) {
      found = position;
      break;
    }
  }
  if (!found) {
    return import_error(kMetadataLimit,
                        fmt::format("ZIP64 end-of-central-directory record is missing or exceeds the {}-byte metadata limit",
                                    kZip64SearchWindow));
  }
  const char* record = window.data() + *found;
  const std::uint32_t disk = rd32(record + 16);
  const std::uint32_t start_disk = rd32(record + 20);
  const std::uint64_t disk_entries = rd64(record + 24);
  const std::uint64_t total = rd64(record + 32);
  const std::uint64_t cd_size = rd64(record + 40);
  const std::uint64_t cd_offset = rd64(record + 48);
  if (disk != 0 || start_disk != 0 || disk_entries != total) {
    return import_error(kUnsupportedArchive, "multi-disk ZIP64 archives are not supported");
  }
  TRY(validate_zip32_zip64_consistency(end, total, cd_size, cd_offset));
  const std::uint64_t record_position = locator_position - window_size + *found;
  if (record_position < recorded_offset) {
    return import_error(kInvalidZip, "ZIP64 record offset exceeds its absolute location");
  }
  const std::uint64_t archive_offset = record_position - recorded_offset;
  if (cd_offset > std::numeric_limits<std::uint64_t>::max() - archive_offset) {
    return import_error(kInvalidZip, "ZIP64 central-directory location overflowed");
  }
  const std::uint64_t start = cd_offset + archive_offset;
  if (cd_size > std::numeric_limits<std::uint64_t>::max() - start || start + cd_size != record_position) {
    return import_error(kInvalidZip, "ZIP64 central-directory boundary does not end at its end record");
  }
  return ZipPreflight{archive_offset, start, cd_size, total};
}

Status validate_zip32_zip64_consistency(const Zip32EndRecord& end, std::uint64_t total_entries, std::uint64_t size,
                                        std::uint64_t offset) {
  const bool agrees = (end.disk == 0 || end.disk == 0xFFFF) && (end.start_disk == 0 || end.start_disk == 0xFFFF) &&
                      (end.disk_entries == 0xFFFF || end.disk_entries == total_entries) &&
                      (end.total_entries == 0xFFFF || end.total_entries == total_entries) &&
                      (end.size == 0xFFFFFFFFU || end.size == size) && (end.offset == 0xFFFFFFFFU || end.offset == offset);
  if (!agrees) return import_error(kInvalidZip, "ZIP32 and ZIP64 end records disagree");
  return ok();
}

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
  if (location.central_directory_size < 46 * location.entry_count) {
    return import_error(kInvalidZip, "ZIP central directory is too short for its declared entry count");
  }
  const std::uint64_t start = location.central_directory_start;
  if (location.central_directory_size > std::numeric_limits<std::uint64_t>::max() - start) {
    return import_error(kInvalidZip, "ZIP central-directory boundary overflowed");
  }
  const std::uint64_t end = start + location.central_directory_size;
  if (end > archive_size) return import_error(kInvalidZip, "ZIP central directory extends beyond the archive");
  std::uint64_t position = start;
  char header[46];
  for (std::uint64_t i = 0; i < location.entry_count; ++i) {
    TRY(check_cancelled(cancel_file));
    if (end - position < 46) {
      return import_error(kInvalidZip, "ZIP central-directory entry header exceeds its declared boundary");
    }
    TRY(read_exact_at(fd, position, header, sizeof header));
    if (rd32(header) != kCentral) return import_error(kInvalidZip, "ZIP central-directory entry signature is invalid");
    const std::uint64_t name_length = rd16(header + 28);
    if (name_length < 1 || name_length > kNameLimit) {
      return import_error(kUnsafePath, fmt::format("ZIP entry path length must be between 1 and {} bytes", kNameLimit));
    }
    const std::uint64_t length = 46 + name_length + rd16(header + 30) + rd16(header + 32);
    if (length > std::numeric_limits<std::uint64_t>::max() - position) {
      return import_error(kMetadataLimit, "ZIP central-directory entry boundary overflowed");
    }
    position += length;
    if (position > end) return import_error(kInvalidZip, "ZIP central-directory entry exceeds its declared boundary");
  }
  if (position != end) {
    return import_error(kUnsupportedArchive, "unsupported metadata follows the ZIP central-directory entries");
  }
  return ok();
}

Result<fs::path> safe_archive_relative_path(std::string_view name, const std::optional<std::string>& enclosed) {
  const auto unsafe = [&] { return import_error(kUnsafePath, fmt::format("ZIP entry path is unsafe: `{}`", text::lossy_utf8(name))); };
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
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

Result<bool> supported_entry_kind(const ZipReaderEntry& entry) {
  const auto refused = [&] {
    return import_error("project_import_unsupported_archive_entry",
                        fmt::format("ZIP entry is a symlink, special file, or has an inconsistent type: `{}`",
                                    text::lossy_utf8(entry.name)));
  };
  if (entry.is_symlink) return refused();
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

Result<ArchivePlan> inspect_archive(const ZipReader& reader, const std::optional<fs::path>& cancel_file) {
  TRY(check_cancelled(cancel_file));
  if (reader.size() == 0) return import_error("project_import_empty_archive", "ZIP archive is empty");
  if (reader.size() > kEntryLimit) {
    return import_error("project_import_archive_entry_limit",
                        fmt::format("ZIP archive contains more than {} entries", kEntryLimit));
  }
  ArchivePlan plan;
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
      if (size > saturating_mul_add(entry.compressed_size, kRatio, kEntryRatioAllowance)) {
        return import_error(kRatioLimit, fmt::format("ZIP entry `{}` exceeds the {}:1 compression-ratio limit", shown, kRatio));
      }
      if (size > std::numeric_limits<std::uint64_t>::max() - plan.total_uncompressed_size ||
          plan.total_uncompressed_size + size > kTotalLimit) {
        return import_error(kSizeLimit, fmt::format("ZIP archive exceeds the {}-byte extracted-size limit", kTotalLimit));
      }
      if (entry.compressed_size > std::numeric_limits<std::uint64_t>::max() - total_compressed) {
        return import_error(kRatioLimit, "ZIP compressed-size total overflowed");
      }
      plan.total_uncompressed_size += size;
      total_compressed += entry.compressed_size;
      if (plan.total_uncompressed_size > saturating_mul_add(total_compressed, kRatio, kArchiveRatioAllowance)) {
        return import_error(kRatioLimit, fmt::format("ZIP archive exceeds the aggregate {}:1 compression-ratio limit", kRatio));
      }
      std::vector<std::string> parts;
      for (const auto& part : relative) parts.push_back(part.native());
      if (parts.size() >= 3 && parts[parts.size() - 3] == "modules" && parts[parts.size() - 2] == "configuration" &&
          parts.back() == "product.properties") {
        fs::path root;
        for (std::size_t p = 0; p + 3 < parts.size(); ++p) root /= parts[p];
        plan.project_root_candidates.insert(root);
      }
      planned.uncompressed_size = size;
      planned.executable = entry.unix_mode && (*entry.unix_mode & 0111) != 0;
    }
    plan.entries.push_back(std::move(planned));
  }
  return plan;
}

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
    if (::lstat(current.c_str(), &status) != 0) return VelmoraError::io_last();
    if (!S_ISDIR(status.st_mode)) {
      return import_error(kPathConflict,
                          fmt::format("extraction path is not a real directory: `{}`", paths::display(current)));
    }
  }
  return ok();
}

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
    if (relative.has_parent_path()) TRY(create_relative_directory(staging, relative.parent_path()));
    const fs::path destination = staging / relative;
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
      if (total > kTotalLimit || written > kSingleFileLimit || written > planned.uncompressed_size) {
        return import_error(kSizeLimit, fmt::format("ZIP entry exceeded its validated extraction bound: `{}`", shown));
      }
      std::string_view bytes(buffer.data(), count);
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
    if (::fchmod(file.get(), planned.executable ? 0755 : 0644) != 0) return VelmoraError::io_last();
  }
  if (total != plan.total_uncompressed_size) {
    return import_error(kChanged, fmt::format("ZIP archive extracted {} bytes instead of the validated {} bytes", total,
                                              plan.total_uncompressed_size));
  }
  return ok();
}

Result<fs::path> select_archive_project_root(const fs::path& staging, const ArchivePlan& plan,
                                             const std::optional<fs::path>& cancel_file) {
  TRY(check_cancelled(cancel_file));
  std::set<fs::path> admitted;
  for (const auto& candidate : plan.project_root_candidates) {
    TRY(check_cancelled(cancel_file));
    const fs::path path = candidate.empty() ? staging : staging / candidate;
    const auto root = TRY(ide_discovery::validate_exact_zedorizid_project_root(path, staging));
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
