#pragma once
// The one IntelliJ IDEA Community installation a standalone build is launched from: the path the
// user gave, or the single verified "IC" installation the IDE inventory finds (several are refused,
// never chosen between). The IDE home is always the installation's Contents directory. Reads only.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/records.hpp"

namespace velmora::headless_jps {

// The path itself when its last component is "Contents", else the path joined with "Contents";
// canonical and a directory ("explicit IDE Contents").
Result<std::filesystem::path> canonical_explicit_ide_contents(const std::string& path);
// The product build ("IC-<build number>") of a supported IDE home.
Result<std::string> validate_supported_product(const std::filesystem::path& ide_home);
Result<std::filesystem::path> resolve_supported_ide_home(const std::optional<std::string>& explicit_ide_path);
// The discovery's choice among inventoried installations.
Result<std::filesystem::path> select_discovered_ide_home(
    const std::vector<ide_runtime::IdeInstallation>& installations);

}  // namespace velmora::headless_jps
