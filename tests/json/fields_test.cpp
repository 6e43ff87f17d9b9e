// A record's field table: what each rule writes, and what its reader accepts and refuses.

#include "json/fields.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::json {
namespace {

// The enumerator's value is the index into kColours, so both lists must keep the same order:
// dark_blue is 1 and is spelled by entry 1.
enum class Colour { red, dark_blue };
constexpr std::array<std::string_view, 2> kColours = {"red", "dark_blue"};

struct Inner {
  std::string name;
  bool operator==(const Inner&) const = default;
};

// The member initialisers double as the values of absent keys: reading {"id":"a"} leaves port at 7
// and colour at red.
struct Sample {
  std::string id;
  std::uint16_t port = 7;
  std::optional<std::string> label;
  std::optional<std::uint64_t> size;
  std::vector<std::string> tags;
  Colour colour = Colour::red;
  std::vector<Inner> items;
  std::map<std::string, Inner> by_name;
  bool operator==(const Sample&) const = default;
};

// clang-format off
constexpr auto kInnerFields = record<Inner>("struct Inner",
    required("name", &Inner::name));

// Table order fixes both the order of written keys and the order in which fields are checked on
// reading. optional leaves an empty member out, nullable writes it as null, and omit_empty drops
// empty containers.
constexpr auto kSampleFields = record<Sample>("struct Sample",
    required("id", &Sample::id),
    defaulted("port", &Sample::port),
    optional("label", &Sample::label),
    nullable("size", &Sample::size),
    omit_empty("tags", &Sample::tags),
    defaulted("colour", &Sample::colour, spellings<Colour>(kColours)),
    omit_empty("items", &Sample::items, list_of(kInnerFields)),
    omit_empty("by_name", &Sample::by_name, map_of(kInnerFields)));
// clang-format on

Sample sample(std::string id) {
  Sample out;
  out.id = std::move(id);
  return out;
}

// Every member differs from its default, so a field lost on the way shows up. by_name is filled z
// before k, but std::map sorts its keys, hence k comes first in kFullText.
Sample full_sample() {
  Sample out = sample("a");
  out.port = 8;
  out.label = "l";
  out.size = 5;
  out.tags = {"t"};
  out.colour = Colour::dark_blue;
  out.items = {{"n"}};
  out.by_name = {{"z", {"m"}}, {"k", {"j"}}};
  return out;
}

constexpr std::string_view kFullText =
    R"({"id":"a","port":8,"label":"l","size":5,"tags":["t"],"colour":"dark_blue","items":[{"name":"n"}],)"
    R"("by_name":{"k":{"name":"j"},"z":{"name":"m"}}})";

TEST(JsonFields, WriteEachRuleInTableOrder) {
  // label, tags, items and by_name vanish when empty, size stays as null, and defaulted fields are
  // written even at their defaults.
  EXPECT_EQ(kSampleFields.write(sample("a")).dump(), R"({"id":"a","port":7,"size":null,"colour":"red"})");
  EXPECT_EQ(kSampleFields.write(full_sample()).dump(), kFullText);
  OrderedJson out = {{"before", 1}};
  // write_into adds to the object it is given, so the member already there stays in front.
  kInnerFields.write_into(out, Inner{"x"});
  EXPECT_EQ(out.dump(), R"({"before":1,"name":"x"})");
}

TEST(JsonFields, ReadFollowsEachRule) {
  struct Case {
    std::string_view text;
    std::variant<Sample, std::string> expected;  // the record, or the whole error text
  };
  // Null is taken for label and size but refused for port and tags, and the unknown key future is
  // skipped. A fault in a value is placed at its last character: null in the port case fills
  // columns 18 to 21, so column 21 is named.
  const Case cases[] = {
      {R"({"id":"a"})", sample("a")},
      {kFullText, full_sample()},
      {R"({"id":"a","label":null,"size":null,"future":[1,{}]})", sample("a")},
      {"{}", "json error: missing field `id` at line 1 column 2"},
      {R"({"id":"a","port":null})", "json error: invalid type: null, expected u16 at line 1 column 21"},
      {R"({"id":"a","port":70000})", "json error: invalid value: integer `70000`, expected u16 at line 1 column 22"},
      {R"({"id":"a","label":7})", "json error: invalid type: integer `7`, expected a string at line 1 column 19"},
      {R"({"id":"a","tags":null})", "json error: invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"id":"a","colour":"blue"})",
       "json error: unknown variant `blue`, expected `red` or `dark_blue` at line 1 column 25"},
      {R"({"id":"a","items":[{}]})", "json error: missing field `name` at line 1 column 21"},
      {R"({"id":"a","by_name":{"k":1}})",
       "json error: invalid type: integer `1`, expected struct Inner at line 1 column 26"},
      // Table order decides which of two faults is named, not document order.
      {R"({"port":"x","id":5})", "json error: invalid type: integer `5`, expected a string at line 1 column 18"},
      {"[]", "json error: invalid type: sequence, expected struct Sample at line 1 column 2"},
      {R"({"id":"a","id":"b"})", "json error: duplicate field `id` at line 1 column 14"},
  };
  for (const Case& c : cases) {
    const auto read = kSampleFields.read_document(c.text);
    if (const auto* expected = std::get_if<Sample>(&c.expected)) {
      // The ASSERTs end the test before a failed read is dereferenced or a successful one is asked
      // for its error.
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      EXPECT_EQ(*read, *expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().text(), std::get<std::string>(c.expected)) << c.text;
    }
  }
}

}  // namespace
}  // namespace velmora::json

namespace velmora::json {
namespace {

struct Pair {
  std::string name;
  std::optional<std::uint64_t> size;
  bool operator==(const Pair&) const = default;
};

// strict refuses unknown keys, and Positional::accepted also lets an array supply the fields in
// table order.
constexpr auto kStrictPair = strict(
    record<Pair>("struct Pair", required("name", &Pair::name), nullable("size", &Pair::size)), Positional::accepted);

TEST(JsonFields, StrictRecordsRefuseUnknownKeysAndMayBePositional) {
  EXPECT_EQ(*kStrictPair.read_document(R"({"name":"a","size":2})"), (Pair{"a", 2}));
  EXPECT_EQ(*kStrictPair.read_document(R"(["a",null])"), (Pair{"a", std::nullopt}));
  EXPECT_EQ(kStrictPair.read_document(R"({"name":"a","other":1})").error().text(),
            "json error: unknown field `other`, expected `name` or `size` at line 1 column 21");
  // An array must match the field count exactly. One element fails at the closing bracket, column
  // 5; a third is refused where it starts, column 8.
  EXPECT_EQ(kStrictPair.read_document(R"(["a"])").error().text(),
            "json error: invalid length 1, expected struct Pair with 2 elements at line 1 column 5");
  EXPECT_EQ(kStrictPair.read_document(R"(["a",1,2])").error().text(),
            "json error: trailing characters at line 1 column 8");
  EXPECT_EQ(kStrictPair.read_document(R"([1,1])").error().text(),
            "json error: invalid type: integer `1`, expected a string at line 1 column 2");
  // The same table without Positional::accepted refuses the array form.
  EXPECT_EQ(strict(kStrictPair.table).read_document(R"(["a",1])").error().text(),
            "json error: invalid type: sequence, expected struct Pair at line 1 column 7");
  // Writing uses the object form although arrays can be read.
  EXPECT_EQ(kStrictPair.write(Pair{"a", 2}).dump(), R"({"name":"a","size":2})");
}

}  // namespace
}  // namespace velmora::json
