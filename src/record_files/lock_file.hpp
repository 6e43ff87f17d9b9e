#pragma once
// The exclusive advisory whole-file locks with which engine processes share the notification
// state directories. A lock is waited for at most 60 seconds (a stop request or checkpoint ends
// the wait sooner): one stopped process holding a lock must not freeze every other engine run.
// A lock is released by closing its file.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "rt/wait.hpp"

namespace velmora::record_files {

inline constexpr std::chrono::milliseconds kLockWaitLimit{60'000};

// Opens (creating it with mode 0600 when missing, never truncating) the lock file read-write.
Result<platform::UniqueFd> open_lock_file(const std::filesystem::path& path);

// Takes the exclusive lock on an open lock file. Past the limit the failure is the Io error of
// kind timed_out "timed out after 60 s waiting for the lock `{name}`", with `name` the lock
// file's name; an interrupt ends it as kind interrupted.
Status lock_exclusive(int fd, const std::filesystem::path& path, const rt::Interrupt& interrupt = rt::Interrupt::none(),
                      std::chrono::milliseconds limit = kLockWaitLimit);

// open_lock_file, then lock_exclusive: the open, locked file (closing it releases the lock).
Result<platform::UniqueFd> acquire_lock(const std::filesystem::path& path,
                                        const rt::Interrupt& interrupt = rt::Interrupt::none(),
                                        std::chrono::milliseconds limit = kLockWaitLimit);

}  // namespace velmora::record_files
