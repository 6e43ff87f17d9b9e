#pragma once
// The suite's side of the fuzz targets: every seed and every regression input of a target
// through its entry, each failure named by its file.

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::fuzz {

inline std::filesystem::path inputs_root() { return velmora::testing::fixture_dir() / ".." / "fuzz"; }

template <class Entry>
void replay_inputs(std::string_view target, Entry entry) {
  std::vector<std::filesystem::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    const auto dir = inputs_root() / kind / target;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
      if (item.is_regular_file()) files.push_back(item.path());
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no seed corpus for " << target;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    SCOPED_TRACE(file.string());
    entry(std::string_view(bytes));
  }
}

}  // namespace velmora::fuzz
