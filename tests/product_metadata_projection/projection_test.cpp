/*
 * Tests a parser that reads a few chosen keys from a JSON document and gives each its own outcome:
 * absent, present, wrong type, over a bound or holding an invalid member. A seed carries the
 * limits and decides whether the two lists are kept. Problems with a chosen value stay inside its
 * field, while bad syntax, too deep nesting or too much input fail the whole parse. The helpers at
 * the top build limits and expected products, so that a case spells out just what differs from
 * absent.
 */
#include "product_metadata_projection/projection.hpp"

namespace velmora::product_metadata_projection {
namespace {

// The defaults are tiny so that short literals can cross them: two list members, 16 bytes per
// member, 1 MiB of input and 4 bytes per scalar.
ProductLimits limits(std::uint64_t members = 2, std::uint64_t member_bytes = 16, std::uint64_t input = 1 << 20,
                     std::uint64_t scalar = 4) {
  return ProductLimits{members, member_bytes, input, scalar};
}

// A failed parse is recorded and replaced by an empty Product, so the caller's loop goes on to its
// remaining cases.
Product parse_ok(std::string_view document, const ProductSeed& seed = seed::ProductWithLists{limits()}) {
  auto product = parse(document, seed);
  EXPECT_TRUE(product.has_value()) << document << ": " << (product ? "" : product.error().text());
  return product ? *product : Product{};
}

// Arguments follow the field order of Product, and what is left out is expected to be absent.
Product product(Field<std::string> version, Field<std::string> product_code = Absent{},
                Field<std::string> build_number = Absent{}, Field<TextList> plugins = Absent{},
                Field<TextList> modules = Absent{}) {
  return Product{std::move(version), std::move(product_code), std::move(build_number), std::move(plugins),
                 std::move(modules)};
}
Product lists(Field<TextList> plugins, Field<TextList> modules = Absent{}) {
  return product(Absent{}, Absent{}, Absent{}, std::move(plugins), std::move(modules));
}

Field<std::string> text(std::string s) { return Present<std::string>{std::move(s)}; }
Field<TextList> list(TextList l) { return Present<TextList>{std::move(l)}; }

// Scalars are trimmed first and then measured in UTF-8 bytes: " 1234 " fits the limit of 4,
// "2024.1" has six bytes and does not, and two U+00E9 letters take exactly four. A document that
// is not an object is valid input with nothing selected, even if an object sits inside its array.
TEST(ProductProjection, SelectedKeysAndTheirOutcomes) {
  struct Case {
    std::string_view document;
    Product expected;
  };
  // For lists the member count outranks the members: ["a", 1] is an invalid member, but ["a", 1,
  // "c"] exceeds the bound of two. A member of 17 bytes makes the list invalid rather than over
  // its bound, while 16 bytes still pass. Keys match by exact case and at the top level only, and
  // a repeated key replaces the earlier outcome.
  const std::vector<Case> cases = {
      {"{}", {}},
      {"[1, {\"version\": \"1\"}]", {}},
      {"\"version\"", {}},
      {"5", {}},
      {"null", {}},
      {"{\"Version\": \"1\", \"version\": 5}", product(WrongType{})},
      {"{\"version\": \"  2024.1  \", \"productCode\": \" 1234 \", \"buildNumber\": \"12345\"}",
       product(ExceedsBound{}, text("1234"), ExceedsBound{})},
      {"{\"version\": \"\\t\\u00a0 \\u3000\"}", product(text(""))},
      {"{\"version\": \"\\u00e9\\u00e9\\u00e9\"}", product(ExceedsBound{})},  // six bytes
      {"{\"version\": \"\\u00e9\\u00e9\"}", product(text("\xC3\xA9\xC3\xA9"))},
      {"{\"version\": {\"a\": [1, 2]}, \"productCode\": [], \"buildNumber\": null}",
       product(WrongType{}, WrongType{}, WrongType{})},
      // The last occurrence wins, whatever its outcome.
      {"{\"version\": \"1\", \"version\": null}", product(WrongType{})},
      {"{\"version\": null, \"version\": \"1\"}", product(text("1"))},
      {"{\"buildNumber\": \"1\", \"other\": {\"buildNumber\": \"2\"}}", product(Absent{}, Absent{}, text("1"))},
      // Lists, at most two members of at most 16 bytes.
      {"{\"bundledPlugins\": [\"a\", \" b \"]}", lists(list({"a", "b"}))},
      {"{\"bundledPlugins\": []}", lists(list({}))},
      {"{\"bundledPlugins\": [\"a\", \"b\", \"c\"]}", lists(ExceedsBound{})},
      {"{\"bundledPlugins\": [\"a\", 1]}", lists(InvalidMember{})},
      {"{\"bundledPlugins\": [\"a\", [\"b\"]]}", lists(InvalidMember{})},
      {"{\"bundledPlugins\": [\"a\", 1, \"c\"]}", lists(ExceedsBound{})},
      {"{\"modules\": [\"0123456789abcdefg\"]}", lists(Absent{}, InvalidMember{})},
      {"{\"modules\": [\"0123456789abcdef\"]}", lists(Absent{}, list({"0123456789abcdef"}))},
      {"{\"modules\": \"a\", \"bundledPlugins\": {\"a\": \"b\"}}", lists(WrongType{}, WrongType{})},
      {"{\"modules\": [\"a\"], \"modules\": [1]}", lists(Absent{}, InvalidMember{})},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(parse_ok(c.document) == c.expected) << c.document;
  }
}

TEST(ProductProjection, TheProductSeedDiscardsBothLists) {
  // With this seed "modules": 5 is absent instead of a wrong type, so the lists are skipped
  // without being judged.
  const Product read =
      parse_ok("{\"bundledPlugins\": [\"a\"], \"modules\": 5, \"version\": \"1\"}", seed::Product{limits()});
  EXPECT_TRUE(read == product(text("1")));
}

TEST(ProductProjection, ListBoundsAtZeroAndAtTheLimit) {
  // A limit of zero still allows an empty list; the first member is what exceeds it.
  const ProductSeed none = seed::ProductWithLists{limits(0)};
  EXPECT_TRUE(parse_ok("{\"modules\": []}", none).modules == list({}));
  EXPECT_TRUE(parse_ok("{\"modules\": [\"a\"]}", none).modules == Field<TextList>{ExceedsBound{}});
  // With the largest limits, arithmetic such as limit + 1 would wrap to zero and refuse
  // everything, so these must behave as no limit in practice.
  const ProductSeed huge = seed::ProductWithLists{limits(UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX)};
  EXPECT_TRUE(parse_ok("{\"modules\": [\"a\", \"b\", \"c\"], \"version\": \" x \"}", huge) ==
              product(text("x"), Absent{}, Absent{}, Absent{}, list({"a", "b", "c"})));
}

TEST(ProductProjection, InputBound) {
  const std::string document = "{\"version\": \"1\"}";
  // The bound is inclusive: the document has 16 bytes, passes with a limit of 16 and is refused
  // with 15.
  const ProductSeed exact = seed::ProductWithLists{limits(2, 16, document.size())};
  EXPECT_TRUE(parse_ok(document, exact).version == text("1"));
  const ProductSeed under = seed::Product{limits(2, 16, document.size() - 1)};
  auto refused = parse(document, under);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "IDE product metadata exceeds its input bound");
  // Converting to the general error type adds the "json error: " prefix; the parser's own error
  // does not have it.
  EXPECT_EQ(VelmoraError(refused.error()).text(), "json error: IDE product metadata exceeds its input bound");
}

// The object itself counts as the first level, so nested(3) gives {"x": [[]]}. The depth must be
// at least 1, or the unsigned subtraction wraps.
std::string nested(std::size_t depth) {
  // An object whose unselected key holds depth - 1 nested arrays.
  return "{\"x\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(ProductProjection, NestingIsLimitedTo127LevelsEvenInsideDiscardedValues) {
  EXPECT_TRUE(parse_ok(nested(127)) == Product{});
  auto refused = parse(nested(128), seed::Product{limits()});
  ASSERT_FALSE(refused.has_value());
  // Six characters precede the first bracket, so the 127th bracket stands in column 6 + 127 = 133.
  // With the object around it, that bracket opens level 128.
  EXPECT_EQ(refused.error().text(), "parse error at line 1, column 133: recursion limit exceeded");
  // Inside a kept list too, and on a later line.
  auto in_list =
      parse("{\"modules\":\n" + std::string(127, '[') + std::string(127, ']') + "}", seed::ProductWithLists{limits()});
  ASSERT_FALSE(in_list.has_value());
  // The brackets begin the second line here, so the same 127th bracket is in column 127: columns
  // restart after a line break.
  EXPECT_EQ(in_list.error().text(), "parse error at line 2, column 127: recursion limit exceeded");
}

TEST(ProductProjection, SyntaxErrorsFailWithTheirPosition) {
  EXPECT_TRUE(parse_ok("{}\n \t\r\n") == Product{});
  // Values under unselected keys are checked as well: the trailing comma in "a" and 1e400, which
  // is too large for a double, both fail the parse. The byte 0xFF is never valid in UTF-8, and
  // text after the closing brace is refused, unlike the white space accepted above.
  const std::vector<std::string_view> refused = {
      "{} x",
      "",
      "{",
      "{\"version\" \"1\"}",
      "{\"version\": tru}",
      "{\"version\": 01}",
      "{\"version\": \"\\q\"}",
      "{\"a\": [1,]}",
      "{} // comment",
      "{\"a\": 1e400}",
      "{\"version\": \"\xff\"}",
      "{\"a\": \"x\"} {}",
  };
  for (std::string_view document : refused) {
    auto product = parse(document, seed::ProductWithLists{limits()});
    ASSERT_FALSE(product.has_value()) << document;
    // Each refused document is a single line, so the line number is fixed while the column is left
    // open.
    EXPECT_NE(product.error().text().find("line 1, column "), std::string::npos) << product.error().text();
  }
  auto trailing = parse("{} x", seed::Product{limits()});
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(trailing.error().text().find("expected end of input"), std::string::npos) << trailing.error().text();
}

}  // namespace
}  // namespace velmora::product_metadata_projection
