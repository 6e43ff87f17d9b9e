#pragma once
// The text machinery of the project layer's two files: the `idea.cycle.buffer.size` line of the
// project's `.idea/settings/idea.properties` (Java properties, scanned line by line with their
// escapes) and the tracked VCS log Registry entries of the profile's `options/ide.general.xml`.
// Observations keep exact byte ranges; every rendering splices them and leaves every other byte
// as it was. Nothing here writes a file. Pure apart from the two bounded reads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "lightweight_ide_project/project_context.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::lightweight_ide_project {

inline constexpr std::string_view kCycleBufferKey = "idea.cycle.buffer.size";
inline constexpr std::string_view kCycleBufferValue = "8192";
inline constexpr std::string_view kKeepUpToDateKey = "vcs.log.keep.up.to.date";
inline constexpr std::string_view kIndexGitKey = "vcs.log.index.git";
inline constexpr std::string_view kIndexEnableKey = "vcs.log.index.enable";
inline constexpr std::uint64_t kProjectSettingsFileLimit = 262'144;

struct PropertyLine {
  std::string raw;  // with its terminator
  std::string value;
  std::size_t start = 0;
  std::size_t end = 0;
};

struct PropertyObservation {
  std::optional<std::string> text;
  std::optional<PropertyLine> line;
};

struct RegistryEntry {
  std::string xml;
  std::size_t start = 0;
  std::size_t end = 0;
  bool value = false;
};

struct RegistryObservation {
  std::optional<xml_metadata::SourceRange> root;
  std::optional<xml_metadata::SourceRange> component;
  std::optional<std::string> text;
  std::map<std::string, RegistryEntry> entries;  // tracked keys only
  bool file_empty = false;
  bool root_empty = false;
  bool root_bare = false;
  bool root_self_closing = false;
  bool component_empty = false;
  bool component_self_closing = false;
  bool component_bare = false;
};

std::filesystem::path studio_properties_path(const std::filesystem::path& project_root);
std::filesystem::path registry_settings_path(const ProjectOptimizationContext& context);

// A bounded, confined, ordinary read; "{label} `{path}` is not valid UTF-8" for other bytes.
Result<std::optional<std::string>> read_optional_utf8(const std::filesystem::path& root,
                                                      const std::filesystem::path& path, std::uint64_t max_bytes,
                                                      std::string_view label);

Result<PropertyObservation> read_properties(const std::filesystem::path& project_root);
Result<PropertyObservation> inspect_properties(const std::optional<std::string>& text, std::string_view label);
Result<std::string> decode_property_token(std::string_view token, std::string_view label);

Result<RegistryObservation> read_registry(const ProjectOptimizationContext& context);
Result<RegistryObservation> inspect_registry(const std::optional<std::string>& text, std::string_view label);

// `<entry key="{key}" value="false" />`.
std::string managed_registry_entry(std::string_view key);

Result<std::string> render_registry_value(const RegistryObservation& observation, std::string_view key);
Result<std::string> render_restored_registry_entry(const RegistryObservation& observation, std::string_view key,
                                                   const std::optional<std::string>& captured);
Result<std::string> insert_xml_child(std::string_view text, xml_metadata::SourceRange element, std::string_view name,
                                     std::string_view child);
Result<std::string> collapse_empty_element(std::string_view text, xml_metadata::SourceRange element,
                                           std::string_view name);
Result<bool> element_has_empty_lexical_body(std::string_view text, xml_metadata::SourceRange element,
                                            std::string_view name);
bool element_is_self_closing(std::string_view text, xml_metadata::SourceRange element);

bool registry_entry_matches_managed(const std::optional<RegistryEntry>& entry, std::string_view key);
bool registry_entry_matches_original(const std::optional<RegistryEntry>& entry,
                                     const std::optional<std::string>& captured);
Status validate_stored_registry_entry(std::string_view key, std::string_view captured);

// The index key of the verified Studio build: branch 223 `vcs.log.index.git`, 241
// `vcs.log.index.enable`, otherwise none.
std::optional<std::string_view> validated_context_vcs_index_key(const std::optional<std::string>& build);

Status validate_optional_text_candidate(const std::optional<std::string>& text, std::uint64_t bound,
                                        std::string_view label);

// The enable edits applied to the profile layers' candidate of ide.general.xml, as a dry run.
Status preflight_combined_registry_enable(const ProjectOptimizationContext& context,
                                          const std::optional<std::string>& candidate);

// The observation's entry for the key, if any.
std::optional<RegistryEntry> registry_entry(const RegistryObservation& observation, std::string_view key);

}  // namespace velmora::lightweight_ide_project
