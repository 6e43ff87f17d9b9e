#pragma once
// The records of a fake's JSON-lines file: every line that ends in a newline. A fake may be writing
// the last one while a test reads, so a line without its newline yet is left for the next read.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mac_test_support.hpp"

namespace velmora::mac::testing {

inline std::vector<nlohmann::json> readJSONLines(const std::filesystem::path& path) {
  const std::string text = readFile(path);
  std::vector<nlohmann::json> out;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  return out;
}

}  // namespace velmora::mac::testing
