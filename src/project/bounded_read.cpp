/*
 * Passes project metadata reads on to the platform's stable bounded read, returning its result
 * unchanged.
 */
#include "project/bounded_read.hpp"

#include "platform/stable_read.hpp"

namespace velmora::project {

Result<std::string> read_bounded_project_text(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return platform::read_stable_bounded_text(path, max_bytes);
}

}  // namespace velmora::project
