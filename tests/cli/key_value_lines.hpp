/*
 * Splits command output into lines and each line at its first `=`, so tests can look up values by
 * key.
 */
#pragma once
// The `key=value` lines the transfer commands print, as a map.

#include <map>
#include <string>

namespace velmora::testing {

inline std::map<std::string, std::string> key_values(const std::string& out) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    const std::size_t equals = line.find('=');
    // `a=b=c` gives `b=c` for `a`; a line without `=` gets an empty value. The first of duplicate
    // keys wins.
    values.emplace(line.substr(0, equals), equals == std::string::npos ? std::string() : line.substr(equals + 1));
    // Otherwise npos + 1 would wrap to 0 and restart the scan.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

}  // namespace velmora::testing
