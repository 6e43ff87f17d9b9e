#pragma once
// The inherited restoration of an inspection profile that Studio rewrote while the mode managed
// it: from three snapshots (the stored original, the managed target rendered from it, the current
// file) it puts back only what the mode owns (`is_locked` on the profile, `enabled`,
// `enabled_by_default` and `level` on inspections the original listed and on their scopes, and the
// entries it inserted, recognised by a semantic signature) and keeps every other change. Any owned
// value that drifted is refused before a byte is written. Pure; the caller writes the text.

#include <compare>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/inspection_profile.hpp"
#include "lightweight_ide/inspection_state.hpp"

namespace velmora::lightweight_ide {

struct InspectionRestoreNodeKey {
  enum class Kind { profile, tool, scope };
  Kind kind = Kind::profile;
  std::string class_id;                   // tool and scope
  std::optional<std::string> scope_name;  // scope
  std::size_t occurrence = 0;             // scope: earlier scopes of that tool with the same name
  auto operator<=>(const InspectionRestoreNodeKey&) const = default;
};

struct InspectionRestoreAttributeKey {
  std::string name;
  InspectionRestoreNodeKey node;
  auto operator<=>(const InspectionRestoreAttributeKey&) const = default;
};

struct InspectionRestoreAttribute {
  std::string raw;  // name, equals sign and quoted value as written
  std::string value;
  xml_metadata::SourceRange range;
};

struct InspectionRestoreSnapshot {
  std::map<InspectionRestoreNodeKey, std::size_t> insertion_offsets;
  std::map<InspectionRestoreAttributeKey, InspectionRestoreAttribute> attributes;
  std::map<std::string, std::pair<std::string, xml_metadata::SourceRange>> tools;  // signature, range
};

Result<InspectionRestoreSnapshot> inspection_restore_snapshot(std::string_view text, std::string_view label);

Status capture_inspection_restore_attribute(InspectionRestoreSnapshot& snapshot, const InspectionRestoreNodeKey& node,
                                            const xml_metadata::Node& element, std::string_view attribute_name,
                                            std::string_view text, std::string_view label);

std::string inspection_element_semantic_signature(const xml_metadata::Node& element);
void inspection_element_semantic_signature_into(const xml_metadata::Node& element, std::string& out);

// `enabled`, `enabled_by_default` and `is_locked` compare ASCII case-insensitively, others exactly.
bool inspection_restore_attribute_values_equal(std::string_view attribute_name, std::string_view a, std::string_view b);

// The element's whole lines when it stands alone on them, else its own range.
xml_metadata::SourceRange inspection_xml_element_removal_range(std::string_view text, std::size_t start,
                                                               std::size_t end);

Result<std::string> render_inherited_inspection_restoration(const LightweightIdeContext& context,
                                                            const ObservedInspectionProfile& observed,
                                                            const LightweightInspectionProvenance& state);

Result<bool> inspection_inherited_restoration_matches_original_owned_state(
    const ObservedInspectionProfile& restored, const LightweightInspectionProvenance& state);

}  // namespace velmora::lightweight_ide
