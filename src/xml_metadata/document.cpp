// Read-only navigation of a parsed document.

#include "xml_metadata/tree.hpp"

namespace velmora::xml_metadata {

using detail::kNoParent;
using detail::NodeData;
using detail::Tree;

// Keeps the two failures distinguishable after conversion: an exceeded bound becomes a plain
// message, anything else a typed XmlError.
VelmoraError Error::to_velmora_error() const {
  if (kind == Kind::bound) return VelmoraError::message(message);
  return XmlError{message};
}

std::string_view Attribute::local_name() const noexcept {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool Attribute::has_prefix() const noexcept { return name.find(':') != std::string_view::npos; }

namespace {
const NodeData& data(const Tree* tree, std::uint32_t index) { return tree->nodes[index]; }
}  // namespace

template <NodeWalk Walk>
Node NodeRange<Walk>::iterator::operator*() const {
  return Node(tree_, index_);
}

template <NodeWalk Walk>
typename NodeRange<Walk>::iterator& NodeRange<Walk>::iterator::operator++() {
  if constexpr (Walk == NodeWalk::children) {
    // Jumping to the end of the child's subtree skips its descendants: a child at 2 whose subtree
    // ends at 5 is followed by 5, its next sibling or the range's end.
    index_ = data(tree_, index_).subtree_end;
  } else {
    // Nodes are stored in pre-order, so the next index is the next descendant.
    ++index_;
  }
  return *this;
}

// The iterator's members are defined in this source file, so other files can link only against the
// walks instantiated here.
template class NodeRange<NodeWalk::children>;
template class NodeRange<NodeWalk::descendants>;

NodeKind Node::kind() const noexcept { return data(tree_, index_).kind; }

std::string_view Node::tag_name() const noexcept { return data(tree_, index_).name; }

std::string_view Node::local_name() const noexcept {
  const auto& d = data(tree_, index_);
  return d.name.substr(d.local_name_offset);
}

// The element test matters because a processing instruction also has a name, its target, which
// could otherwise match.
bool Node::has_local_name(std::string_view name) const noexcept { return is_element() && local_name() == name; }

std::span<const Attribute> Node::attributes() const noexcept {
  const auto& d = data(tree_, index_);
  return std::span<const Attribute>(tree_->attributes).subspan(d.attributes_begin, d.attributes_count);
}

namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// The URI bound to `prefix` at the element `index`, looking outwards through its ancestors.
std::string_view resolve_prefix(const detail::Tree* tree, std::uint32_t index, std::string_view prefix) {
  // Tested first because this prefix is bound without a declaration; one in the document cannot
  // rebind it.
  if (prefix == "xml") return kXmlNamespace;
  while (index != detail::kNoParent) {
    const auto& d = tree->nodes[index];
    for (std::uint32_t i = 0; i < d.namespaces_count; ++i) {
      const auto& declaration = tree->namespaces[d.namespaces_begin + i];
      // The innermost declaration wins. An `xmlns=""` also matches and returns an empty URI, which
      // ends the search before an outer default applies.
      if (declaration.prefix == prefix) return declaration.uri;
    }
    index = d.parent;
  }
  return {};
}

}  // namespace

std::string_view Node::namespace_uri() const noexcept {
  if (!is_element()) return {};
  const auto& d = data(tree_, index_);
  // For "a:b" the local name starts at 2, so the prefix is the first 1 byte; offset 0 means no
  // prefix and looks up the default namespace.
  auto prefix =
      d.local_name_offset == 0 ? std::string_view() : d.name.substr(0, d.local_name_offset - 1);
  return resolve_prefix(tree_, index_, prefix);
}

std::string_view Node::attribute_namespace_uri(const Attribute& attribute) const noexcept {
  auto colon = attribute.name.find(':');
  // Unlike an element, an attribute without a prefix does not take the default namespace.
  if (colon == std::string_view::npos) return {};
  return resolve_prefix(tree_, index_, attribute.name.substr(0, colon));
}

std::optional<std::string_view> Node::attribute(std::string_view name) const noexcept {
  for (const auto& a : attributes()) {
    // Compares the name as written, prefix included. Namespace declarations are not found here, as
    // the reader stores them apart.
    if (a.name == name) return a.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Node::text() const noexcept {
  const auto& d = data(tree_, index_);
  switch (d.kind) {
    case NodeKind::text:
    case NodeKind::comment:
    case NodeKind::processing_instruction:
      return d.text;
    case NodeKind::element: {
      auto child = first_child();
      // Only the very first child counts: `<a>x<b/>y</a>` gives "x", and a leading comment or
      // element gives none. Adjacent CDATA belongs to the same text node, so `x<![CDATA[y]]>`
      // gives "xy".
      if (child && child->is_text()) return child->text();
      return std::nullopt;
    }
    case NodeKind::document:
      break;
  }
  return std::nullopt;
}

std::optional<Node> Node::parent() const noexcept {
  auto p = data(tree_, index_).parent;
  if (p == kNoParent) return std::nullopt;
  return Node(tree_, p);
}

std::optional<Node> Node::first_child() const noexcept {
  // A first child directly follows its parent; a leaf's subtree ends at its own index + 1, so it
  // has none.
  if (index_ + 1 >= data(tree_, index_).subtree_end) return std::nullopt;
  return Node(tree_, index_ + 1);
}

std::optional<Node> Node::next_sibling() const noexcept {
  const auto& d = data(tree_, index_);
  if (d.parent == kNoParent) return std::nullopt;
  auto next = d.subtree_end;
  // A last child's subtree ends where its parent's does, and the node at that index lies outside
  // the parent.
  if (next >= data(tree_, d.parent).subtree_end) return std::nullopt;
  return Node(tree_, next);
}

ChildRange Node::children() const noexcept {
  auto end = data(tree_, index_).subtree_end;
  return ChildRange(ChildRange::iterator(tree_, index_ + 1), ChildRange::iterator(tree_, end));
}

// Starts at the node itself, so the walk yields it before its descendants.
DescendantRange Node::descendants() const noexcept {
  auto end = data(tree_, index_).subtree_end;
  return DescendantRange(DescendantRange::iterator(tree_, index_), DescendantRange::iterator(tree_, end));
}

std::optional<Node> Node::first_child_element(std::string_view local_name) const noexcept {
  for (Node child : children()) {
    if (child.has_local_name(local_name)) return child;
  }
  return std::nullopt;
}

SourceRange Node::range() const noexcept { return data(tree_, index_).range; }

Document::Document(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
// A moved-from document holds no tree: assign to it or destroy it, but do not navigate it.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// The node gets a raw pointer and does not keep the tree alive, so the document must outlive its
// nodes and their views.
Node Document::root() const noexcept { return Node(tree_.get(), 0); }

Node Document::root_element() const noexcept {
  // Comments and processing instructions may precede the root element, so the first child will not
  // do.
  for (Node child : root().children()) {
    if (child.is_element()) return child;
  }
  return root();  // unreachable for a parsed document: it always has one element
}

std::size_t Document::node_count() const noexcept { return tree_->nodes.size(); }

std::string_view Document::source() const noexcept { return tree_->source; }

}  // namespace velmora::xml_metadata
