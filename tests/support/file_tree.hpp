#pragma once
// A folder's whole contents as relative path to bytes (a directory as "/"), for comparing two
// trees byte for byte.

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace velmora::testing {

inline std::map<std::string, std::string> file_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    tree[std::filesystem::relative(entry.path(), root).string()] =
        entry.is_directory() ? std::string("/") : read_file(entry.path());
  }
  return tree;
}

}  // namespace velmora::testing
