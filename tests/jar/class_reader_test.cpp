#include "jar/class_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "jar/class_bytes.hpp"
#include "jar/jar_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::jar {
namespace {

using namespace testing;
using namespace std::string_literals;

std::string parse_error(std::string_view bytes) {
  auto parsed = ParsedClass::parse(bytes);
  return parsed ? std::string("parsed") : parsed.error().text();
}

// Pool: 1 "Code", 2 "m", 3 "()V".
const std::vector<std::string> kBasicPool = {utf8_entry("Code"), utf8_entry("m"), utf8_entry("()V")};

TEST(ClassReader, RefusesMalformedClassesWithTheirTexts) {
  const std::string good = class_file(kBasicPool, members({code_method(0x0002, 2, 3, 1, bytes({0xB1}))}));
  std::string truncated_code = good.substr(0, good.size() - 4);
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of ProductModel class"},
      {"\xCA\xFE\xBA", "unexpected end of ProductModel class"},
      {"\xCA\xFE\xBA\xBE\x00\x00\x00\x34\x00"s, "unexpected end of ProductModel class"},
      {"PK\x03\x04rest-of-it", "target ProductModel class is not a JVM class file"},
      {class_file({utf8_entry(std::string("a\xC0\x80", 3))}, members({})),
       "invalid UTF-8 in ProductModel class constant pool: invalid utf-8 sequence at byte 1"},
      {class_file({bytes({2, 0, 0, 0, 0})}, members({})), "unsupported ProductModel class constant pool tag 2"},
      {class_file({bytes({21, 0, 0})}, members({})), "unsupported ProductModel class constant pool tag 21"},
      {class_file(kBasicPool, members({code_method(0, 2, 3, 1, bytes({0xB1}), 2, 1)})),
       "ProductModel Code attribute length does not match its contents"},
      {truncated_code, "unexpected end of ProductModel class"},
      {good, "parsed"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(parse_error(cases[i].bytes), cases[i].error) << i;
}

TEST(ClassReader, LongsTakeTwoSlotsAndClassAttributesAreNeverRead) {
  std::vector<std::string> pool = kBasicPool;
  pool.push_back(bytes({3, 0, 0, 0, 7}));                // 4 Integer
  pool.push_back(bytes({5, 0, 0, 0, 0, 0, 0, 0, 9}));    // 5 Long (and 6)
  pool.push_back(utf8_entry("after"));                   // 7
  std::string c = class_file(pool, members({}), 61, 8);
  c += "trailing bytes after the class attributes are ignored";
  const auto parsed = ParsedClass::parse(c);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->constant_pool.size(), 8u);
  EXPECT_TRUE(std::holds_alternative<CpOpaque>(parsed->constant_pool[6]));
  EXPECT_EQ(*parsed->utf8(7).value(), "after");
  EXPECT_EQ(parsed->utf8(8).error().text(), "invalid ProductModel class constant pool index 8");
  EXPECT_FALSE(parsed->utf8(4).value().has_value());
}

TEST(ClassReader, FieldCodeAttributesAreSkippedAndMethodsKeepTheirLastCode) {
  std::string fm;
  u2(fm, 1);  // one field with a "Code" attribute of junk
  u2(fm, 0);
  u2(fm, 2);
  u2(fm, 3);
  u2(fm, 1);
  u2(fm, 1);
  u4(fm, 3);
  fm += "xyz";
  u2(fm, 1);  // one method with two Code attributes
  u2(fm, 0x0002);
  u2(fm, 2);
  u2(fm, 3);
  u2(fm, 2);
  for (const std::string& code : {bytes({0x12, 2, 0xB1}), bytes({0x00, 0x00, 0xB1})}) {
    u2(fm, 1);
    u4(fm, static_cast<std::uint32_t>(12 + code.size()));
    u2(fm, 3);
    u2(fm, 1);
    u4(fm, static_cast<std::uint32_t>(code.size()));
    fm += code;
    u2(fm, 0);
    u2(fm, 0);
  }
  const auto bytes_ = class_file(kBasicPool, fm);
  const auto parsed = ParsedClass::parse(bytes_);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->fields.size(), 1u);
  ASSERT_EQ(parsed->methods.size(), 1u);
  const auto& method = parsed->methods[0];
  ASSERT_TRUE(method.code);
  EXPECT_EQ(method.code->max_stack, 3);
  EXPECT_EQ(method_code(method, bytes_), bytes({0x00, 0x00, 0xB1}));
  EXPECT_EQ(method.referenced_utf8, (std::set<std::uint16_t>{2}));  // the union: the first code's ldc #2
  EXPECT_TRUE(parsed->method_with_flags("m", "()V", 0x0002, 0x0008));
  EXPECT_FALSE(parsed->method_with_flags("m", "()V", 0x0002, 0x0002));
  EXPECT_EQ(find_parsed_method(*parsed, "m", "()V"), &method);
  EXPECT_EQ(find_parsed_method(*parsed, "m", "()Z"), nullptr);
}

TEST(ClassReader, FollowingIndicesEndsOnSelfReferencingPools) {
  // 1 Class -> 1 (itself), 2 NameAndType -> (2, 1), 3 MemberRef -> (3, 3), 4 String -> 5, 5 "s".
  const std::vector<std::string> pool = {one_index_entry(7, 1), two_index_entry(12, 2, 1), two_index_entry(10, 3, 3),
                                         one_index_entry(8, 5), utf8_entry("s")};
  const auto parsed = ParsedClass::parse(class_file(pool, members({})));
  ASSERT_TRUE(parsed);
  std::set<std::uint16_t> set;
  for (std::uint16_t i = 0; i < 8; ++i) parsed->referenced_utf8_indices(i, set);
  EXPECT_EQ(set, (std::set<std::uint16_t>{5}));
  EXPECT_FALSE(parsed->class_name(1));
  EXPECT_FALSE(parsed->member_ref(3));
}

TEST(ClassReader, InstructionLengths) {
  const auto tableswitch_at = [](std::size_t position, int low, int high) {
    std::string code(position, '\0');
    code.push_back(static_cast<char>(170));
    while (code.size() % 4) code.push_back(0);
    u4(code, 0);
    u4(code, static_cast<std::uint32_t>(low));
    u4(code, static_cast<std::uint32_t>(high));
    return instruction_length(code, position);
  };
  EXPECT_EQ(tableswitch_at(0, 0, 1), 24u);
  EXPECT_EQ(tableswitch_at(1, 0, 1), 23u);
  EXPECT_EQ(tableswitch_at(2, 0, 1), 22u);
  EXPECT_EQ(tableswitch_at(3, 0, 1), 21u);
  EXPECT_EQ(tableswitch_at(0, 1, -5), std::nullopt);              // negative count
  EXPECT_EQ(tableswitch_at(0, INT32_MIN, INT32_MAX), std::nullopt);  // overflow
  EXPECT_EQ(instruction_length(bytes({170, 0, 0, 0, 0, 0, 0, 0}), 0), std::nullopt);  // words outside
  std::string lookup = bytes({171, 0, 0, 0});
  u4(lookup, 0);
  u4(lookup, 2);
  EXPECT_EQ(instruction_length(lookup, 0), 28u);  // table entries may lie outside the code
  EXPECT_EQ(instruction_length(bytes({196, 132, 0, 1, 0, 1}), 0), 6u);
  EXPECT_EQ(instruction_length(bytes({196, 21, 0, 1}), 0), 4u);
  EXPECT_EQ(instruction_length(bytes({0, 196}), 1), std::nullopt);
  const std::vector<std::pair<int, std::uint64_t>> fixed = {
      {0, 1},   {16, 2},  {17, 3},  {18, 2},  {19, 3},  {21, 2},  {26, 1},  {54, 2},  {132, 3}, {153, 3},
      {168, 3}, {169, 2}, {172, 1}, {178, 3}, {184, 3}, {185, 5}, {186, 5}, {187, 3}, {188, 2}, {189, 3},
      {190, 1}, {192, 3}, {193, 3}, {197, 4}, {198, 3}, {200, 5}, {201, 5}, {202, 1}, {203, 1}, {255, 1}};
  for (const auto& [opcode, length] : fixed) {
    EXPECT_EQ(instruction_length(bytes({opcode}), 0), length) << opcode;
  }
  EXPECT_EQ(instruction_length(bytes({0}), 1), std::nullopt);
}

TEST(ClassReader, DecodingOffsetsAndBranchTargets) {
  EXPECT_EQ(decode_instruction_offsets(bytes({0x2A, 0xB4, 0, 1, 0xAC})), (std::vector<std::uint64_t>{0, 1, 4}));
  EXPECT_EQ(decode_instruction_offsets(bytes({0x2A, 0xB4, 0})), std::nullopt);  // ends mid-instruction
  EXPECT_EQ(decode_instruction_offsets(""), std::vector<std::uint64_t>{});
  EXPECT_EQ(short_branch_target(bytes({0, 0, 0x99, 0xFF, 0xFD}), 2), std::nullopt);  // -3
  EXPECT_EQ(short_branch_target(bytes({0, 0, 0x99, 0xFF, 0xFE}), 2), 0u);           // -2
  EXPECT_EQ(short_branch_target(bytes({0x99, 0x7F, 0x00}), 0), 0x7F00u);            // beyond the end
  EXPECT_EQ(short_branch_target(bytes({0x99, 0x00}), 0), std::nullopt);
  EXPECT_EQ(instruction_constant_pool_index(bytes({18, 9}), 0), 9);
  EXPECT_EQ(instruction_constant_pool_index(bytes({186, 0, 9, 0, 0}), 0), std::nullopt);
  EXPECT_EQ(instruction_constant_pool_index(bytes({182, 1, 2}), 0), 0x102);
}

// A method calling b() then a(): pool 1 Code, 2 m, 3 ()V, 4 "C", 5 Class C, 6 a, 7 b, 8/9 NameAndType, 10/11 Methodref.
struct OrderedCalls {
  std::string bytes_;
  ParsedClass parsed;
};

OrderedCalls ordered_calls(std::string_view code) {
  const std::vector<std::string> pool = {utf8_entry("Code"),          utf8_entry("m"),
                                         utf8_entry("()V"),           utf8_entry("C"),
                                         one_index_entry(7, 4),       utf8_entry("a"),
                                         utf8_entry("b"),             two_index_entry(12, 6, 3),
                                         two_index_entry(12, 7, 3),   two_index_entry(10, 5, 8),
                                         two_index_entry(10, 5, 9)};
  OrderedCalls calls{class_file(pool, members({code_method(0, 2, 3, 1, code)})), {}};
  calls.parsed = ParsedClass::parse(calls.bytes_).value();
  return calls;
}

TEST(ClassReader, MemberOffsetsAndOrderedReferences) {
  const auto in_order = ordered_calls(bytes({182, 0, 10, 182, 0, 11, 187, 0, 5, 0xB1}));
  const auto& method = in_order.parsed.methods[0];
  EXPECT_EQ(method_member_offsets(in_order.parsed, method, in_order.bytes_, 182, "C", "b", "()V"),
            std::vector<std::uint64_t>{3});
  EXPECT_EQ(method_member_offsets(in_order.parsed, method, in_order.bytes_, 187, "C", "", ""),
            std::vector<std::uint64_t>{6});
  const std::array<ExpectedReference, 6> ab = {ExpectedReference{182, "C", "a", "()V"},
                                               {182, "C", "b", "()V"},
                                               {187, "C", "", ""},
                                               {0, "", "", ""},
                                               {0, "", "", ""},
                                               {0, "", "", ""}};
  EXPECT_TRUE(ordered_member_references(in_order.parsed, method, in_order.bytes_, ab, 3));
  EXPECT_FALSE(ordered_member_references(in_order.parsed, method, in_order.bytes_, ab, 6));

  const auto reversed = ordered_calls(bytes({182, 0, 11, 182, 0, 10, 187, 0, 5, 0xB1}));
  EXPECT_FALSE(ordered_member_references(reversed.parsed, reversed.parsed.methods[0], reversed.bytes_, ab, 3));
  const auto twice = ordered_calls(bytes({182, 0, 10, 182, 0, 10, 182, 0, 11, 187, 0, 5, 0xB1}));
  EXPECT_FALSE(ordered_member_references(twice.parsed, twice.parsed.methods[0], twice.bytes_, ab, 3));
  const auto broken = ordered_calls(bytes({182, 0, 10, 182, 0}));
  EXPECT_TRUE(method_member_offsets(broken.parsed, broken.parsed.methods[0], broken.bytes_, 182, "C", "a", "()V")
                  .empty());

  const std::array<std::string_view, 8> texts = {"C", "a", "b", "()V", "C", "zzz", "zzz", "zzz"};
  EXPECT_TRUE(method_references_all(in_order.parsed, method, texts, 5));
  EXPECT_FALSE(method_references_all(in_order.parsed, method, texts, 6));
}

// javap's instruction offsets for each method with code, in file order.
std::vector<std::vector<std::uint64_t>> javap_offsets(const std::string& output) {
  std::vector<std::vector<std::uint64_t>> methods;
  static const std::regex instruction(R"(^\s+(\d+): [a-z_0-9]+)");
  bool in_code = false;
  bool in_switch = false;  // the case table javap prints under a tableswitch or lookupswitch
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (in_switch) {
      in_switch = line.find('}') == std::string::npos;
      continue;
    }
    if (line == "    Code:") {
      methods.emplace_back();
      in_code = true;
      continue;
    }
    std::smatch match;
    if (in_code && std::regex_search(line, match, instruction)) {
      methods.back().push_back(std::stoull(match[1]));
      in_switch = line.find("switch") != std::string::npos && line.find('{') != std::string::npos;
    } else if (in_code && line.find(':') == std::string::npos) {
      in_code = false;
    } else if (line.find("Exception table") != std::string::npos || line.find("LineNumberTable") != std::string::npos) {
      in_code = false;
    }
  }
  return methods;
}

// The JDK's own classes (switches, wide, invokedynamic) decode to exactly their code ends, and a
// sample of them to javap's instruction offsets.
TEST(ClassReader, DecodesTheJdksClassesAsJavapDoes) {
  const velmora::testing::TempDir dir;
  const auto extract = run_tool("jimage extract --include 'regex:/java.base/java/(util|lang)/[^/]*\\.class' --dir " +
                                quoted(dir.path()) + " /usr/lib/jvm/java-17-openjdk-amd64/lib/modules");
  ASSERT_EQ(extract.status, 0) << extract.output;
  std::size_t classes = 0;
  std::size_t methods = 0;
  std::size_t modified_utf8 = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.path().extension() != ".class") continue;
    const std::string bytes_ = velmora::testing::read_file(entry.path());
    const auto parsed = ParsedClass::parse(bytes_);
    // The JDK stores a few texts in modified UTF-8 (an encoded NUL, surrogate pairs), which the
    // reader refuses by design.
    if (!parsed && parsed.error().text().starts_with("invalid UTF-8 in ProductModel class constant pool: ")) {
      ++modified_utf8;
      continue;
    }
    ASSERT_TRUE(parsed) << entry.path() << ": " << parsed.error().text();
    ++classes;
    for (const auto& method : parsed->methods) {
      if (!method.code) continue;
      ++methods;
      ASSERT_TRUE(decode_instruction_offsets(method_code(method, bytes_))) << entry.path();
    }
  }
  EXPECT_GT(classes, 500u);
  EXPECT_LT(modified_utf8, classes / 20);
  EXPECT_GT(methods, 5000u);

  for (const std::string sample : {"java.base/java/lang/Character.class", "java.base/java/util/HashMap.class",
                                   "java.base/java/lang/invoke/MethodHandles.class",
                                   "java.base/java/util/Formatter.class"}) {
    const auto path = dir / sample;
    if (!std::filesystem::exists(path)) continue;
    const std::string bytes_ = velmora::testing::read_file(path);
    const auto parsed = ParsedClass::parse(bytes_).value();
    std::vector<std::vector<std::uint64_t>> ours;
    for (const auto& method : parsed.methods) {
      if (method.code) ours.push_back(*decode_instruction_offsets(method_code(method, bytes_)));
    }
    const auto javap = run_tool("javap -c -p " + quoted(path));
    ASSERT_EQ(javap.status, 0) << javap.output;
    const auto theirs = javap_offsets(javap.output);
    ASSERT_EQ(ours.size(), theirs.size()) << sample;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i], theirs[i]) << sample << ": method with code #" << i;
    }
  }
}

TEST(ClassReader, ReadsTheFixtureRuntimeOfBothReleases) {
  for (const int release : {8, 17}) {
    const std::string bytes_ = read_fixture_class(release, "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl");
    const auto parsed = ParsedClass::parse(bytes_);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->major_version, release == 8 ? 52 : 61);
    const auto* gate = find_parsed_method(*parsed, "shouldVerifyProductModel", "()Z");
    ASSERT_NE(gate, nullptr);
    const std::string_view code = method_code(*gate, bytes_);
    EXPECT_EQ(code.size(), 5u);
    EXPECT_TRUE(code.starts_with("\x2A\xB4") && code.ends_with("\xAC"));  // aload_0, getfield, ireturn
    EXPECT_TRUE(parsed->method_with_flags("shouldVerifyProductModel", "()Z", 0x0002, 0x0008));
  }
}

}  // namespace
}  // namespace velmora::jar
