#include "platform/temp_root.hpp"

#include <cstdlib>

namespace velmora::platform {

std::filesystem::path temporary_directory() {
  const char* configured = std::getenv("TMPDIR");
  if (configured && *configured) return std::filesystem::path(configured);
  return std::filesystem::path("/tmp");
}

std::filesystem::path jvm_performance_data_root() { return std::filesystem::path("/tmp"); }

}  // namespace velmora::platform
