#pragma once
// Writing a whole buffer to a descriptor: short writes continued, EINTR retried.

#include <string_view>

#include "error/result.hpp"

namespace velmora::platform {

// The Io error of the first failed write.
[[nodiscard]] Status write_all(int fd, std::string_view bytes);

}  // namespace velmora::platform
