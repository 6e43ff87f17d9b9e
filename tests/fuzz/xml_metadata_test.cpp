// The bounded metadata XML reader: a tree whose every node's byte range lies in the input,
// inside its parent's range, and spans the whole markup of an element, comment or instruction.

#include "xml_metadata/xml_metadata.hpp"
#include "fuzz/fuzz_target.hpp"

using velmora::xml_metadata::Node;

VELMORA_FUZZ_TARGET(xml_metadata) {
  const auto document = velmora::xml_metadata::parse(input);
  if (!document) return;
  std::size_t nodes = 0;
  for (const Node node : document->root().descendants()) {
    ++nodes;
    const auto range = node.range();
    VELMORA_FUZZ_CHECK(range.start <= range.end && range.end <= input.size());
    if (const auto parent = node.parent()) {
      const auto outer = parent->range();
      VELMORA_FUZZ_CHECK(outer.start <= range.start && range.end <= outer.end);
    }
    const std::string_view source = input.substr(range.start, range.size());
    if (node.kind() == velmora::xml_metadata::NodeKind::comment) {
      VELMORA_FUZZ_CHECK(source.starts_with("<!--") && source.ends_with("-->"));
    }
    if (node.kind() == velmora::xml_metadata::NodeKind::processing_instruction) {
      VELMORA_FUZZ_CHECK(source.starts_with("<?") && source.ends_with("?>"));
    }
    if (node.is_element()) {
      VELMORA_FUZZ_CHECK(source.starts_with('<') && source.ends_with('>'));
      for (const auto& attribute : node.attributes()) (void)attribute.local_name();
      (void)node.text();
    }
  }
  VELMORA_FUZZ_CHECK(nodes == document->node_count());
}
