#pragma once
// XML rules of the lightweight IDE's profile settings that other settings edits share.

#include "xml_metadata/xml_metadata.hpp"

namespace velmora::lightweight_ide {

// True when every child of the element is whitespace-only text (no child at all included); a
// child element, comment or processing instruction, or any other character, makes it false.
bool node_is_semantically_empty(const xml_metadata::Node& element);

}  // namespace velmora::lightweight_ide
