#pragma once
// Small file helpers of the app core: writing a file atomically (a temporary sibling, flushed, then
// renamed over the target) and reading a bounded regular file that is not a symbolic link.

#include <sys/types.h>
#include <cstdint>
#include <expected>
#include <string>

namespace velmora::mac {

// Creates the parent folders (mode 0755 unless `directoryMode` says otherwise) when asked.
std::expected<void, std::string> writeFileAtomically(const std::string& path, const std::string& bytes,
                                                     mode_t mode = 0644);
std::expected<void, std::string> createDirectories(const std::string& path, mode_t mode = 0755);

enum class BoundedReadFailure { missing, notRegularFile, sizeOutOfBounds, readFailed, shortRead };
// The whole file when it is a regular file (not a link) of 1 to `maximumBytes` bytes and reading
// it yields exactly its size.
std::expected<std::string, BoundedReadFailure> readBoundedRegularFile(const std::string& path,
                                                                      std::uint64_t maximumBytes);
bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);

}  // namespace velmora::mac
