#pragma once
// The system's directory for temporary files: TMPDIR when it is set and not empty, else the
// standard location. Not checked against the file system; never fails.

#include <filesystem>

namespace velmora::platform {

std::filesystem::path temporary_directory();

}  // namespace velmora::platform
