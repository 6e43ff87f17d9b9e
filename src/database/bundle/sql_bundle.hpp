#pragma once
// The cleanup bundles' layout: the two sizes with their numbered files (bundle_files.hpp), the
// output folder, and the clearing of known files (never any other file of the folder).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "database/bundle/bundle_files.hpp"
#include "error/result.hpp"

namespace velmora::database::bundle {

std::string_view bundle_size_text(BundleSize size);
std::optional<BundleSize> parse_bundle_size(std::string_view text);

// <project root>/sql_scripts/mini_scripts or .../nano_scripts; no file-system access.
std::filesystem::path sql_bundle_output_directory(const std::filesystem::path& project_root, BundleSize size);

// Removes each known file of the size that exists in its folder, in table order; the names removed.
// The first failure ends the clearing (what was removed stays removed).
Result<std::vector<std::string>> clear_known_sql_bundle_files(const std::filesystem::path& project_root,
                                                              BundleSize size, std::string_view label);

struct SqlBundleSkippedFile {
  std::string file_name;
  std::string reason;

  static SqlBundleSkippedFile make(std::string_view file_name, std::string_view reason) {
    return {std::string(file_name), std::string(reason)};
  }
  bool operator==(const SqlBundleSkippedFile&) const = default;
};
// {"file_name": …, "reason": …}
void to_json(nlohmann::ordered_json& out, const SqlBundleSkippedFile& skipped);

}  // namespace velmora::database::bundle
