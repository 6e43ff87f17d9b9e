#pragma once
// A file's metadata as the kernel reports it, a failed call as its errno (an IoError).

#include <sys/stat.h>

#include <filesystem>

#include "error/result.hpp"

namespace velmora::platform {

// The metadata of the path itself: a final symbolic link is described, not followed.
Result<struct stat> lstat_path(const std::filesystem::path& path);

// The metadata of an open descriptor.
Result<struct stat> fstat_fd(int fd);

}  // namespace velmora::platform
