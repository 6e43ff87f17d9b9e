// The build-file phases of the Studio profile scan: the IntelliJ build and Gosu version of
// gw-build.gradle and the legacy build numbers of idea/build.txt and pom.xml. Each file must be
// a regular file (a link does not count) of at most the build-file bound; anything else is
// passed over without a trace beyond what the scan records.

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "ide_runtime/profile_scan.hpp"
#include "ide_runtime/text_lines.hpp"
#include "paths/display.hpp"
#include "project/bounded_read.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::ide_runtime::detail {
namespace {

struct GosuBranch {
  std::string_view prefix;
  std::string_view since;
  std::string_view until;
  std::uint32_t feature_version;
};
constexpr std::array<GosuBranch, 2> kGosuBranches = {{
    {"1.17.", "223.0", "223.*", 11},
    {"1.18.", "241.0", "241.*", 21},
}};

bool is_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole file as UTF-8 text, or nothing when it cannot be read within the bound.
std::optional<std::string> read_build_file(const std::filesystem::path& path) {
  auto content = project::read_bounded_project_text(path, kMaxProfileBuildFileBytes);
  if (!content) return std::nullopt;
  return std::move(*content);
}

void record_legacy_build(StudioProfileDefaults& defaults, const std::string& build, const std::string& source,
                         std::string_view reason) {
  defaults.profile.scanned_files.push_back(source);
  apply_java_requirement_from_intellij_build(defaults, build);
  push_intellij_compatibility_hint(defaults, build, std::nullopt, std::nullopt, source, reason);
  push_accepted_profile_hint(defaults.profile, "legacy_intellij_build", build, source, reason);
}

void scan_gosu_version(StudioProfileDefaults& defaults, const std::string& gosu, const std::string& source) {
  push_accepted_profile_hint(defaults.profile, "gosu_version", gosu, source, "gw_build_gradle_studio_version");
  const auto trimmed = text::trim(gosu);
  for (const auto& branch : kGosuBranches) {
    if (trimmed.size() < 5 || !trimmed.starts_with(branch.prefix)) continue;
    if (!defaults.java_runtime_requirement) {
      defaults.java_runtime_requirement = JavaRuntimeRequirement{branch.feature_version, false};
    }
    if (!defaults.build_script_intellij_build) {
      push_intellij_compatibility_hint(defaults, std::nullopt, std::string(branch.since), std::string(branch.until),
                                       source, "gosu_version_mapping");
      push_accepted_profile_hint(defaults.profile, "gosu_intellij_branch",
                                 fmt::format("since={};until={}", branch.since, branch.until), source,
                                 "gosu_version_mapping");
    }
    return;
  }
  push_rejected_profile_hint(defaults.profile, "gosu_intellij_branch", gosu, source, "unknown_gosu_version_mapping");
}

}  // namespace

void scan_gw_build_gradle(const std::filesystem::path& project_root, StudioProfileDefaults& defaults) {
  const auto path = project_root / "modules" / "script" / "gw-build.gradle";
  if (!is_plain_file(path)) return;
  const auto source = paths::display(path);
  defaults.profile.scanned_files.push_back(source);
  const auto content = read_build_file(path);
  if (!content) return;

  const auto major = parse_gradle_string_property(*content, "ijMajorVersion");
  const auto minor = parse_gradle_string_property(*content, "ijMinorVersion");
  const auto patch = parse_gradle_string_property(*content, "ijPatchVersion");
  if (major && minor && patch) {
    auto build = fmt::format("{}.{}.{}", *major, *minor, *patch);
    defaults.build_script_intellij_build = build;
    apply_java_requirement_from_intellij_build(defaults, build);
    push_intellij_compatibility_hint(defaults, build, std::nullopt, std::nullopt, source,
                                     "gw_build_gradle_studio_version");
    push_accepted_profile_hint(defaults.profile, "intellij_build", std::move(build), source,
                               "gw_build_gradle_studio_version");
  }
  if (const auto gosu = parse_gradle_string_property(*content, "gosuVersion")) {
    scan_gosu_version(defaults, *gosu, source);
  }
}

void scan_legacy_build_numbers(const std::filesystem::path& project_root, StudioProfileDefaults& defaults) {
  const auto build_txt = project_root / "idea" / "build.txt";
  if (is_plain_file(build_txt)) {
    if (const auto content = read_build_file(build_txt)) {
      if (const auto build = normalize_intellij_build_number(*content)) {
        record_legacy_build(defaults, *build, paths::display(build_txt), "legacy_idea_build_txt");
      }
    }
  }

  const auto pom = project_root / "pom.xml";
  if (!is_plain_file(pom)) return;
  const auto content = read_build_file(pom);
  if (!content) return;
  const auto document = xml_metadata::parse(*content);
  if (!document) return;
  for (auto node : document->root().descendants()) {
    if (!node.has_local_name("idea.version")) continue;
    const auto value = text::trim(node.text().value_or(""));
    if (value.empty()) return;
    if (const auto build = normalize_intellij_build_number(value)) {
      record_legacy_build(defaults, *build, paths::display(pom), "legacy_pom_idea_version");
    }
    return;
  }
}

}  // namespace velmora::ide_runtime::detail
