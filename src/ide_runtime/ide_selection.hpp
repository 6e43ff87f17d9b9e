#pragma once
// The one IDE application that belongs to a project, chosen from an explicit application, the
// project's IDEA_HOME evidence and the IntelliJ compatibility hints of its Studio profile.
// When the evidence does not single one out the selection refuses with a message that tells
// the user what to select: work on one project must never touch a sibling IntelliJ IDEA.
//
// Around it, the checks the IDE actions run first: the project root test and the exact Studio
// build of an installation. Everything here reads (bundles, project files, and the known
// roots when the inventory is consulted), on the caller's thread, and caches nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/open_ide_diagnostic.hpp"
#include "ide_runtime/records.hpp"

namespace velmora::ide_runtime {

// The root must be a real directory (a link to one does not count) holding
// modules/configuration/product.properties as a regular file. Fails with the I/O error of
// examining the root, "project root `{}` must be a real directory" or "project root `{}` is
// not a Zedorizid project". Nothing is canonicalised.
[[nodiscard]] Status validate_zedorizid_project_root(const std::filesystem::path& project_root);

// The installation's build when its product code is exactly "IC" and its build number is a
// strict installation build without a product code.
std::optional<std::string> verified_zedorizid_studio_build_number(const IdeInstallation& installation);

// The same for an application path after validating the bundle; fails with the validation
// error or "selected IDE app `{}` does not provide an exact supported Studio build number".
[[nodiscard]] Result<std::string> verified_zedorizid_studio_build_for_app_path(const std::filesystem::path& app_path);

// The selected, validated installation and how it was selected ("explicit_ide_app_path",
// "project_profile_idea_home" or "project_compatibility_metadata"). Appends diagnostics to
// the caller's list along the way (they stay there on failure). Runs one fresh inventory only
// when hints exist and neither an explicit application nor IDEA_HOME decides.
[[nodiscard]] Result<std::pair<IdeInstallation, std::string>> resolve_exact_ide_installation(
    const StudioProfileDefaults& defaults, const std::optional<std::filesystem::path>& explicit_app,
    std::vector<OpenIdeDiagnostic>& diagnostics);

// The exact application path for a project: validates and canonicalises the root, scans its
// Studio profile and runs the exact selection (its diagnostics are discarded).
[[nodiscard]] Result<std::filesystem::path> resolve_exact_project_ide_app_path(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& explicit_app);

}  // namespace velmora::ide_runtime
