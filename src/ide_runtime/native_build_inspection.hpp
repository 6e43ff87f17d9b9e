#pragma once
// The file-side inspections a native Studio build starts from: the selected IDE's verified
// executable, and a project-local profile directory named by a property of the project's
// idea.properties. An unavailable outcome carries its reason; an error stops the request.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "ide_runtime/records.hpp"

namespace velmora::ide_runtime {

struct ReadyIdeScriptExecutable {
  std::filesystem::path path;
};
struct UnavailableNativeRoute {
  std::string reason;
};
using IdeScriptExecutableInspection = std::variant<ReadyIdeScriptExecutable, UnavailableNativeRoute>;

Result<IdeScriptExecutableInspection> inspect_ide_script_executable(const IdeInstallation& installation);

// The canonical directory the property names, strictly below the root; nothing for an absent,
// blank or not yet existing value; "native IntelliJ Build Project refuses `{key}` outside
// `{root}`" for one outside, before or after resolving links.
Result<std::optional<std::filesystem::path>> project_local_idea_profile_path(
    const std::filesystem::path& project_root, const std::filesystem::path& properties_path, std::string_view key);

}  // namespace velmora::ide_runtime
