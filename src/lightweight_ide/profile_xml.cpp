/*
 * Decides whether an element holds nothing but whitespace text, stopping at the first direct child
 * that breaks this.
 */
#include "lightweight_ide/profile_xml.hpp"

namespace velmora::lightweight_ide {

bool node_is_semantically_empty(const xml_metadata::Node& element) {
  for (const xml_metadata::Node child : element.children()) {
    if (!child.is_text()) return false;
    for (const char c : child.text().value_or("")) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
  }
  return true;
}

}  // namespace velmora::lightweight_ide
