#pragma once
// A reader of JVM class files held in memory, as far as the runtime JAR patches need one: the
// constant pool, the class's access flags, fields and methods with their flags, names and
// descriptors, and each method's Code attribute. It never changes the bytes it reads, and the
// class attributes after the last method are never examined.
//
// Every parse error is a Message naming the "ProductModel class", whatever class is read; the
// texts are fixed. Undecodable bytecode is never an error: instruction lengths and offset lists
// are simply absent, and the queries then find nothing. All functions are pure.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/result.hpp"

namespace velmora::jar {

// A cursor over borrowed big-endian bytes. Nothing is consumed on failure: an advance whose new
// position overflows is "ProductModel class offset overflow", one past the end "unexpected end of
// ProductModel class".
class ClassReader {
 public:
  explicit ClassReader(std::string_view bytes, std::uint64_t position = 0) : bytes_(bytes), position_(position) {}
  Result<std::uint8_t> u1();
  Result<std::uint16_t> u2();
  Result<std::uint32_t> u4();
  Status skip(std::uint64_t count);
  Result<std::string_view> bytes(std::uint64_t count);
  std::uint64_t position() const { return position_; }

 private:
  Result<std::uint64_t> advance(std::uint64_t count);
  std::string_view bytes_;
  std::uint64_t position_;
};

struct CpUnusable {};
struct CpUtf8 {
  std::string text;
};
struct CpClass {
  std::uint16_t name_index;
};
struct CpString {
  std::uint16_t string_index;
};
struct CpNameAndType {
  std::uint16_t name_index;
  std::uint16_t descriptor_index;
};
// Field, method and interface method references alike.
struct CpMemberRef {
  std::uint16_t class_index;
  std::uint16_t name_and_type_index;
};
// Integers, floats, longs, doubles, method handles and types, dynamic constants, modules and
// packages, and the slot after a long or double: the payload is skipped.
struct CpOpaque {};
using ConstantPoolEntry = std::variant<CpUnusable, CpUtf8, CpClass, CpString, CpNameAndType, CpMemberRef, CpOpaque>;

struct ParsedField {
  std::uint16_t access_flags = 0;
  std::uint16_t name_index = 0;
  std::uint16_t descriptor_index = 0;
};

struct ParsedCode {
  std::uint64_t offset = 0;  // of the first instruction, absolute within the class bytes
  std::uint32_t length = 0;
  std::uint16_t max_stack = 0;
  std::uint16_t exception_table_length = 0;
};

struct ParsedMethod {
  std::optional<ParsedCode> code;
  std::set<std::uint16_t> referenced_utf8;
  std::uint16_t access_flags = 0;
  std::uint16_t name_index = 0;
  std::uint16_t descriptor_index = 0;
};

struct MemberRefTexts {
  std::string owner;
  std::string name;
  std::string descriptor;
  bool operator==(const MemberRefTexts&) const = default;
};

struct ParsedClass {
  std::vector<ConstantPoolEntry> constant_pool;
  std::vector<ParsedField> fields;
  std::vector<ParsedMethod> methods;
  std::uint64_t constant_pool_end = 0;
  std::uint16_t major_version = 0;
  std::uint16_t constant_pool_count = 0;
  std::uint16_t access_flags = 0;

  static Result<ParsedClass> parse(std::string_view bytes);

  // An index at or beyond the pool is "invalid ProductModel class constant pool index {index}";
  // an entry of another kind gives none.
  Result<std::optional<std::string_view>> utf8(std::uint16_t index) const;
  std::optional<std::string_view> class_name(std::uint16_t index) const;
  std::optional<MemberRefTexts> member_ref(std::uint16_t index) const;
  // Follows only the shapes the format allows, so self-referencing pools end.
  void referenced_utf8_indices(std::uint16_t index, std::set<std::uint16_t>& set) const;
  bool method_with_flags(std::string_view name, std::string_view descriptor, std::uint16_t required,
                         std::uint16_t forbidden) const;
  // A method's name or descriptor when it is a Utf8 entry of the pool.
  std::optional<std::string_view> text_at(std::uint16_t index) const;
};

Result<std::vector<ParsedField>> read_fields(ClassReader& reader);
Result<std::vector<ParsedMethod>> read_methods(ClassReader& reader, const ParsedClass& pool);
Status skip_attributes(ClassReader& reader);

// The first method, in file order, with exactly that name and descriptor.
const ParsedMethod* find_parsed_method(const ParsedClass& parsed, std::string_view name, std::string_view descriptor);

// The method's code bytes cut out of the class bytes it was parsed from (empty without code).
std::string_view method_code(const ParsedMethod& method, std::string_view class_bytes);

// Instruction decoding over one method's code; positions count from its first byte.
std::optional<std::uint64_t> instruction_length(std::string_view code, std::uint64_t position);
std::optional<std::vector<std::uint64_t>> decode_instruction_offsets(std::string_view code);
std::optional<std::uint16_t> instruction_constant_pool_index(std::string_view code, std::uint64_t position);
std::optional<std::uint64_t> short_branch_target(std::string_view code, std::uint64_t position);

// Offsets (ascending, relative to the code) of the instructions with `opcode` that reference
// (owner, name, descriptor); for `new` (187) a Class entry named `owner`.
std::vector<std::uint64_t> method_member_offsets(const ParsedClass& parsed, const ParsedMethod& method,
                                                 std::string_view class_bytes, std::uint8_t opcode,
                                                 std::string_view owner, std::string_view name,
                                                 std::string_view descriptor);

struct ExpectedReference {
  std::uint8_t opcode;
  std::string_view owner;
  std::string_view name;
  std::string_view descriptor;
};
// True when the first `count` (3, 4, 5, else all six) references occur exactly once each, in
// strictly ascending order.
bool ordered_member_references(const ParsedClass& parsed, const ParsedMethod& method, std::string_view class_bytes,
                               const std::array<ExpectedReference, 6>& expected, std::size_t count);
// True when the first `count` (5, 6, 7, else all eight) texts are among the method's referenced
// Utf8 entries.
bool method_references_all(const ParsedClass& parsed, const ParsedMethod& method,
                           const std::array<std::string_view, 8>& texts, std::size_t count);

}  // namespace velmora::jar
