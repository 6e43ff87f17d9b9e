/*
 * Puts a backslash before every slash in one pass, so "a/b" becomes "a\/b".
 */
#include "support/json_text.hpp"

namespace velmora::mac {

std::string withEscapedSlashes(std::string_view compactJSON) {
  std::string encoded;
  encoded.reserve(compactJSON.size() + 16);
  for (const char c : compactJSON) {
    if (c == '/') encoded += '\\';
    encoded += c;
  }
  return encoded;
}

}  // namespace velmora::mac
