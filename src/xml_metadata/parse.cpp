// The bounded parse: byte bound, work census, nesting pre-scan, tree build, depth walk.

#include <cstdint>
#include <limits>

#include "xml_metadata/bounds.hpp"
#include "xml_metadata/reader.hpp"

namespace velmora::xml_metadata {

std::expected<Document, Error> parse(std::string_view text) {
  if (text.size() > kMaxInputBytes) return std::unexpected(Error::bound(kByteBoundMessage));
  detail::MarkupCounts counts;
  if (auto error = detail::check_parser_work(text, &counts)) return std::unexpected(std::move(*error));
  if (auto error = detail::check_nesting(text)) return std::unexpected(std::move(*error));
  auto tree = detail::build_tree(text, kMaxNodes, counts);
  if (!tree) return std::unexpected(std::move(tree).error());
  for (const auto& node : (*tree)->nodes) {
    if (node.depth > kMaxDepth) return std::unexpected(Error::bound(kDepthBoundMessage));
  }
  return Document(std::move(*tree));
}

std::expected<Document, Error> parse_settings_file(std::string_view text) {
  if (text.size() > kMaxSettingsFileBytes) return std::unexpected(Error::bound(kByteBoundMessage));
  auto tree = detail::build_tree(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  return Document(std::move(*tree));
}

std::expected<Document, Error> parse_without_node_limit(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return std::unexpected(Error::bound(kByteBoundMessage));
  auto tree = detail::build_tree(text, static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max()));
  if (!tree) return std::unexpected(std::move(tree).error());
  return Document(std::move(*tree));
}

}  // namespace velmora::xml_metadata
