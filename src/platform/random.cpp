/*
 * Fills buffers from getrandom, retrying until they are full, and renders such bytes as
 * hexadecimal text.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace velmora::platform {

Status fill_random(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // A call may deliver fewer bytes than asked or be interrupted by a signal, so each round asks
    // only for the remainder.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    filled += static_cast<std::size_t>(got);
  }
  return ok();
}

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  TRY(fill_random(random));
  std::string hex;
  hex.reserve(2 * bytes);
  for (unsigned char byte : random) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
  return hex;
}

}  // namespace velmora::platform
