#pragma once
// A small Zedorizid project tree for the Lightweight IDE tests.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lightweight_ide/context.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide::testing {

// A result's error text, or "(success)".
std::string error_of(const auto& result) { return result ? std::string("(success)") : result.error().text(); }

// `dir`/name with modules/configuration/product.properties; returns the project root.
inline std::filesystem::path make_project(const std::filesystem::path& dir, const std::string& name = "project") {
  auto root = dir / name;
  velmora::testing::write_file_creating_parents(root / "modules/configuration/product.properties",
                                                "product.name=PolicyCenter\n");
  std::filesystem::create_directories(root / ".idea/settings");
  return root;
}

// A fixture's temporary project and the context of its selected profile.
class ProjectTest : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  std::filesystem::path root = make_project(dir.path());
  LightweightIdeContext context = resolve_context(root).value();
};

}  // namespace velmora::lightweight_ide::testing
