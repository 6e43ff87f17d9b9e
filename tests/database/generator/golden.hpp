/*
 * Locates a golden by its name, then either records the given script there or checks the script
 * against what is stored, so one call serves both jobs.
 */
#pragma once
// Golden scripts under tests/golden/database/: compared byte for byte, rewritten only when
// VELMORA_UPDATE_GOLDEN=1 is set.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace velmora::testing {

inline std::filesystem::path golden_path(std::string_view name) {
  return fixture_dir().parent_path() / "golden" / "database" / name;
}

inline void expect_golden(std::string_view name, const std::string& actual) {
  const std::filesystem::path path = golden_path(name);
  const char* update = std::getenv("VELMORA_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    write_file_creating_parents(path, actual);
    return;
  }
  // ASSERT_TRUE returns from this function only, so a missing golden fails the test while the
  // calling test body still goes on.
  ASSERT_TRUE(std::filesystem::exists(path)) << "no golden " << path << " (VELMORA_UPDATE_GOLDEN=1 writes it)";
  EXPECT_TRUE(read_file(path) == actual) << "the script differs from " << path;
}

}  // namespace velmora::testing
