#pragma once
// Plug-in descriptors (`idea-plugin` XML documents and the parts they include) turned into a
// catalog candidate, and the archive entries a descriptor includes. Works on bytes in memory;
// pure. Names of elements and attributes compare by local name, case-sensitive.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "ide_plugins/snapshot.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::ide_plugins {

// The candidate of a descriptor and its resolved parts (in resolution order); the first document
// that yields a field wins. Fails with the first document's error ("plugin descriptor is not
// valid UTF-8", an Xml error, "plugin descriptor root is not <idea-plugin>") or with "plugin id
// and name are missing" / "plugin id is empty or contains unsupported characters".
[[nodiscard]] Result<PluginCandidate> parse_plugin_descriptor_parts(std::string_view descriptor,
                                                                    const std::vector<std::string>& parts,
                                                                    PluginSource source,
                                                                    std::optional<IdePluginIcon> icon);

// The archive entry names the descriptor's `include` elements name, in document order
// (duplicates kept). Fails on invalid UTF-8, malformed XML or an unsafe `href`.
[[nodiscard]] Result<std::vector<std::string>> descriptor_include_entries(std::string_view descriptor);

// All character data below the element, trimmed; nothing when that is empty.
std::optional<std::string> element_text(const xml_metadata::Node& element);
// element_text of the first direct child element with that local name.
std::optional<std::string> direct_child_text(const xml_metadata::Node& element, std::string_view local_name);
// The element's `optional` attribute, trimmed and folded, is "true", "yes" or "1".
bool is_optional_dependency(const xml_metadata::Node& element);

// The descriptor's HTML-ish description as plain text of at most 1600 characters.
std::string sanitize_description(std::string_view html);

}  // namespace velmora::ide_plugins
