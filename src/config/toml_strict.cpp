/*
 * Parses TOML text into a tree and converts single nodes to C++ values without coercion. The
 * nesting check runs before the library sees the text; afterwards each converter asks the node for
 * exactly one TOML type and gives `Invalid` for another. Lists and maps are read whole or not at
 * all.
 */
#include "config/toml_strict.hpp"

#include <limits>

#include "config/toml_nesting.hpp"

namespace velmora::config::detail {

Read<toml::table> parse_document(std::string_view text) noexcept {
  // The reader recurses once per level: a deeper document would exhaust the stack.
  if (toml_nesting_exceeds(text)) return invalid();
  // The function is noexcept, so the catch-all must stop whatever the parser throws, not just
  // syntax errors.
  try {
    return toml::parse(text);
  } catch (...) {
    // The reader's text may quote the document (credentials included): never passed on.
    return invalid();
  }
}

Read<bool> read_bool(const toml::node& node) {
  if (const auto* v = node.as_boolean()) return v->get();
  return invalid();
}

Read<std::string> read_string(const toml::node& node) {
  if (const auto* v = node.as_string()) return v->get();
  return invalid();
}

// Nothing is resolved or looked up; an empty string becomes an empty path.
Read<std::filesystem::path> read_path(const toml::node& node) {
  if (const auto* v = node.as_string()) return std::filesystem::path(v->get());
  return invalid();
}

Read<std::uint64_t> read_u64(const toml::node& node) {
  const auto* v = node.as_integer();
  // TOML integers are signed, so the sign is tested before the cast: -1 would otherwise become
  // 18446744073709551615.
  if (v == nullptr || v->get() < 0) return invalid();
  return static_cast<std::uint64_t>(v->get());
}

Read<std::uint32_t> read_u32(const toml::node& node) {
  const auto* v = node.as_integer();
  // The limit is widened to a signed 64-bit value to compare like with like: 4294967295 passes and
  // 4294967296 is refused.
  if (v == nullptr || v->get() < 0 || v->get() > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return invalid();
  }
  return static_cast<std::uint32_t>(v->get());
}

namespace {

// `T` is built from each member's text, so this serves strings and paths alike.
template <class T>
Read<std::vector<T>> read_list(const toml::node& node) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return invalid();
  std::vector<T> out;
  out.reserve(array->size());
  for (const toml::node& member : *array) {
    const auto* v = member.as_string();
    if (v == nullptr) return invalid();
    out.emplace_back(v->get());
  }
  return out;
}

// A TOML table can't repeat a key, so `emplace` never drops an entry. The result is in key order,
// not file order.
template <class V, class ReadValue>
Read<std::map<std::string, V>> read_map(const toml::node& node, ReadValue read_value) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return invalid();
  std::map<std::string, V> out;
  for (auto&& [key, value] : *table) {
    auto converted = read_value(value);
    if (!converted) return invalid();
    out.emplace(std::string(key.str()), std::move(*converted));
  }
  return out;
}

}  // namespace

Read<std::vector<std::string>> read_string_list(const toml::node& node) { return read_list<std::string>(node); }

Read<std::vector<std::filesystem::path>> read_path_list(const toml::node& node) {
  return read_list<std::filesystem::path>(node);
}

Read<std::map<std::string, bool>> read_bool_map(const toml::node& node) { return read_map<bool>(node, read_bool); }

Read<std::map<std::string, std::string>> read_string_map(const toml::node& node) {
  return read_map<std::string>(node, read_string);
}

}  // namespace velmora::config::detail
