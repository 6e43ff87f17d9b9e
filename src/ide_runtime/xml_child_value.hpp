#pragma once
// Reading IntelliJ's XML settings, where a value sits in a child element's "value" attribute
// (a JDK table entry's <name value="..."/> and <homePath value="..."/>).

#include <optional>
#include <string>
#include <string_view>

#include "xml_metadata/xml_metadata.hpp"

namespace velmora::ide_runtime {

// The trimmed "value" attribute of the first direct child element whose tag name is exactly
// `child_name`; nothing when that child lacks the attribute or it is blank (later children of
// the same name are not consulted).
std::optional<std::string> child_value(const xml_metadata::Node& element, std::string_view child_name);

}  // namespace velmora::ide_runtime
