#pragma once
// The private files the clone flows make outside the staging handle's own entries: created new
// (never over an existing name, never through a link) with mode 0600 set explicitly so the umask
// does not matter, removed without minding that they are already gone, and made durable with
// their directory entry.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::transfer {

// The status of an open descriptor.
Result<struct stat> fd_status(int fd);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept;

// Write-only. After a failed permission change the file stays in place.
Result<platform::UniqueFd> create_private_file(const std::filesystem::path& path);
Result<platform::UniqueFd> create_private_read_write_file(const std::filesystem::path& path);
// An absent path is success.
Status remove_file_if_exists(const std::filesystem::path& path);
Status fsync_descriptor(int fd);
// Every byte, through short writes and EINTR.
Status write_all(int fd, std::string_view bytes);
// Fills `buffer` unless the file ends first; the count read.
Result<std::size_t> read_full(int fd, std::span<char> buffer);
// The file's data, then the entry in its parent directory.
Status sync_file_and_directory(int fd, const std::filesystem::path& path);

}  // namespace velmora::transfer
