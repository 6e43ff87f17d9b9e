#pragma once
// The Studio launch profile scan: what a project's own Studio launchers, build scripts and
// plug-in archives declare about its IDE application and Java. Files are read as text and
// nothing is run; only literal assignments of a small allow-list of variables are accepted,
// anything a shell would have to evaluate is refused (and its value never shown).
//
// Every function here is synchronous, takes no lock and keeps no state between calls.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "ide_runtime/version_rules.hpp"

namespace velmora::ide_runtime {

// One accepted or refused item of the scan.
struct OpenIdeProfileHint {
  std::string key;
  std::string value;   // "<redacted>" for a refused assignment
  std::string source;  // a file's display form, or "{launcher}:{line}"
  std::string status;  // "accepted" or "rejected"
  std::string reason;  // the hint code
  bool operator==(const OpenIdeProfileHint&) const = default;
};

// The reportable part of the scan. The scan leaves the selected IDE members absent; the
// Studio launch fills them.
struct OpenIdeProfileResolution {
  std::vector<std::string> scanned_files;
  std::vector<OpenIdeProfileHint> accepted_hints;
  std::vector<OpenIdeProfileHint> rejected_hints;
  std::vector<std::string> patch_hints;
  std::optional<std::string> selected_ide_app_path;
  std::optional<std::string> selected_ide_source;
  std::optional<std::string> java_requirement;
  bool modeled_gradle_studio = false;
  bool operator==(const OpenIdeProfileResolution&) const = default;
};

// Members in order; empty lists and absent values are left out, the flag always written.
void to_json(nlohmann::ordered_json& out, const OpenIdeProfileHint& hint);
void to_json(nlohmann::ordered_json& out, const OpenIdeProfileResolution& resolution);

// The whole result of the scan (in memory only).
struct StudioProfileDefaults {
  OpenIdeProfileResolution profile;
  std::vector<IntellijCompatibilityHint> intellij_compatibility_hints;
  std::optional<std::filesystem::path> idea_home_app_path;
  std::optional<std::string> idea_home_source;  // present exactly when idea_home_app_path is
  std::optional<std::string> build_script_intellij_build;
  std::optional<JavaRuntimeRequirement> java_runtime_requirement;  // never replaced once set
  std::map<std::string, std::filesystem::path> java_homes;         // key -> Java home, keys by bytes
  bool modeled_gradle_studio = false;
  bool legacy_launchers_present = false;
};

// Launchers are refused above this size (a file of exactly this size is read).
inline constexpr std::uintmax_t kMaxProfileLauncherBytes = 262'144;
// Build files of the scan (gw-build.gradle, idea/build.txt, pom.xml) over this size are
// passed over like unreadable ones.
inline constexpr std::uintmax_t kMaxProfileBuildFileBytes = 4'194'304;

// Scans the project's launchers ("start.sh", "StartStudio.command", "studio.sh"),
// modules/script/gw-build.gradle, the Studio plug-in archives, idea/build.txt and pom.xml.
// Never fails: every problem is a refused hint or is passed over. Blocks on file reads.
StudioProfileDefaults resolve_studio_profile_defaults(const std::filesystem::path& project_root);

// The Java home the launchers name that fits the requirement, with the key that named it:
// the well-known keys first, then every key in ascending order. Errors of the home test count
// as a mismatch. Reads each candidate home's release file.
std::optional<std::pair<std::filesystem::path, std::string>> resolve_profile_java_runtime(
    const StudioProfileDefaults& defaults);

// Appends one hint with status "accepted" / "rejected".
void push_accepted_profile_hint(OpenIdeProfileResolution& resolution, std::string_view key, std::string value,
                                std::string source, std::string_view reason);
void push_rejected_profile_hint(OpenIdeProfileResolution& resolution, std::string_view key, std::string value,
                                std::string source, std::string_view reason);

// "PROJECT_JAVA_HOME", "IDEA_HOME", "JAVA_HOME", "JAVA{digits}_HOME", "JAVA{digits}_AMD64_HOME".
bool is_allowed_studio_profile_env_key(std::string_view key);

// The value of `key` in a Studio idea.properties file: absent when the file cannot be examined
// or is not a regular file; an I/O error when a regular file cannot be read as UTF-8; the
// message "Studio idea.properties file `{}` contains multiple `{}` entries" when the key occurs
// twice.
Result<std::optional<std::string>> read_idea_properties_value(const std::filesystem::path& file, std::string_view key);
Result<std::optional<std::string>> read_idea_properties_value_from_raw(std::string_view text, std::string_view key,
                                                                       const std::filesystem::path& file);

// Records one compatibility hint: exact and since normalised, until normalised or kept as a
// branch pattern ("223.*"); nothing stored when all three come out absent or an equal hint
// is already held.
void push_intellij_compatibility_hint(StudioProfileDefaults& defaults, const std::optional<std::string>& exact,
                                      const std::optional<std::string>& since, const std::optional<std::string>& until,
                                      std::string_view source, std::string_view reason);

// Sets the Java requirement from an IntelliJ build's branch when none is set yet.
void apply_java_requirement_from_intellij_build(StudioProfileDefaults& defaults, std::string_view build);

// Replaces "$PROJECT_DIR$" and "$USER_HOME$" (HOME from the environment) in a raw path text.
std::filesystem::path expand_intellij_path(std::string_view raw, const std::filesystem::path& project_root);

// The plug-in phase of the scan: accepted hints from the Studio plug-in archives of the four
// library directories. No result and no failure.
void collect_plugin_studio_profile_hints(const std::filesystem::path& project_root, StudioProfileDefaults& defaults);

// Descriptor and manifest entries of a plug-in archive over this size are treated as
// unreadable (the archive then leaves its fallback hint).
inline constexpr std::size_t kMaxPluginMetadataEntryBytes = 4'194'304;

}  // namespace velmora::ide_runtime
