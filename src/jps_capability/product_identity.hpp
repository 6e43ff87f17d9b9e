#pragma once
// Which IDE installation this is, read from its "Resources/product-info.json" through a stable,
// bounded read: only IntelliJ IDEA Community ("IC") is supported. Pure functions of the file;
// nothing is cached.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::headless_jps::dynamic_capability {

struct IdeProductIdentity {
  std::string product_code;  // always "IC"
  std::string version;
  std::string build_number;
  std::string product_build;  // "IC-<build number>"
  std::vector<std::string> bundled_plugins;
  std::set<std::string> bundled_plugin_ids;
  std::set<std::string> modules;
  bool operator==(const IdeProductIdentity&) const = default;
};

inline constexpr std::uint64_t PRODUCT_INFO_MAX_BYTES = 2'097'152;

Result<IdeProductIdentity> read_product_identity(const std::filesystem::path& ide_home);
Result<IdeProductIdentity> parse_product_identity(std::string_view bytes, const std::filesystem::path& path);

}  // namespace velmora::headless_jps::dynamic_capability
