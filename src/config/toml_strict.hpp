#pragma once
// Strict conversion of parsed TOML values into records (for the .cpp files of src/config and of
// the transfer state files: it includes toml++, which stays out of public headers).
//
// Every rule is ours: a record accepts only its own keys, each value must have exactly its
// type (an integer is never a float or a datetime) and range. A failure carries no detail,
// since the callers replace it by one fixed message that quotes nothing of the file.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace velmora::config::detail {

struct Invalid {};
template <class T>
using Read = std::expected<T, Invalid>;
inline std::unexpected<Invalid> invalid() { return std::unexpected(Invalid{}); }

// Parses a whole TOML document; a document nested deeper than kMaxTomlNesting levels
// (config/toml_nesting.hpp) and every failure of the TOML reader (syntax, a repeated key, a
// table defined twice, invalid UTF-8) is `Invalid`, its message dropped.
Read<toml::table> parse_document(std::string_view text) noexcept;

Read<bool> read_bool(const toml::node& node);
Read<std::string> read_string(const toml::node& node);
Read<std::filesystem::path> read_path(const toml::node& node);
Read<std::uint64_t> read_u64(const toml::node& node);
Read<std::uint32_t> read_u32(const toml::node& node);
Read<std::vector<std::string>> read_string_list(const toml::node& node);
Read<std::vector<std::filesystem::path>> read_path_list(const toml::node& node);
Read<std::map<std::string, bool>> read_bool_map(const toml::node& node);
Read<std::map<std::string, std::string>> read_string_map(const toml::node& node);

// One key of a record and how its value is stored into the record.
template <class R>
struct FieldReader {
  std::string_view key;
  Read<void> (*read)(const toml::node& value, R& out);
};

// A FieldReader::read that converts the value with `Convert` and stores it into `Member`.
template <auto Member, auto Convert>
Read<void> store(const toml::node& value, auto& out) {
  auto converted = Convert(value);
  if (!converted) return invalid();
  out.*Member = std::move(*converted);
  return {};
}

// How a record may be written besides a table.
struct RecordForm {
  bool positional = false;         // also an array of values in key order
  std::size_t min_positional = 0;  // fewest values the array form needs
};

// Reads a table (standard, inline or dotted) or, when allowed, an array of values in key
// order (missing trailing values keep what `out` holds, extra values are ignored) into `out`.
// Returns a mask with bit i set for each field i that was given.
template <class R, std::size_t N>
Read<std::uint64_t> read_record(const toml::node& node, const std::array<FieldReader<R>, N>& fields, R& out,
                                RecordForm form = {}) {
  static_assert(N <= 64);
  std::uint64_t given = 0;
  if (const toml::table* table = node.as_table()) {
    for (auto&& [key, value] : *table) {
      std::size_t i = 0;
      while (i < N && fields[i].key != key.str()) ++i;
      if (i == N) return invalid();
      if (!fields[i].read(value, out)) return invalid();
      given |= std::uint64_t{1} << i;
    }
    return given;
  }
  const toml::array* array = node.as_array();
  if (!form.positional || array == nullptr || array->size() < form.min_positional) return invalid();
  for (std::size_t i = 0; i < N && i < array->size(); ++i) {
    if (!fields[i].read(*array->get(i), out)) return invalid();
    given |= std::uint64_t{1} << i;
  }
  return given;
}

}  // namespace velmora::config::detail
