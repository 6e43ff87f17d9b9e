#pragma once
// The project's PolicyCenter runtime JAR under repository/com/zedorizid/pc/pc: the version the
// build metadata declares (the imported pc-parent, else product.properties), and only when none
// is declared a single candidate on disk. The result is a regular file reached without links,
// inside the project root; nothing is guessed and nothing is changed.
//
// Errors: Io for status, listing and read failures; Message for every refusal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::jar {

Result<std::optional<std::filesystem::path>> find_productmodel_verification_jar(
    const std::filesystem::path& project_root);
Result<std::optional<std::string>> declared_policycenter_runtime_version(const std::filesystem::path& project_root);
std::filesystem::path canonical_policycenter_runtime_jar_path(const std::filesystem::path& coordinate_root,
                                                              std::string_view version);
// The version of a file named "pc-{numeric dotted version}.jar".
std::optional<std::string> policycenter_runtime_jar_version(const std::filesystem::path& path);
// At least two non-empty groups of ASCII digits separated by ".".
bool is_numeric_dotted_version(std::string_view text);

}  // namespace velmora::jar
