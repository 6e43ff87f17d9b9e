#include "database/bundle/sql_bundle.hpp"

#include <nlohmann/json.hpp>

#include "database/output/project_artifact.hpp"

namespace velmora::database::bundle {

std::string_view bundle_size_text(BundleSize size) { return size == BundleSize::mini ? "mini" : "nano"; }

std::optional<BundleSize> parse_bundle_size(std::string_view text) {
  if (text == "mini") return BundleSize::mini;
  if (text == "nano") return BundleSize::nano;
  return std::nullopt;
}

std::filesystem::path sql_bundle_output_directory(const std::filesystem::path& project_root, BundleSize size) {
  return project_root / "sql_scripts" / (size == BundleSize::mini ? "mini_scripts" : "nano_scripts");
}

Result<std::vector<std::string>> clear_known_sql_bundle_files(const std::filesystem::path& project_root,
                                                              BundleSize size, std::string_view label) {
  const std::filesystem::path directory = sql_bundle_output_directory(project_root, size);
  std::vector<std::string> removed;
  for (const auto& file : bundle_files(size)) {
    if (TRY(output::remove_project_artifact_if_exists(project_root, directory / file.file_name, label))) {
      removed.emplace_back(file.file_name);
    }
  }
  return removed;
}

void to_json(nlohmann::ordered_json& out, const SqlBundleSkippedFile& skipped) {
  out = nlohmann::ordered_json::object();
  out["file_name"] = skipped.file_name;
  out["reason"] = skipped.reason;
}

}  // namespace velmora::database::bundle
