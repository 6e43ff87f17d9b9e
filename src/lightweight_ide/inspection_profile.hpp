#pragma once
// The project's active inspection profile, as Studio selects it: the selector
// `.idea/inspectionProfiles/profiles_settings.xml`, the candidate profile files of that directory
// (walked through no-follow descriptors, each read twice as a stable snapshot), and one
// observation of the chosen profile with the byte ranges of every flag, severity and lock value
// that the allowlist renderings splice.
//
// A profile that cannot be resolved safely (an application-level profile, a missing or unsafe
// directory, an invalid or changing candidate, no match or several) is an observation carrying
// `unresolved_reason`, not an error. Input/output failures outside the enumeration and faults of
// the chosen file are errors. Takes no lock; callers hold the project and profile locks.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "platform/unique_fd.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::lightweight_ide {

inline constexpr std::string_view kInspectionMarkerPrefix = "velmora:lightweight-ide-inspections:";
inline constexpr std::size_t kInspectionProfileLimit = 2'097'152;
inline constexpr std::size_t kInspectionDirectoryEntryLimit = 128;
inline constexpr std::size_t kInspectionAggregateLimit = 16'777'216;
inline constexpr std::size_t kInspectionToolLimit = 4'096;

struct InspectionProfileSelection {
  std::string name;
  std::optional<std::string> selector_text;
  bool project_level = true;
  bool operator==(const InspectionProfileSelection&) const = default;
};

struct ObservedInspectionBoolean {
  std::string inspection_id;
  xml_metadata::SourceRange value_range;
  bool value = false;
};

struct ObservedInspectionLevel {
  std::string inspection_id;
  std::string value;
  xml_metadata::SourceRange value_range;
};

struct ObservedInspectionAttributeInsertion {
  std::string text;  // begins with a space
  std::size_t offset = 0;
};

struct ObservedInspectionProfile {
  std::optional<xml_metadata::SourceRange> root_range;
  std::optional<xml_metadata::SourceRange> profile_range;
  std::optional<xml_metadata::SourceRange> lock_value_range;
  std::optional<std::size_t> lock_insertion_offset;
  std::optional<xml_metadata::SourceRange> marker_range;
  std::vector<std::string> inspection_ids;  // each sorted by byte order
  std::vector<std::string> flagged_ids;
  std::vector<std::string> active_ids;
  std::vector<std::string> drift_ids;
  std::vector<ObservedInspectionBoolean> booleans;  // document order
  std::vector<ObservedInspectionLevel> levels;
  std::vector<ObservedInspectionAttributeInsertion> attribute_insertions;
  std::optional<std::string> text;
  std::optional<std::filesystem::path> path;
  std::optional<std::string> relative_path;
  std::optional<std::string> profile_name;
  std::optional<std::string> selector_text;
  std::optional<std::string> unresolved_reason;
  std::optional<std::string> transaction_id;
  std::size_t inspection_tool_count = 0;
  bool locked = false;
};

// The open `.idea/inspectionProfiles` and the identities of the project root, `.idea` and it.
struct OpenedInspectionProfilesDirectory {
  platform::UniqueFd descriptor;
  std::vector<struct stat> identities;
};

Result<InspectionProfileSelection> read_inspection_profile_selection(const LightweightIdeContext& context);

Result<ObservedInspectionProfile> read_observed_inspection_profile_for_context(const LightweightIdeContext& context);

Result<OpenedInspectionProfilesDirectory> open_inspection_profiles_directory(const LightweightIdeContext& context);

// The observation of one profile text (absent: the unresolved "missing" form); `label` names it in
// messages. `path`, `relative_path` and `selector_text` stay absent.
Result<ObservedInspectionProfile> inspect_inspection_profile_xml(const std::optional<std::string>& text,
                                                                 std::string_view label);

Result<xml_metadata::Node> inspection_profile_node(const xml_metadata::Document& document, std::string_view label);

Result<std::string> inspection_profile_name_from_node(const xml_metadata::Node& profile, std::string_view label);

// 1 to 512 bytes, no control character.
Status validate_inspection_profile_name(std::string_view name, std::string_view label);

Result<std::optional<ObservedInspectionBoolean>> observed_inspection_boolean(const xml_metadata::Node& element,
                                                                             std::string_view attribute,
                                                                             std::string_view inspection_id,
                                                                             std::string_view text,
                                                                             std::string_view label);

Result<std::optional<ObservedInspectionLevel>> observed_inspection_level(const xml_metadata::Node& element,
                                                                         std::string_view inspection_id,
                                                                         std::string_view text, std::string_view label);

// Where an attribute may be inserted into the element's opening tag.
Result<std::size_t> inspection_attribute_insertion_offset(const xml_metadata::Node& element, std::string_view text,
                                                          std::string_view label);

// The profile file a restoration state names, back as an absolute path below the profiles directory.
Result<std::filesystem::path> inspection_profile_path_from_relative(const LightweightIdeContext& context,
                                                                    std::string_view relative_path);

}  // namespace velmora::lightweight_ide
