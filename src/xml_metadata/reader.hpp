#pragma once
// The tree builder behind parse() (internal to the module): a non-validating XML 1.0
// reader that checks well-formedness, refuses document type declarations, resolves the
// five predefined entities and character references, and stops at the node bound.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "xml_metadata/bounds.hpp"
#include "xml_metadata/tree.hpp"

namespace velmora::xml_metadata::detail {

// `counts`, when given, are the '<' and '=' of `text` (the census's), which size the tree's stores.
// The tree keeps `text` as its source.
std::expected<std::unique_ptr<Tree>, Error> build_tree(std::string text, std::size_t max_nodes = kMaxNodes,
                                                       std::optional<MarkupCounts> counts = std::nullopt);

}  // namespace velmora::xml_metadata::detail
