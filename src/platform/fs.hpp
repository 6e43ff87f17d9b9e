#pragma once
// Directory-relative file-system calls that the confined file operations need beyond plain
// POSIX: atomic renames inside one pinned directory and flushing to stable storage.
//
// Every call blocks in the kernel and reports a failed call as its errno (an IoError).
// A name holding a NUL byte never reaches the kernel: it fails with EINVAL.

#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::platform {

enum class RenameMode {
  exclusive,  // fails with EEXIST when the destination name exists (renameat2 RENAME_NOREPLACE)
  exchange,   // swaps two existing names atomically (renameat2 RENAME_EXCHANGE)
};

// Renames `from` to `to`, both names inside the directory `dir`.
Result<void> rename_in_directory(int dir, std::string_view from, std::string_view to, RenameMode mode);

// Flushes a file's data and metadata to stable storage, retrying an interrupted call.
Result<void> flush_to_storage(int fd);

// Opens `path` relative to `dir` (absolute paths from "/") in one kernel call that refuses every
// symbolic link on the way (ELOOP) and, for a relative path, anything that would leave `dir`
// (openat2 with RESOLVE_NO_SYMLINKS, plus RESOLVE_BENEATH when relative). ENOSYS where the
// kernel lacks openat2, for the caller to walk the components itself. The descriptor on success.
Result<int> open_without_symlinks(int dir, const std::string& path, int flags, unsigned mode = 0);

// A name as a C string; EINVAL when it holds a NUL byte.
Result<std::string> kernel_name(std::string_view name);

}  // namespace velmora::platform
