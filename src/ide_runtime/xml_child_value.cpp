/*
 * Scans an element's direct children in order and lets the first name match decide the result.
 */
#include "ide_runtime/xml_child_value.hpp"

#include "text/text.hpp"

namespace velmora::ide_runtime {

std::optional<std::string> child_value(const xml_metadata::Node& element, std::string_view child_name) {
  for (const xml_metadata::Node child : element.children()) {
    if (!child.is_element() || child.tag_name() != child_name) continue;
    const auto value = child.attribute("value");
    if (!value) return std::nullopt;
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    // The trimmed text is only a view, so it is copied into a string the caller owns.
    return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace velmora::ide_runtime
