/*
 * Judges whether the project side of the optimization is in force and explains what is lacking.
 * assess_state gathers issues from the persistent settings, the transaction phase, the generated
 * folders on disk with their exclusions in the module file, and the Studio runtime result. Most
 * problems become text in one detail message instead of stopping the check, so several can be
 * reported together. The outcome is active only when no issue was found and the settings are
 * managed.
 */
#include "lightweight_ide_project/assessment.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <vector>

#include "lightweight_ide/context.hpp"
#include "lightweight_ide_project/build_block.hpp"
#include "lightweight_ide_project/properties_registry.hpp"
#include "lightweight_ide_project/vcs_ownership.hpp"

namespace velmora::lightweight_ide_project {
namespace {

// Relative to modules/configuration, which is also what $MODULE_DIR$ stands for in the module
// file, so these strings can be compared directly with the stripped exclusion URLs.
constexpr std::array<std::string_view, 2> kGeneratedFolders = {"webresources/node_modules",
                                                               "deploy/resources/node_modules"};
constexpr std::string_view kModuleFile = "modules/configuration/configuration.iml";
constexpr std::string_view kModuleDirUrl = "file://$MODULE_DIR$";

// Rejects NUL bytes and backslashes first, so the plain-path test and the later comparison deal
// with forward-slash paths alone.
bool clean_relative(std::string_view rest) {
  return rest.find('\0') == std::string_view::npos && rest.find('\\') == std::string_view::npos &&
         lightweight_ide::is_plain_relative_path(rest);
}

// Looks at direct children only, so an element of the same name nested deeper is not picked up.
std::vector<xml_metadata::Node> child_elements(const xml_metadata::Node& parent, std::string_view name) {
  std::vector<xml_metadata::Node> found;
  for (auto child : parent.children()) {
    if (child.has_local_name(name)) found.push_back(child);
  }
  return found;
}

// The issue of the module file's exclusions for the present folders, or none.
Result<std::optional<std::string>> module_exclusion_issue(const std::filesystem::path& project_root,
                                                          const std::vector<std::string_view>& present) {
  using Issue = std::optional<std::string>;
  auto text = read_optional_utf8(project_root, project_root / kModuleFile, kBuildScriptLimit,
                                 "Lightweight IDE generated module exclusions");
  // A file that cannot be read, is absent or is malformed becomes an issue, not an error, so
  // assess_state can still report its other findings.
  if (!text) return Issue(text.error().text());
  if (!*text) return Issue(fmt::format("required generated file `{}` does not exist", kModuleFile));
  auto document = xml_metadata::parse(**text);
  if (!document) return Issue(fmt::format("`{}` is malformed XML: {}", kModuleFile, document.error().text()));
  auto root = document->root_element();
  if (!root.has_local_name("module")) return Issue(fmt::format("`{}` does not have a module root", kModuleFile));
  std::vector<xml_metadata::Node> managers;
  for (auto component : child_elements(root, "component")) {
    if (component.attribute("name") == "NewModuleRootManager") managers.push_back(component);
  }
  // None and several are both refused: with duplicates it would be unclear whose exclusions count.
  // The content root below follows the same rule.
  if (managers.size() != 1) {
    return Issue(fmt::format("`{}` does not have one unambiguous NewModuleRootManager", kModuleFile));
  }
  auto contents = child_elements(managers.front(), "content");
  if (contents.size() != 1)
    return Issue(fmt::format("`{}` does not have one unambiguous module content root", kModuleFile));
  auto url = contents.front().attribute("url");
  // A missing url attribute fails both comparisons and is refused too. A trailing slash is
  // accepted as the same root.
  if (url != kModuleDirUrl && url != std::string(kModuleDirUrl) + "/") {
    return Issue(fmt::format("`{}` has an unsupported module content root", kModuleFile));
  }
  std::set<std::string> exclusions;
  const auto prefix = std::string(kModuleDirUrl) + "/";
  for (auto folder : child_elements(contents.front(), "excludeFolder")) {
    auto folder_url = folder.attribute("url");
    // One bad entry rejects the file, even if the other entries would cover the folders.
    if (!folder_url || !folder_url->starts_with(prefix) || !clean_relative(folder_url->substr(prefix.size()))) {
      return Issue(fmt::format("`{}` contains an invalid excludeFolder URL", kModuleFile));
    }
    exclusions.emplace(folder_url->substr(prefix.size()));
  }
  for (auto wanted : present) {
    // An excluded parent covers its subfolders, but only at a path separator. `deploy/resources`
    // covers `deploy/resources/node_modules` because character 16 is a slash; `deploy/res` does
    // not, as character 10 is `o`. Testing equality first keeps that index inside the string.
    const bool covered = std::any_of(exclusions.begin(), exclusions.end(), [&](const std::string& exclusion) {
      return wanted == exclusion || (wanted.starts_with(exclusion) && wanted[exclusion.size()] == '/');
    });
    if (!covered)
      return Issue(fmt::format("`{}` does not yet exclude `modules/configuration/{}`", kModuleFile, wanted));
  }
  return Issue();
}

// Decides whether an earlier runtime confirmation still holds for this Studio. When the current
// build is unknown the build comparison is skipped, but the app path must match regardless.
bool proof_matches(const ProjectOptimizationContext& context, const ProjectOptimizationState& state,
                   const std::optional<std::string>& ide_app_path) {
  if (!state.runtime_proof) return false;
  const auto& proof = *state.runtime_proof;
  if (context.studio_build &&
      (!proof.verified_ide_build || !same_studio_build(*proof.verified_ide_build, *context.studio_build))) {
    return false;
  }
  return proof.verified_ide_app_path == ide_app_path;
}

}  // namespace

Result<ProjectOptimizationOutcome> assess_state(const ProjectOptimizationContext& context, const LoadedState& loaded,
                                                int runtime_status, const std::optional<std::string>& ide_app_path,
                                                bool dry_run) {
  const auto& state = loaded.state;
  auto verdict = TRY(persistent_settings_are_managed(context, state));
  auto issues = verdict.issues;
  // A dry run leaves this issue out, so a prepared transaction does not by itself make the
  // previewed result partial.
  if (!dry_run && state.phase == ProjectOptimizationPhase::prepared) {
    issues.emplace_back("the project-settings transaction is recoverably incomplete");
  }
  std::vector<std::string_view> present;
  const auto module_dir = context.project_root / "modules/configuration";
  for (auto folder : kGeneratedFolders) {
    struct stat metadata {};
    // lstat does not follow links, so a symbolic link to a directory is reported as not being a
    // real directory.
    if (::lstat((module_dir / folder).c_str(), &metadata) != 0) {
      // Saved at once, because later calls may overwrite errno.
      const int error = errno;
      // A folder that does not exist needs no exclusion. Other failures are issues, since the
      // folder might be there.
      if (error == ENOENT) continue;
      issues.push_back(fmt::format("`modules/configuration/{}` could not be verified: {}", folder,
                                   VelmoraError::io_errno(error).text()));
    } else if (!S_ISDIR(metadata.st_mode)) {
      issues.push_back(fmt::format("`modules/configuration/{}` is not a real directory", folder));
    } else {
      present.push_back(folder);
    }
  }
  // With neither folder present the module file is not read, so its absence is no issue then.
  if (!present.empty()) {
    if (auto issue = TRY(module_exclusion_issue(context.project_root, present))) issues.push_back(std::move(*issue));
  }
  // Zero falls back on the recorded proof. One adds no issue, while two, three and higher values
  // each have their own explanation.
  if (runtime_status == 0) {
    if (!proof_matches(context, state, ide_app_path)) {
      issues.emplace_back(
          "`-XX:+UseStringDeduplication` is prepared for the next exact Studio launch but has not yet been "
          "runtime-confirmed");
    }
  } else if (runtime_status == 2) {
    issues.emplace_back(
        "the running exact Studio process does not have `-XX:+UseStringDeduplication`; close it and use Open IDE "
        "again");
  } else if (runtime_status == 3) {
    issues.emplace_back(
        "the running Studio JVM arguments could not be read, so `-XX:+UseStringDeduplication` is "
        "unverified");
  } else if (runtime_status >= 4) {
    issues.emplace_back("the exact Studio runtime proof for `-XX:+UseStringDeduplication` is ambiguous");
  }
  ProjectOptimizationOutcome outcome;
  if (!issues.empty()) {
    outcome.detail = fmt::format("Lightweight IDE optimization is partially active: {}", fmt::join(issues, "; "));
  }
  // The result here is active or partial, not inactive. Unmanaged settings without an issue give
  // partial with no detail, for which finalize_composite_report supplies a general text.
  outcome.status =
      issues.empty() && verdict.managed ? ProjectOptimizationStatus::active : ProjectOptimizationStatus::partial;
  return outcome;
}

}  // namespace velmora::lightweight_ide_project
