#include "text/hex.hpp"

#include <cstddef>

namespace velmora::text {

bool is_uuid(std::string_view s) noexcept {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= s.size() || s[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++at) {
      if (at >= s.size() || !is_ascii_hex_digit(s[at])) return false;
    }
  }
  return at == s.size();
}

}  // namespace velmora::text
