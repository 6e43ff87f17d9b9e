#pragma once
// Pipe and descriptor helpers shared by the tests.

#include <string>

#include "platform/unique_fd.hpp"

namespace velmora::testing {

// A close-on-exec pipe; both ends close with the object.
struct Pipe {
  platform::UniqueFd read_end;
  platform::UniqueFd write_end;
  Pipe();
};

// Reads a descriptor until end of file (or an error).
std::string read_fd_to_end(int fd);

}  // namespace velmora::testing
