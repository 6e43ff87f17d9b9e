#pragma once
// Hand-made class files for the reader's and the rewriter's edge cases.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::jar::testing {

inline void u1(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void u2(std::string& out, std::uint16_t v) {
  u1(out, static_cast<std::uint8_t>(v >> 8));
  u1(out, static_cast<std::uint8_t>(v));
}
inline void u4(std::string& out, std::uint32_t v) {
  u2(out, static_cast<std::uint16_t>(v >> 16));
  u2(out, static_cast<std::uint16_t>(v));
}
inline std::string utf8_entry(std::string_view text) {
  std::string e;
  u1(e, 1);
  u2(e, static_cast<std::uint16_t>(text.size()));
  e.append(text);
  return e;
}
inline std::string two_index_entry(std::uint8_t tag, std::uint16_t a, std::uint16_t b) {
  std::string e;
  u1(e, tag);
  u2(e, a);
  u2(e, b);
  return e;
}
inline std::string one_index_entry(std::uint8_t tag, std::uint16_t a) {
  std::string e;
  u1(e, tag);
  u2(e, a);
  return e;
}

// A method with a Code attribute; `extra_nested` bytes are appended after the nested attribute
// count and counted in the attribute's length (so its contents no longer match it).
inline std::string code_method(std::uint16_t flags, std::uint16_t name, std::uint16_t descriptor,
                               std::uint16_t code_name, std::string_view code, std::uint16_t max_stack = 2,
                               std::uint32_t length_adjust = 0) {
  std::string m;
  u2(m, flags);
  u2(m, name);
  u2(m, descriptor);
  u2(m, 1);
  u2(m, code_name);
  u4(m, static_cast<std::uint32_t>(12 + code.size()) + length_adjust);
  u2(m, max_stack);
  u2(m, 1);
  u4(m, static_cast<std::uint32_t>(code.size()));
  m.append(code);
  u2(m, 0);  // exception table
  u2(m, 0);  // nested attributes
  for (std::uint32_t i = 0; i < length_adjust; ++i) u1(m, 0);
  return m;
}

// A class file: the pool entries given (count = entries + 1 unless set), then access flags,
// this/super 0, no interfaces, the fields and methods given (already encoded, with counts).
inline std::string class_file(const std::vector<std::string>& pool, std::string_view fields_and_methods,
                              std::uint16_t major = 61, int count = -1) {
  std::string c = std::string("\xCA\xFE\xBA\xBE", 4);
  u2(c, 0);
  u2(c, major);
  u2(c, static_cast<std::uint16_t>(count < 0 ? pool.size() + 1 : count));
  for (const auto& e : pool) c += e;
  u2(c, 0x21);
  u2(c, 0);
  u2(c, 0);
  u2(c, 0);
  c.append(fields_and_methods);
  u2(c, 0);  // class attributes
  return c;
}

// No fields, the given methods.
inline std::string members(const std::vector<std::string>& methods) {
  std::string s;
  u2(s, 0);
  u2(s, static_cast<std::uint16_t>(methods.size()));
  for (const auto& m : methods) s += m;
  return s;
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A ProductModelImpl whose gate has the given code: pool 1 Code, 2 name, 3 ()Z,
// 4 "gw.pm.skipvalidation", 5 String 4, 6 "ProductModel verify", 7 String 6.
inline std::string gate_class(std::string_view code, std::uint16_t max_stack = 1, bool exception_table = false) {
  const std::vector<std::string> pool = {utf8_entry("Code"), utf8_entry("shouldVerifyProductModel"), utf8_entry("()Z"),
                                         utf8_entry("gw.pm.skipvalidation"), one_index_entry(8, 4),
                                         utf8_entry("ProductModel verify"), one_index_entry(8, 6)};
  std::string method = code_method(0x0002, 2, 3, 1, code, max_stack);
  if (exception_table) {
    // Rewrite the exception table length (after the code) to 1 and add one entry.
    const std::size_t at = 2 + 2 + 2 + 2 + 2 + 4 + 2 + 2 + 4 + code.size();
    method[at + 1] = 1;
    method.insert(at + 2, std::string(8, '\0'));
    const std::uint32_t length = static_cast<std::uint32_t>(12 + code.size() + 8);
    method[10] = static_cast<char>(length >> 24);
    method[11] = static_cast<char>(length >> 16);
    method[12] = static_cast<char>(length >> 8);
    method[13] = static_cast<char>(length);
  }
  return class_file(pool, members({method}));
}

}  // namespace velmora::jar::testing
