#pragma once
// The handle of one Zedorizid project: its root folder and the fixed places of the
// configuration files under it.
//
// A plain value: making one touches no file and does not check that the folder is a
// Zedorizid project. Every operation reads what it needs afresh; nothing is cached, so
// any thread may use it.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::project {

enum class VcsKind { Git, Tfvc, None };

class ZedorizidProject {
 public:
  explicit ZedorizidProject(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const noexcept { return root_; }

  // Fixed locations under the root, joined component by component (nothing is looked up).
  std::filesystem::path configuration_root() const;  // modules/configuration
  std::filesystem::path product_properties() const;  // modules/configuration/product.properties
  std::filesystem::path database_config_xml() const;  // .../config/database-config.xml
  std::filesystem::path log4j2_xml() const;           // .../config/logging/log4j2.xml
  std::filesystem::path endpoints_dir() const;  // .../external/Upgrade/BeforeStartingServer/Endpoints

  // The value of the first `product.name` line of product.properties, trimmed; a trailing
  // `#` or `;` comment is cut off. Fails with MissingFile when the file can't be found
  // (links followed), with the bounded read's errors, or with MissingProperty when no
  // line sets the key.
  Result<std::string> product_name() const;

  // Git for a .git entry, Tfvc for $tf or .scc, tried in the root and then in
  // modules/configuration; the first hit decides. Never fails: an error counts as absent.
  VcsKind detect_vcs_kind() const;

 private:
  std::filesystem::path root_;
};

// True when the name, trimmed of white space, is "policycenter" ignoring ASCII case.
bool is_policycenter_product_name(std::string_view name) noexcept;

}  // namespace velmora::project
