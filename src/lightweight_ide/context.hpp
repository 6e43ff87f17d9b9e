#pragma once
// The project and Studio profile of one Lightweight IDE operation.
//
// A context is resolved without locks and never cached: commands resolve it, take the locks
// named by its identities, and resolve it again. Nothing here writes to disk. Every failure is
// a Message error with the texts below, or an Io error of a metadata or canonicalisation call.
// Path containment is tested component by component, never as a string prefix.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::lightweight_ide {

struct LightweightIdeContext {
  std::filesystem::path project_root;  // canonical, valid UTF-8
  std::string project_root_id;
  std::string profile_config_relative_path;  // "." or plain names joined with "/"
  std::filesystem::path profile_config_dir;  // canonical; its tail may not exist yet
  std::string profile_config_id;
  std::filesystem::path ui_lnf_path;
  std::filesystem::path editor_settings_path;
  std::filesystem::path advanced_settings_path;
  std::filesystem::path ide_general_path;
  std::filesystem::path recent_projects_path;
  std::filesystem::path inspection_profiles_dir;
  std::filesystem::path inspection_profiles_settings_path;
  std::filesystem::path provenance_path;
  std::filesystem::path editor_provenance_path;
  std::filesystem::path extended_provenance_path;
  std::filesystem::path inspection_provenance_path;
  std::filesystem::path owner_pointer_path;
  std::optional<std::string> ide_build;
  std::optional<std::filesystem::path> launch_verified_ide_app_path;
  bool canonical_gwb_launch = false;
};

// The context of the profile the project's `.idea/settings/idea.properties` selects, with the
// IDE build Studio recorded for this exact project in the profile's recent-project metadata.
Result<LightweightIdeContext> resolve_context(const std::filesystem::path& project_root);

// The context of an explicit profile directory; `project_root` is what validate_project_root
// returned. `ide_build` and `launch_verified_ide_app_path` are absent, `canonical_gwb_launch` false.
Result<LightweightIdeContext> resolve_context_for_profile_path(const std::filesystem::path& project_root,
                                                               const std::filesystem::path& profile);

// The canonical root of a real, narrow project carrying modules/configuration/product.properties.
Result<std::filesystem::path> validate_project_root(const std::filesystem::path& path);

// Every directory from below `root` down to and including `path` is a real directory (with
// `allow_missing`, the rest of the chain may be missing).
Status validate_directory_chain(const std::filesystem::path& root, const std::filesystem::path& path,
                                bool allow_missing);

// The canonical form of a path whose tail may not exist.
Result<std::filesystem::path> canonicalize_existing_prefix(const std::filesystem::path& path);

// Lexical normalisation: "." dropped, ".." removing the last kept name; no file-system access.
Result<std::filesystem::path> normalize_path(const std::filesystem::path& path);

Result<std::string> normalized_profile_relative_path(const std::filesystem::path& project_root,
                                                     const std::filesystem::path& profile);

// SHA-256 of the path's raw bytes, 64 lowercase hexadecimal digits.
std::string project_root_identity(const std::filesystem::path& path);

bool contexts_share_profile(const LightweightIdeContext& a, const LightweightIdeContext& b);

// HOME, else USERPROFILE, as raw text; absent when neither is set.
std::optional<std::string> local_home_dir();

// True when `path` equals `root` or lies below it, compared component by component.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

// True when `text` is one or more plain names joined by "/": not absolute, no empty, "." or ".." name.
bool is_plain_relative_path(std::string_view text);

// True when both paths have the same components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// What the profile's recentProjects.xml says of this exact project.
struct RecentProjectResolution {
  bool exact = false;
  std::optional<std::string> project_workspace_id;  // exact only; valid by valid_workspace_id
  std::optional<std::string> build;                 // exact only; a validated build number
  std::string reason;                               // unavailable only
};

Result<RecentProjectResolution> resolve_recent_project_metadata(const LightweightIdeContext& context);

// Expands "$USER_HOME$" keys against `home`; nothing for an empty or relative key, or a home key
// without a home.
Result<std::optional<std::filesystem::path>> expand_recent_project_key(std::string_view key,
                                                                       const std::optional<std::string>& home);

// 1 to 255 bytes forming exactly one plain path name (a trailing separator or "." ignored).
bool valid_workspace_id(std::string_view text);

// The one value of the element's direct `option` children named `option_name`.
Result<std::optional<std::string>> unique_direct_option_value(const xml_metadata::Node& element,
                                                              std::string_view option_name);

// The build number without its optional "IC-" prefix, or the refusal.
Result<std::string> validate_launch_verified_ide_build(std::string_view text);

}  // namespace velmora::lightweight_ide
