/*
 * Checks JSON reading in two layers. parse turns text into a Value tree with end positions, and is
 * compared with parse_with_library over a long list of good and bad texts, where trees and error
 * texts must agree. On top of it, read_document hands the parsed root to a reader function;
 * read_sample shows how such a reader opens an object, takes its fields one by one and passes on
 * the first fault with its place.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/decode.hpp"
#include "json/parse.hpp"

namespace velmora::json {
namespace {

std::string error_text(const VelmoraError& error) { return error.text(); }

TEST(StrictJsonParse, KeepsMembersInDocumentOrderWithTheirEndPositions) {
  const auto value = parse("{\"b\": 1,\n \"a\": [true, null, -2, 1.5, \"x\"]}");
  ASSERT_TRUE(value) << value.error().text();
  ASSERT_TRUE(value->is_object());
  ASSERT_EQ(value->members().size(), 2u);
  EXPECT_EQ(value->members()[0].key, "b");
  EXPECT_EQ(value->members()[1].key, "a");
  const Value* list = value->find("a");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items().size(), 5u);
  EXPECT_TRUE(list->items()[0].boolean());
  EXPECT_TRUE(list->items()[1].is_null());
  EXPECT_EQ(list->items()[2].signed_integer(), -2);
  EXPECT_EQ(list->items()[3].floating(), 1.5);
  EXPECT_EQ(list->items()[4].string(), "x");
  // Positions are 1-based and name the closing character. On the second line the list opens in
  // column 7 and its bracket closes in column 32; the object's brace follows in 33.
  EXPECT_EQ(list->end(), (Position{2, 32}));
  EXPECT_EQ(value->end(), (Position{2, 33}));
  EXPECT_EQ(value->find("c"), nullptr);
}

TEST(StrictJsonParse, RefusesRepeatedKeysAtAnyDepth) {
  const auto top = parse(R"({"a": 1, "a": 2})");
  ASSERT_FALSE(top);
  // The repeated key is reported at its own closing quote, column 12, not at its value.
  EXPECT_EQ(error_text(top.error()), "json error: duplicate field `a` at line 1 column 12");
  const auto nested = parse(R"({"x": [{"k": 1}, {"k": 1, "k": 1}]})");
  ASSERT_FALSE(nested);
  EXPECT_NE(error_text(nested.error()).find("duplicate field `k`"), std::string::npos);
  // The same key in two sibling objects is no repeat.
  EXPECT_TRUE(parse(R"([{"k": 1}, {"k": 2}])"));
}

TEST(StrictJsonParse, BoundsTheNestingDepth) {
  // Opens depth arrays and closes them again, so 128 is the deepest such text the default limit
  // takes. At 129 the fault is placed at the 129th opening bracket.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)));
  const auto deep = parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_NE(error_text(deep.error()).find("recursion limit exceeded at line 1 column 129"), std::string::npos);
  EXPECT_FALSE(parse(nested(3), ParseLimits{.max_depth = 2}));
}

TEST(StrictJsonParse, RefusesWhatIsNotExactlyOneDocument) {
  for (const char* text : {"", "   ", "{} x", "{\"a\":1,}", "nul", "{\"a\": \"\xff\"}", "[1 2]"}) {
    const auto value = parse(text);
    EXPECT_FALSE(value) << text;
    // The guard keeps a wrongly accepted text from being asked for an error it does not hold.
    if (!value) {
      EXPECT_TRUE(value.error().is<VelmoraError::Json>());
      EXPECT_NE(error_text(value.error()).find("line"), std::string::npos) << error_text(value.error());
    }
  }
  EXPECT_TRUE(parse(" null \n"));
}

// Everything about two trees, end positions included.
std::string dump(const Value& value) {
  // The end position goes behind each node, so two dumps are equal only if the positions agree as
  // well as the values.
  const auto at = [&] { return "@" + std::to_string(value.end().line) + ":" + std::to_string(value.end().column); };
  switch (value.kind()) {
    case Value::Kind::array: {
      std::string out = "[";
      for (const Value& item : value.items()) out += dump(item) + ",";
      return out + "]" + at();
    }
    case Value::Kind::object: {
      std::string out = "{";
      for (const Member& member : value.members()) out += "\"" + member.key + "\":" + dump(member.value) + ",";
      return out + "}" + at();
    }
    default:
      // The kind's number comes first, so scalars of different kinds differ even where their
      // descriptions read alike.
      return std::to_string(static_cast<int>(value.kind())) + " " + value.describe() + at();
  }
}

TEST(StrictJsonParse, TheFastReaderAndTheLibraryReadEveryDocumentAlike) {
  // Seventy members, k0 to k69, are left with a trailing comma so that three endings fit: a new
  // key, a repeat of a late one, and a repeat of an early one.
  std::string many = "{";
  for (int i = 0; i < 70; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string wide = many + "\"last\":true}";
  const std::string repeatedLate = many + "\"k65\":0}";
  const std::string repeatedEarly = many + "\"k3\":0}";
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const std::string tooDeep = std::string(129, '[') + std::string(129, ']');
  // 18446744073709551615 is the largest unsigned 64-bit value and -9223372036854775808 the
  // smallest signed one, and both lists go one step beyond. The text with a NUL byte needs its
  // length, 7, passed, as the string would otherwise end at the NUL.
  for (const std::string& text : std::vector<std::string>{
           "{\"b\": 1,\n \"a\": [true, null, -2, 1.5, \"x\"]}",
           " {\r\n\t\"a\" :\n[ 1 ,\n2\n] , \"b\":{ } ,\"c\":[]\n}\n ",
           "0", "-0", "7\n", "[18446744073709551615, 9999999999999999999, 18446744073709551616]",
           "[-999999999999999999, -9223372036854775808, -9223372036854775809, 1e3, 2E-1, 0.5, -0.0]",
           "[01]", "[-]", "[1.]", "[1x]", "-",
           R"(["q\"b\\s\/f\bf\fn\nr\rt\t", "\u00e9\ud83d\ude00", "\x", "tab	in"])",
           "[\"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80 \x7f\"]",
           // Runs longer than a word before each kind of byte that ends a plain run.
           R"(["abcdefghijklmnop\"q", "abcdefghijklmnopqrstuvw\\y", "abcdefghijklmnopqrstuvwx"])",
           "[\"abcdefghi\xc3\xa9jklmnopq\"]", "[\"abcdefghijklmnop\x01q\"]", "[\"abcdefghijklmnop\x7f\x1f\"]",
           "[\"\xc0\x80\"]", "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]", "[\"\xe2\x80\"]", "[\"\xf5\x80\x80\x80\"]",
           "\xef\xbb\xbf{}", "[true, false, null]", "[tru]", "nul", "nullx", "{\"a\" 1}", "{\"a\":1,}", "[1,]",
           "{\"a\":1}{}", "{} x", "", "  ", std::string("[1,\0 2]", 7), "\"unterminated", "{\"k\":1, \"k\":2}",
           wide, repeatedLate, repeatedEarly, deep, tooDeep}) {
    const auto fast = parse(text);
    const auto library = parse_with_library(text);
    // Both must accept or both refuse; stopping here on a mismatch keeps the lines below from
    // reading a value or error that is absent.
    ASSERT_EQ(fast.has_value(), library.has_value()) << text;
    if (fast) {
      EXPECT_EQ(dump(*fast), dump(*library)) << text;
    } else {
      EXPECT_EQ(error_text(fast.error()), error_text(library.error())) << text;
    }
  }
  // Agreement alone would also hold if both readers let repeats through, so refusal is checked
  // separately.
  EXPECT_FALSE(parse(repeatedLate));
  EXPECT_FALSE(parse(repeatedEarly));
  EXPECT_FALSE(parse(deep, ParseLimits{.max_depth = 127}));
}

struct Sample {
  std::string name;
  bool flag = false;
  std::optional<std::uint64_t> time;
  std::size_t kind = 0;
};

// The position in this array is the value read_variant returns, so jdk gives 0 and jbr gives 1.
constexpr std::array<std::string_view, 2> kKinds = {"jdk", "jbr"};

// TRY ends the read at the first fault, so the field order here decides which of several is
// reported.
Result<Sample> read_sample(const Value& value) {
  const Object object = TRY(Object::open(value, "struct Sample"));
  Sample out;
  out.name = TRY(object.required("name", read_string));
  // or_default covers a missing key but not null, while optional takes both a missing key and null
  // as empty.
  out.flag = TRY(object.or_default("flag", read_bool, false));
  out.time = TRY(object.optional("time", read_u64));
  out.kind = TRY(object.or_default(
      "kind", [](const Value& v) { return read_variant(v, kKinds); }, std::size_t{0}));
  return out;
}

TEST(StrictJsonDecode, ReadsRecordsSkippingUnknownKeysWithDefaultsAndNulls) {
  const auto sample = read_document(R"({"extra": {"deep": [1]}, "name": "n", "time": null})", read_sample);
  ASSERT_TRUE(sample) << sample.error().text();
  EXPECT_EQ(sample->name, "n");
  EXPECT_FALSE(sample->flag);
  EXPECT_FALSE(sample->time);
  EXPECT_EQ(sample->kind, 0u);
  const auto full = read_document(R"({"name": "n", "flag": true, "time": 7, "kind": "jbr"})", read_sample);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->flag);
  EXPECT_EQ(full->time, 7u);
  EXPECT_EQ(full->kind, 1u);
}

TEST(StrictJsonDecode, NamesTheFaultAndItsPlace) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A missing field is placed at the closing brace, column 14 in the first case. Spelling is
  // matched by case, so JDK is unknown, and 1.0 is refused as u64 although it is whole.
  const Case cases[] = {
      {R"({"flag": true})", "json error: missing field `name` at line 1 column 14"},
      {R"({"name": 5})", "json error: invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": "n", "flag": null})", "json error: invalid type: null, expected a boolean at line 1 column 26"},
      {R"({"name": "n", "kind": "JDK"})",
       "json error: unknown variant `JDK`, expected `jdk` or `jbr` at line 1 column 27"},
      {R"({"name": "n", "time": -1})", "json error: invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"name": "n", "time": 1.0})",
       "json error: invalid type: floating point `1`, expected u64 at line 1 column 25"},
      {"null", "json error: invalid type: null, expected struct Sample at line 1 column 4"},
      {"[]", "json error: invalid type: sequence, expected struct Sample at line 1 column 2"},
  };
  for (const Case& c : cases) {
    const auto sample = read_document(c.text, read_sample);
    ASSERT_FALSE(sample) << c.text;
    EXPECT_EQ(error_text(sample.error()), c.message);
  }
}

TEST(StrictJsonDecode, ListsMapsRangesAndVariantLists) {
  const auto list = read_document(R"(["a", "b"])", read_string_list);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(read_document(R"(["a", 1])", read_string_list));

  const auto map = read_document(R"({"b": 2, "Z": 1, "a": 3})", [](const Value& v) { return read_map(v, read_u16); });
  ASSERT_TRUE(map);
  // The map is ordered by key and not by document: upper case sorts before lower, so Z, a, b.
  EXPECT_EQ(map->begin()->first, "Z");
  EXPECT_EQ(map->rbegin()->first, "b");

  EXPECT_TRUE(read_document("65535", read_u16));
  EXPECT_FALSE(read_document("65536", read_u16));
  EXPECT_EQ(*read_document("4294967295", read_u32), 4294967295u);
  EXPECT_FALSE(read_document("18446744073709551615", read_i64));

  // Three names are listed after "one of", whereas a pair is joined by "or".
  constexpr std::array<std::string_view, 3> three = {"high", "medium", "low"};
  const auto variant = read_document(R"("High")", [&](const Value& v) { return read_variant(v, three); });
  ASSERT_FALSE(variant);
  EXPECT_NE(error_text(variant.error()).find("unknown variant `High`, expected one of `high`, `medium`, `low`"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::json
