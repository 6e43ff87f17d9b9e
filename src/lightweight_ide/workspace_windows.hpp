/*
 * Reads the active and visible attributes of window entries in workspace XML, edits them one at a
 * time and puts the earlier text back. An observation pairs the text of a file with byte positions
 * inside it. capture_workspace_original turns it into a stored form without positions, which can
 * outlive edits to the file. The render and restorability functions later take a new observation
 * together with those stored originals, so both sides describe the same windows.
 */
#pragma once
// The Project tool window of a project's workspace file in the Studio profile
// ("workspace/{id}.xml"): how the file for the exact project is found, its Project entries per
// window layout, the managed rendering (hidden and inactive) and the exact restore of the
// captured attribute texts. Works on text and bounded reads; writes nothing.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::lightweight_ide {

// Counted in bytes: 2 * 1024 * 1024, which is 2 MiB.
inline constexpr std::uint64_t kWorkspaceFileLimit = 2'097'152;

// Both positions index the text that was inspected. An edit earlier in that text that changes its
// length makes them stale, so a further edit needs a new observation.
struct ObservedAttribute {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string raw_xml;  // e.g. active="true"
  std::string value;
};

// One Project entry in one layout. An empty active or visible means that the entry does not carry
// the attribute, which differs from carrying it with the value false.
struct ObservedWorkspace {
  std::optional<ObservedAttribute> active;
  std::optional<ObservedAttribute> visible;
  std::string xml;  // the whole file as read
  std::string workspace_relative_path;
  std::string layout_tag;  // "layoutV2" or "layout"
  // Entry positions index the xml member above, so the two have to be kept and replaced together.
  std::size_t entry_start = 0;
  std::size_t entry_end = 0;
};

// kind decides which member to read: workspaces for resolved, reason for unverified, neither for
// no_persisted_override.
struct WorkspaceResolution {
  enum class Kind { resolved, no_persisted_override, unverified };
  Kind kind = Kind::no_persisted_override;
  std::vector<ObservedWorkspace> workspaces;  // resolved
  std::string reason;                         // unverified
};

// existed separates an attribute that was absent from one that was present. original_xml is kept
// beside value because the value true alone cannot tell active="true" from active='true'.
struct StoredAttributeOriginal {
  bool existed = false;
  std::optional<std::string> value;
  std::optional<std::string> original_xml;
  bool operator==(const StoredAttributeOriginal&) const = default;
};

// The path alone does not identify a window, since one file can hold entries for both layouts;
// layout_tag completes the key.
struct StoredWorkspaceOriginal {
  std::string workspace_relative_path;
  std::string layout_tag;
  StoredAttributeOriginal active;
  StoredAttributeOriginal visible;
  bool operator==(const StoredWorkspaceOriginal&) const = default;
};

Result<WorkspaceResolution> resolve_project_workspaces(const LightweightIdeContext& context,
                                                       const RecentProjectResolution& recent);
Result<std::vector<ObservedWorkspace>> inspect_project_workspace_xml(std::string_view text,
                                                                     std::string_view workspace_relative_path,
                                                                     std::string_view display_path);
Result<std::optional<ObservedAttribute>> observed_attribute(std::string_view text, const xml_metadata::Node& element,
                                                            std::string_view attribute_name);
Result<std::vector<ObservedWorkspace>> read_stored_project_workspaces(
    const LightweightIdeContext& context, const std::vector<StoredWorkspaceOriginal>& windows);
Result<std::filesystem::path> workspace_path_from_relative(const std::filesystem::path& profile_config_dir,
                                                           std::string_view workspace_relative_path);
bool workspace_windows_are_restorable(const std::vector<ObservedWorkspace>& observed,
                                      const std::vector<StoredWorkspaceOriginal>& windows);
Result<std::optional<std::string>> render_enabled_workspaces(const std::vector<ObservedWorkspace>& observed,
                                                             const std::vector<StoredWorkspaceOriginal>& windows);
// Addresses the entry by layout tag and attribute name instead of by position, so calls can be
// chained on text that an earlier call has already changed.
Result<std::string> upsert_workspace_attribute(std::string_view text, std::string_view layout_tag,
                                               std::string_view attribute_name);
Result<std::string> render_restored_workspaces(const std::vector<ObservedWorkspace>& observed,
                                               const std::vector<StoredWorkspaceOriginal>& windows);
Result<std::string> restore_workspace_attribute(std::string_view text, std::string_view layout_tag,
                                                std::string_view attribute_name,
                                                const StoredAttributeOriginal& original);
// entry_start and entry_end must come from this exact text, not from the text before another edit.
Result<std::string> insert_workspace_attribute(std::string_view text, std::size_t entry_start, std::size_t entry_end,
                                               std::string_view attribute_name, std::string_view original_xml);
std::string remove_workspace_attribute(std::string_view text, std::size_t start, std::size_t end);
StoredWorkspaceOriginal capture_workspace_original(const ObservedWorkspace& observed);
Status validate_stored_attribute(std::string_view attribute_name, const StoredAttributeOriginal& original);
// Absent, or exactly `{name}="false"`.
bool stored_attribute_is_managed(const std::optional<ObservedAttribute>& observed, std::string_view attribute_name);

}  // namespace velmora::lightweight_ide
