#include "xml_metadata/xml_metadata.hpp"

namespace velmora::xml_metadata {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// depth elements nested, `inner` inside the innermost one.
std::string nested(std::size_t depth, std::string_view inner) {
  return repeat("<a>", depth) + std::string(inner) + repeat("</a>", depth);
}

std::string bound_of(std::string_view doc) {
  auto result = parse(doc);
  if (result) return "ok";
  return result.error().kind == Error::Kind::bound ? std::string(result.error().message) : "parse";
}

TEST(XmlBounds, ByteBound) {
  // Plain text without '<' or '=' passes the byte bound and the census, then fails in the reader.
  EXPECT_EQ(bound_of(std::string(kMaxInputBytes, 'x')), "parse");
  EXPECT_EQ(bound_of(std::string(kMaxInputBytes + 1, 'x')), kByteBoundMessage);
}

TEST(XmlBounds, WorkCensusCountsTagsAttributesBytesAndNamespaces) {
  // "<r>" + n empty elements with one attribute + "</r>": W = 1024(n + 2(n + 2)) + 32768 + 8(10n + 7) + 8.
  auto doc = [](std::size_t n) { return "<r>" + repeat("<a b=\"1\"/>", n) + "</r>"; };
  EXPECT_EQ(bound_of(doc(85'131)), "ok");
  EXPECT_EQ(bound_of(doc(85'132)), kWorkBoundMessage);
  // Namespace declarations weigh quadratically.
  EXPECT_EQ(bound_of("<r>" + repeat("xmlns", 5'700) + "</r>"), "ok");
  EXPECT_EQ(bound_of("<r>" + repeat("xmlns", 5'800) + "</r>"), kWorkBoundMessage);
}

// Text of plain spaces holding `count` copies of `unit` (plus one "xmlns" across the first
// chunk boundary when asked), sized so that the census fails only when every "xmlns" counts.
std::string namespace_edge(std::string_view unit, std::uint64_t count, bool straddle) {
  const std::uint64_t x_plus_one = count + 1;
  const std::uint64_t rest = kMaxParserWork + 1 - 32'768 - 8 * x_plus_one * x_plus_one;
  std::string text((rest + 7) / 8, ' ');
  auto copies = straddle ? count - 1 : count;
  for (std::uint64_t i = 0; i < copies; ++i) text.replace(i * unit.size(), unit.size(), unit);
  if (straddle) text.replace(kCensusChunkBytes - 2, 5, "xmlns");
  return text;
}

TEST(XmlBounds, NamespaceMatcherCarriesAcrossChunksAndRestartsOnX) {
  EXPECT_EQ(bound_of(namespace_edge("xmlns", 5'781, true)), kWorkBoundMessage);
  EXPECT_EQ(bound_of(namespace_edge("xxmlns", 5'781, false)), kWorkBoundMessage);
  // One fewer, and the same text passes the census (then fails in the reader).
  auto one_fewer = namespace_edge("xmlns", 5'781, true);
  one_fewer.replace(kCensusChunkBytes - 2, 5, "     ");
  EXPECT_EQ(bound_of(one_fewer), "parse");
}

TEST(XmlBounds, DepthBound) {
  EXPECT_EQ(bound_of(nested(127, "")), "ok");
  EXPECT_EQ(bound_of(nested(126, "<a/>")), "ok");
  EXPECT_EQ(bound_of(nested(127, "text")), kDepthBoundMessage);
  EXPECT_EQ(bound_of(nested(127, "<!---->")), kDepthBoundMessage);
  EXPECT_EQ(bound_of(nested(128, "")), kDepthBoundMessage);
  EXPECT_EQ(bound_of(nested(127, "<a/>")), kDepthBoundMessage);
  // Tags inside comments, CDATA sections and processing instructions don't count.
  EXPECT_EQ(bound_of(nested(126, "<!--<a><a>--><![CDATA[<a><a>]]><?p <a><a>?>")), "ok");
  // The pre-scan refuses before the reader sees the unclosed elements; a quoted '>' does not end a tag.
  EXPECT_EQ(bound_of(repeat("<a b=\"/>\">", 128)), kDepthBoundMessage);
  EXPECT_EQ(bound_of(repeat("<a b=\"/>\">", 127)), "parse");
  // Inside one kind of quote the other kind is plain text; an unclosed quote ends the pre-scan quietly.
  EXPECT_EQ(bound_of(repeat("<a b='\">' c=\"'/>\">", 128)), kDepthBoundMessage);
  EXPECT_EQ(bound_of(repeat("<a b='\">' c=\"'/>\">", 127)), "parse");
  EXPECT_EQ(bound_of(nested(126, "<a b=\">") + repeat("<a>", 4)), "parse");
  // A stray end tag leaves the counter at 0; the reader reports it.
  EXPECT_EQ(bound_of("</a></a>" + nested(127, "")), "parse");
}

TEST(XmlBounds, NodeBound) {
  // The document, the root, and 65,535 pairs of an empty element and one character: 131,072 nodes.
  auto doc = [](std::size_t pairs) { return "<r>" + repeat("<a/>x", pairs) + "</r>"; };
  auto result = parse(doc(65'535));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->node_count(), kMaxNodes);
  EXPECT_EQ(bound_of(doc(65'536)), kNodeBoundMessage);
}

TEST(XmlBounds, BoundFailuresBecomeMessages) {
  auto result = parse(nested(128, ""));
  ASSERT_FALSE(result);
  VelmoraError converted = result.error();
  ASSERT_TRUE(converted.is<VelmoraError::Message>());
  EXPECT_EQ(converted.text(), kDepthBoundMessage);
  // A document type declaration is a parse failure, not a bound.
  EXPECT_EQ(bound_of("<!DOCTYPE r>" + nested(3, "")), "parse");
}

}  // namespace
}  // namespace velmora::xml_metadata

namespace velmora::xml_metadata {
namespace {

TEST(XmlBounds, TheModeWithoutANodeLimit) {
  // Past the node bound, nested past the depth bound, still refusing a document type declaration.
  const std::string many = "<r>" + repeat("<a/>x", 65'536) + "</r>";
  const auto result = parse_without_node_limit(many, many.size());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->node_count(), kMaxNodes + 2);
  EXPECT_TRUE(parse_without_node_limit(nested(100'000, ""), 1'000'000).has_value());
  EXPECT_EQ(parse_without_node_limit(many, many.size() - 1).error().message, kByteBoundMessage);
  EXPECT_EQ(parse_without_node_limit("<!DOCTYPE r><r/>", 100).error().kind, Error::Kind::parse);
}

}  // namespace
}  // namespace velmora::xml_metadata
