#include "record_files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dir_stream.hpp"

namespace velmora::record_files {
namespace {

EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::regular;
    case DT_DIR:
      return EntryType::directory;
    case DT_LNK:
      return EntryType::symlink;
    default:
      return EntryType::other;
  }
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<DirectoryEntry>> bounded_listing(const std::filesystem::path& dir, std::size_t max_entries,
                                                    std::string_view capacity_message) {
  platform::DirStream stream(::opendir(dir.c_str()));
  if (!stream) {
    if (errno == ENOENT) return std::vector<DirectoryEntry>{};
    return VelmoraError::io_last();
  }
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return VelmoraError::io_last();
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (entries.size() >= max_entries) return VelmoraError::message(std::string(capacity_message));
    DirectoryEntry out{dir / std::string(name), std::string(name), type_of(entry->d_type)};
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return VelmoraError::io_last();
      }
      out.type = type_of_mode(st.st_mode);
    }
    entries.push_back(std::move(out));
  }
  return entries;
}

std::optional<std::int64_t> temporary_file_writer(std::string_view name, std::span<const std::string_view> prefixes) {
  for (const std::string_view prefix : prefixes) {
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 10) continue;
    const std::string_view pid = rest.substr(0, dot);
    const std::string_view suffix = rest.substr(dot + 1);
    if (suffix.size() != 32 || !is_lower_hex(suffix)) continue;
    std::int64_t value = 0;
    bool digits = true;
    for (const char c : pid) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (digits && value > 0) return value;
  }
  return std::nullopt;
}

std::size_t sweep_dead_writer_temps(std::span<const DirectoryEntry> entries,
                                    std::span<const std::string_view> prefixes) {
  std::size_t removed = 0;
  const std::int64_t self = ::getpid();
  for (const DirectoryEntry& entry : entries) {
    if (entry.type != EntryType::regular) continue;
    const auto writer = temporary_file_writer(entry.name, prefixes);
    if (!writer || *writer == self || *writer > INT32_MAX) continue;
    if (::kill(static_cast<pid_t>(*writer), 0) == 0 || errno != ESRCH) continue;
    if (::unlink(entry.path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace velmora::record_files
