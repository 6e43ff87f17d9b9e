/*
 * Converts parsed JSON values to C++ types and words the error when a value does not fit. Each
 * reader checks the value's kind before touching its content, then returns either the converted
 * value or a JsonError. The error builders all end in error_at, which adds the position, so
 * wording and location stay uniform. "Invalid type" stands for the wrong kind of value, "invalid
 * value" for an integer outside the target's range.
 */
#include "json/decode.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::json {

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`", as the variant errors list them.
std::string expected_spellings(std::span<const std::string_view> expected) {
  if (expected.empty()) return "no variants";
  if (expected.size() == 1) return fmt::format("`{}`", expected[0]);
  if (expected.size() == 2) return fmt::format("`{}` or `{}`", expected[0], expected[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", expected[i]);
  }
  return out;
}

template <class T>
Result<T> read_unsigned(const Value& value, std::string_view name) {
  // For read_u16, 65535 passes and 70000 is an invalid value, while a string is an invalid type. A
  // value of the signed kind is refused as a value, not as a type, since it is still an integer.
  if (value.kind() == Value::Kind::unsigned_integer) {
    if (value.unsigned_integer() > std::numeric_limits<T>::max()) {
      return error_at(value, fmt::format("invalid value: {}, expected {}", value.describe(), name));
    }
    return static_cast<T>(value.unsigned_integer());
  }
  if (value.kind() == Value::Kind::signed_integer) {
    return error_at(value, fmt::format("invalid value: {}, expected {}", value.describe(), name));
  }
  return invalid_type(value, name);
}

}  // namespace

// The position is where the value ends, so a missing field is reported at the end of its object.
JsonError error_at(const Value& at, std::string_view message) {
  return JsonError{fmt::format("{} at line {} column {}", message, at.end().line, at.end().column)};
}

JsonError invalid_type(const Value& found, std::string_view expected) {
  return error_at(found, fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}

JsonError missing_field(const Value& object, std::string_view key) {
  return error_at(object, fmt::format("missing field `{}`", key));
}

JsonError unknown_variant(const Value& found, std::string_view spelling, std::span<const std::string_view> expected) {
  return error_at(found, fmt::format("unknown variant `{}`, expected {}", spelling, expected_spellings(expected)));
}

JsonError unknown_field(const Value& at, std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return error_at(at, fmt::format("unknown field `{}`, there are no fields", key));
  return error_at(at, fmt::format("unknown field `{}`, expected {}", key, expected_spellings(expected)));
}

// Points at the member's value, not at its key.
JsonError unknown_field(const Member& member, std::span<const std::string_view> expected) {
  return unknown_field(member.value, member.key, expected);
}

JsonError invalid_length(const Value& found, std::size_t length, std::string_view expected) {
  return error_at(found, fmt::format("invalid length {}, expected {}", length, expected));
}

Status refuse_unknown_fields(const Value& object, std::span<const std::string_view> keys) {
  // A value that is not an object passes; reporting the wrong kind is left to a reader such as
  // Object::open.
  if (!object.is_object()) return ok();
  for (const Member& member : object.members()) {
    // Stops at the first unknown key in member order. Only membership is tested, so a repeated
    // known key passes.
    if (std::find(keys.begin(), keys.end(), member.key) == keys.end()) return unknown_field(member, keys);
  }
  return ok();
}

Result<bool> read_bool(const Value& value) {
  if (value.kind() != Value::Kind::boolean) return invalid_type(value, "a boolean");
  return value.boolean();
}

Result<std::string> read_string(const Value& value) {
  if (value.kind() != Value::Kind::string) return invalid_type(value, "a string");
  return value.string();
}

Result<std::uint64_t> read_u64(const Value& value) { return read_unsigned<std::uint64_t>(value, "u64"); }
Result<std::uint32_t> read_u32(const Value& value) { return read_unsigned<std::uint32_t>(value, "u32"); }
Result<std::uint16_t> read_u16(const Value& value) { return read_unsigned<std::uint16_t>(value, "u16"); }

Result<std::int64_t> read_i64(const Value& value) {
  if (value.kind() == Value::Kind::signed_integer) return value.signed_integer();
  if (value.kind() == Value::Kind::unsigned_integer) {
    // Both integer kinds are accepted, so the upper bound is checked before the cast:
    // 9223372036854775807 fits, one more is an invalid value.
    if (value.unsigned_integer() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return error_at(value, fmt::format("invalid value: {}, expected i64", value.describe()));
    }
    return static_cast<std::int64_t>(value.unsigned_integer());
  }
  return invalid_type(value, "i64");
}

Result<double> read_f64(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::floating:
      return value.floating();
    // Integers are accepted as doubles, but above 2^53 they may be rounded: 9007199254740993
    // becomes 9007199254740992.
    case Value::Kind::signed_integer:
      return static_cast<double>(value.signed_integer());
    case Value::Kind::unsigned_integer:
      return static_cast<double>(value.unsigned_integer());
    default:
      return invalid_type(value, "f64");
  }
}

// Returns the position in spellings, so the order of that list is part of the caller's contract.
// Matching is exact, including case, and the first of two equal spellings wins.
Result<std::size_t> read_variant(const Value& value, std::span<const std::string_view> spellings) {
  if (value.kind() != Value::Kind::string) return invalid_type(value, "a string");
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (value.string() == spellings[i]) return i;
  }
  return unknown_variant(value, value.string(), spellings);
}

Result<Object> Object::open(const Value& value, std::string_view what) {
  // The caller's wording in what becomes the "expected" part of the error.
  if (!value.is_object()) return invalid_type(value, what);
  return Object(value);
}

}  // namespace velmora::json
