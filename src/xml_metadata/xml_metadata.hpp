#pragma once
// The engine's bounded reader of project and IDE metadata XML.
//
// parse() turns UTF-8 text into a read-only tree, under fixed bounds that are checked
// before the tree is built (input size, a parser-work estimate, nesting depth) and while
// it is built (node count). A hostile or corrupt file costs bounded time and memory and
// fails with a message that names the bound. Document type declarations are refused.
//
// The tree keeps, for every node, its source byte range in the input text, so callers can
// replace exactly one element's text and keep every other byte. Names are compared by
// local name (a namespace prefix is ignored); attribute values are normalised and their
// references resolved as XML requires. The tree owns a copy of the input and whatever
// normalisation changed: the input need not outlive it, but the views it hands out (names,
// values, text) live as long as the Document. Pure; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace velmora::xml_metadata {

// A failure of parse(): a bound (one of the fixed messages below) or the reader's own
// description of malformed input. Converts to VelmoraError: a bound becomes Message (its
// text unchanged), a parse failure becomes Xml ("xml parse error: {description}").
struct Error {
  enum class Kind { bound, parse };
  Kind kind = Kind::parse;
  std::string message;

  static Error bound(std::string_view message) { return {Kind::bound, std::string(message)}; }
  static Error parse(std::string message) { return {Kind::parse, std::move(message)}; }

  const std::string& text() const noexcept { return message; }
  VelmoraError to_velmora_error() const;
  operator VelmoraError() const { return to_velmora_error(); }  // NOLINT(google-explicit-constructor)
};

// The fixed bound messages.
inline constexpr std::string_view kByteBoundMessage = "metadata XML input exceeds its byte bound";
inline constexpr std::string_view kWorkBoundMessage = "metadata XML parser work exceeds its resource bound";
inline constexpr std::string_view kCensusOverflowMessage = "model census overflow";
inline constexpr std::string_view kParserSizeOverflowMessage = "model parser size overflow";
inline constexpr std::string_view kNamespaceOverflowMessage = "model namespace size overflow";
inline constexpr std::string_view kDepthBoundMessage = "metadata XML structure exceeds its depth bound";
inline constexpr std::string_view kNodeBoundMessage = "metadata XML structure exceeds its node bound";

// The bounds.
inline constexpr std::size_t kMaxInputBytes = 4'194'304;
inline constexpr std::size_t kCensusChunkBytes = 65'536;
inline constexpr std::uint64_t kMaxParserWork = 268'369'920;
inline constexpr std::uint32_t kMaxDepth = 128;      // the document node is level 1
inline constexpr std::uint32_t kMaxNodes = 131'072;  // the document node included

enum class NodeKind { document, element, text, comment, processing_instruction };

// Byte offsets [start, end) in the input text. For an element: from the '<' of its start
// tag to the end of its end tag, or of the "/>" of an empty element.
struct SourceRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const noexcept { return end - start; }
  bool operator==(const SourceRange&) const = default;
};

// Views into its Document's tree, valid while the Document lives.
struct Attribute {
  std::string_view name;    // as written, prefix included
  std::string_view value;   // normalised, references resolved
  SourceRange range;        // from the name's first byte to the byte after the closing quote
  SourceRange value_range;  // the raw value between the quotes
  std::string_view local_name() const noexcept;
  bool has_prefix() const noexcept;
};

// One `xmlns` or `xmlns:prefix` attribute of an element (prefix empty for the default namespace).
struct NamespaceDeclaration {
  std::string prefix;
  std::string uri;
};

namespace detail {
struct Tree;
}

class Node;

// Iterates nodes of one tree: a node's children in document order (each step skips the
// child's subtree), or a node and its descendants in pre-order (each step moves one node).
enum class NodeWalk { children, descendants };

template <NodeWalk Walk>
class NodeRange {
 public:
  class iterator {
   public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const detail::Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
    Node operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator&) const = default;

   private:
    const detail::Tree* tree_ = nullptr;
    std::uint32_t index_ = 0;
  };
  NodeRange(iterator begin, iterator end) : begin_(begin), end_(end) {}
  iterator begin() const { return begin_; }
  iterator end() const { return end_; }

 private:
  iterator begin_, end_;
};

using ChildRange = NodeRange<NodeWalk::children>;
using DescendantRange = NodeRange<NodeWalk::descendants>;

// A handle of one node; valid while its Document lives (moving the Document keeps it valid).
class Node {
 public:
  Node(const detail::Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}

  NodeKind kind() const noexcept;
  bool is_element() const noexcept { return kind() == NodeKind::element; }
  bool is_text() const noexcept { return kind() == NodeKind::text; }

  // Elements: the name as written and its local part. Processing instructions: the target.
  // Other kinds: empty.
  std::string_view tag_name() const noexcept;
  std::string_view local_name() const noexcept;
  // True for an element whose local name is exactly `name` (case-sensitive).
  bool has_local_name(std::string_view name) const noexcept;

  // Attributes in document order (namespace declarations are not attributes).
  std::span<const Attribute> attributes() const noexcept;
  // The namespace URI an element's name is in (the declaration of its prefix, or the default
  // namespace in scope), or of an attribute of this element (unprefixed: none). Empty when none
  // or undeclared.
  std::string_view namespace_uri() const noexcept;
  std::string_view attribute_namespace_uri(const Attribute& attribute) const noexcept;
  // The value of the first attribute without prefix named `name`.
  std::optional<std::string_view> attribute(std::string_view name) const noexcept;

  // Text nodes: the character data; comments: the comment's text; processing
  // instructions: the data after the target. Elements: the text of the first child when
  // that child is character data. Otherwise (and for the document): nothing.
  std::optional<std::string_view> text() const noexcept;

  std::optional<Node> parent() const noexcept;
  std::optional<Node> first_child() const noexcept;
  std::optional<Node> next_sibling() const noexcept;
  ChildRange children() const noexcept;
  DescendantRange descendants() const noexcept;
  // The first child element with the local name, if any.
  std::optional<Node> first_child_element(std::string_view local_name) const noexcept;

  SourceRange range() const noexcept;

  bool operator==(const Node&) const = default;

 private:
  const detail::Tree* tree_;
  std::uint32_t index_;
};

// A parsed document. Move-only; its nodes stay valid across moves.
class Document {
 public:
  // A parsed tree is never changed, so documents of one text may share it.
  explicit Document(std::shared_ptr<const detail::Tree> tree);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Node root() const noexcept;  // the document node
  // The single top-level element.
  Node root_element() const noexcept;
  // Number of nodes, the document node included.
  std::size_t node_count() const noexcept;
  // The text the document was parsed from, byte for byte (the offsets of range() are into it).
  std::string_view source() const noexcept;

 private:
  std::shared_ptr<const detail::Tree> tree_;
};

// Parses metadata XML under the bounds above. Failure: Error::Kind::bound with one of the
// fixed messages, or Error::Kind::parse for malformed input (including a document type
// declaration, an undefined entity, mismatched tags, a duplicate attribute, invalid UTF-8).
[[nodiscard]] std::expected<Document, Error> parse(std::string_view text);

// A settings file its reader bounded to 262144 bytes: that size alone bounds the work, the node
// count and the stack, so a file of that size is never refused for its nesting, its attributes or
// its namespace declarations. Longer text fails with the byte bound.
inline constexpr std::size_t kMaxSettingsFileBytes = 262'144;
[[nodiscard]] std::expected<Document, Error> parse_settings_file(std::string_view text);

// A document its caller already bounded by size (`max_bytes`, refused with the byte bound above
// it): no node limit and no work census, since the reader keeps its open elements on a stack of
// its own and the size bounds the tree. Document type declarations are still refused.
[[nodiscard]] std::expected<Document, Error> parse_without_node_limit(std::string_view text, std::size_t max_bytes);
// The same, the document keeping `text` itself as its source() instead of a copy of it: for a
// large file read only to be parsed.
[[nodiscard]] std::expected<Document, Error> parse_owned_without_node_limit(std::string text, std::size_t max_bytes);

}  // namespace velmora::xml_metadata
