#pragma once
// Typed decoding of a parsed JSON tree (json/parse.hpp) into the engine's records, with the
// rules every record reader shares:
// - keys a record does not know are skipped (the parser has already refused repeated keys),
//   except by a strict record (json/fields.hpp), which refuses them ("unknown field `{}`, …");
// - a required key that is missing fails with "missing field `{}`";
// - a value of the wrong JSON type fails with "invalid type: {found}, expected {what}";
// - an enumerated spelling not in the list fails with "unknown variant `{}`, expected {}";
// - an optional key may hold null, which reads as absent.
// Every failure is the JSON variant of VelmoraError, ending in " at line L column C" of the
// value it is about (for a missing key, the end of its object).

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error/result.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"

namespace velmora::json {

// The error texts, each with the position of `at`.
JsonError error_at(const Value& at, std::string_view message);
JsonError invalid_type(const Value& found, std::string_view expected);
JsonError missing_field(const Value& object, std::string_view key);
JsonError unknown_variant(const Value& found, std::string_view spelling, std::span<const std::string_view> expected);
// "unknown field `{key}`, expected {`a`, `a` or `b`, one of `a`, `b`, `c`}" for a strict record.
JsonError unknown_field(const Value& at, std::string_view key, std::span<const std::string_view> expected);
// The same at a member's value, naming its key.
JsonError unknown_field(const Member& member, std::span<const std::string_view> expected);
// "invalid length {}, expected {}", for a positional record of the wrong size.
JsonError invalid_length(const Value& found, std::size_t length, std::string_view expected);

// For records that refuse keys they do not know: the first member whose key is not in `keys`
// is the unknown-field error.
Status refuse_unknown_fields(const Value& object, std::span<const std::string_view> keys);

// Scalars. The unsigned readers refuse negative and too large integers ("invalid value").
Result<bool> read_bool(const Value& value);
Result<std::string> read_string(const Value& value);
Result<std::uint64_t> read_u64(const Value& value);
Result<std::uint32_t> read_u32(const Value& value);
Result<std::uint16_t> read_u16(const Value& value);
Result<std::int64_t> read_i64(const Value& value);
Result<double> read_f64(const Value& value);

// The index of the value's spelling in `spellings` (compared exactly), for enumerations.
Result<std::size_t> read_variant(const Value& value, std::span<const std::string_view> spellings);

// The result type of a reader `F` applied to a value.
template <class F>
using read_t = typename std::invoke_result_t<F, const Value&>::value_type;

// A JSON array, each item read by `read`; the first failure fails the whole list.
template <class F>
Result<std::vector<read_t<F>>> read_list(const Value& value, F&& read) {
  if (value.kind() != Value::Kind::array) return invalid_type(value, "a sequence");
  std::vector<read_t<F>> out;
  out.reserve(value.items().size());
  for (const Value& item : value.items()) out.push_back(TRY(read(item)));
  return out;
}

inline Result<std::vector<std::string>> read_string_list(const Value& value) { return read_list(value, read_string); }

// A JSON object as a map in byte order of its keys, each value read by `read`.
template <class F>
Result<std::map<std::string, read_t<F>>> read_map(const Value& value, F&& read) {
  if (!value.is_object()) return invalid_type(value, "a map");
  std::map<std::string, read_t<F>> out;
  for (const Member& member : value.members()) out.emplace(member.key, TRY(read(member.value)));
  return out;
}

// The members of one record.
class Object {
 public:
  // The value as a record; otherwise "invalid type: {found}, expected {what}" (for example
  // "struct RuntimeCandidate").
  static Result<Object> open(const Value& value, std::string_view what);

  const Value& value() const noexcept { return *value_; }
  // The member with this key, null included; nothing when the key is missing.
  const Value* find(std::string_view key) const noexcept { return value_->find(key); }

  // A key that must be present.
  template <class F>
  Result<read_t<F>> required(std::string_view key, F&& read) const {
    const Value* member = find(key);
    if (member == nullptr) return missing_field(*value_, key);
    return read(*member);
  }

  // A key that takes `fallback` when missing (a null is given to `read`, like any value).
  template <class F>
  Result<read_t<F>> or_default(std::string_view key, F&& read, read_t<F> fallback) const {
    const Value* member = find(key);
    if (member == nullptr) return fallback;
    return read(*member);
  }

  // A key whose absence, or null, reads as nothing.
  template <class F>
  Result<std::optional<read_t<F>>> optional(std::string_view key, F&& read) const {
    const Value* member = find(key);
    if (member == nullptr || member->is_null()) return std::optional<read_t<F>>{};
    return std::optional<read_t<F>>{TRY(read(*member))};
  }

 private:
  explicit Object(const Value& value) : value_(&value) {}
  const Value* value_;
};

// Parses `text` strictly and reads the whole document with `read`.
template <class F>
Result<read_t<F>> read_document(std::string_view text, F&& read, ParseLimits limits = {}) {
  const Value document = TRY(parse(text, limits));
  return read(document);
}

}  // namespace velmora::json
