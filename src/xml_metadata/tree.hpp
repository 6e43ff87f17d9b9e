#pragma once
// The storage behind Document and Node (internal to the module).
//
// Nodes are kept in pre-order, so a node's descendants are the indices after it up to its
// subtree_end; its first child is the next index and a child's next sibling starts at that
// child's subtree_end.

#include <cstdint>
#include <string>
#include <vector>

#include "xml_metadata/xml_metadata.hpp"

namespace velmora::xml_metadata::detail {

inline constexpr std::uint32_t kNoParent = UINT32_MAX;

struct NodeData {
  NodeKind kind = NodeKind::document;
  std::uint32_t parent = kNoParent;
  std::uint32_t subtree_end = 0;  // one past the last descendant
  std::uint32_t depth = 1;        // the document node is 1
  std::uint32_t attributes_begin = 0;
  std::uint32_t attributes_count = 0;
  std::uint32_t namespaces_begin = 0;  // this element's own namespace declarations
  std::uint32_t namespaces_count = 0;
  std::uint32_t local_name_offset = 0;  // into name, after the prefix's ':'
  std::string name;                     // element name or PI target
  std::string text;                     // character data, comment text or PI data
  SourceRange range;
};

struct Tree {
  std::vector<NodeData> nodes;
  std::vector<Attribute> attributes;
  std::vector<NamespaceDeclaration> namespaces;
};

}  // namespace velmora::xml_metadata::detail
