#pragma once
// The text form in which a path appears in messages, records and keys.

#include <filesystem>
#include <string>

namespace velmora::paths {

// The path's bytes as UTF-8, each invalid sequence shown as U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace velmora::paths
