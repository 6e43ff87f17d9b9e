#pragma once
// Small Zedorizid project trees for the classification and cache tests.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace velmora::ide_discovery::test {

// root/modules/configuration/product.properties with the given text; returns the root.
inline std::filesystem::path make_project(const std::filesystem::path& root, std::string_view properties) {
  std::filesystem::create_directories(root / "modules/configuration");
  testing::write_file(root / "modules/configuration/product.properties", properties);
  return root;
}

inline std::string product(std::string_view name) {
  return "product.name=" + std::string(name) +
         "\nproduct.majorversion=10\nproduct.minorversion=2\nproduct.patchversion=0\n";
}

// A logo file in the project's logos folder.
inline std::filesystem::path add_logo(const std::filesystem::path& root, std::string_view name) {
  const auto folder = root / "modules/configuration/webresources/logos";
  std::filesystem::create_directories(folder);
  testing::write_file(folder / name, "<svg/>");
  return folder / name;
}

}  // namespace velmora::ide_discovery::test
