#pragma once
// The reads every user of the controller cache makes before trusting what is there: one private
// (owner-only 0600, single-link) cache file read within a bound, and the test that a cache
// directory is an owner-only 0700 real directory of the effective user.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::headless_jps {

Result<std::string> read_private_controller_cache_file(const std::filesystem::path& path, std::string_view label,
                                                       std::uint64_t max_bytes);
Status validate_controller_cache_directory(const std::filesystem::path& path);

}  // namespace velmora::headless_jps
