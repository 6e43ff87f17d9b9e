#include "platform/proc_cmdline.hpp"

#include "platform/proc_file.hpp"

namespace velmora::platform {

Result<std::optional<std::string>> read_proc_cmdline(std::int32_t pid, std::size_t bound) {
  // One byte past the bound tells the caller the area was larger.
  return read_proc_argument_area("/proc/" + std::to_string(pid) + "/cmdline", bound + 1);
}

}  // namespace velmora::platform
