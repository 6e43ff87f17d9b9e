#pragma once
// Durable record files: the small JSON records of the notification outboxes and sessions.
//
// A record is replaced in one step: its bytes go into a temporary sibling
// "{prefix}{pid}.{32 lowercase hex}.tmp" created exclusively with mode 0600, are flushed to
// stable storage, renamed over the target, and the directory is flushed. A failure after the
// temporary file exists removes it again (a failed removal is ignored) and reports the first
// error. A crash leaves the old or the new record, never a torn one, and at worst a temporary
// file that `sweep_dead_writer_temps` (listing.hpp) removes once its writer is gone.
//
// Reads never follow a final symbolic link and stop at a byte bound. Every call blocks the
// calling thread in file-system calls and takes no lock: callers hold the lock files their
// records belong to. Each write stage is announced through confined_fs::reach_stage (the test
// seam) with the target's file name: "record temp created", "record temp flushed",
// "record renamed", "record directory flushed"; a removal announces "record removing" first.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::record_files {

// Replaces `target` with `bytes` as described above. `temp_prefix` names the temporary file
// (".admission.", ".adapter-outbox.", ...). The caller checks that the target has a parent.
Status write_atomically(const std::filesystem::path& target, std::string_view temp_prefix, std::string_view bytes);

// The name of a fresh temporary sibling: "{prefix}{pid}.{32 hex}.tmp".
Result<std::string> temporary_name(std::string_view temp_prefix);

// The bytes of `path`; nothing when it does not exist. A path that is not a regular file (a
// symbolic link, a directory, anything else) or is larger than `limit` bytes fails with the
// Message `unsafe_message`; any other failure is Io. The size is checked on the opened file
// too, so a file that grows between the status and the read is refused as well.
Result<std::optional<std::string>> read_bounded(const std::filesystem::path& path, std::size_t limit,
                                                std::string_view unsafe_message);

// Removes the file at `path`: true when it was there, false when it was not; any other failure
// is Io. The directory is not flushed.
Result<bool> remove_if_present(const std::filesystem::path& path);

// Opens the directory read-only and flushes it to stable storage.
Status flush_directory(const std::filesystem::path& dir);

// Creates the directory and any missing parents (mode 0777 before the creation mask).
Status create_directories(const std::filesystem::path& dir);

// The final component of a path as text (invalid UTF-8 kept as it is); empty without one.
std::string file_name_of(const std::filesystem::path& path);

}  // namespace velmora::record_files
