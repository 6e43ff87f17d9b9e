#pragma once
// The storage behind Document and Node (internal to the module).
//
// Nodes are kept in pre-order, so a node's descendants are the indices after it up to its
// subtree_end; its first child is the next index and a child's next sibling starts at that
// child's subtree_end.
//
// Names, and values and text that equal their source bytes, are views of the tree's own copy of
// the input; only a value or text that normalisation changed is stored apart. A tree of a large
// file is then its input and a few flat arrays, not one or two allocations per node.

#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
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
  std::string_view name;                // element name or PI target
  std::string_view text;                // character data, comment text or PI data
  SourceRange range;
};

struct Tree {
  Tree() = default;
  Tree(const Tree&) = delete;  // its views point into its own source and normalised
  Tree& operator=(const Tree&) = delete;

  std::string source;                // the input
  std::forward_list<std::string> normalised;  // values and text that differ from their source bytes
  std::vector<NodeData> nodes;
  std::vector<Attribute> attributes;
  std::vector<NamespaceDeclaration> namespaces;
};

}  // namespace velmora::xml_metadata::detail
