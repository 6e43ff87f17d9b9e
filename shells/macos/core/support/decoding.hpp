#pragma once
// Decoding the engine's JSON reports into the app's records, on the shared strict reader
// (json/parse.hpp). The rules every decoder of the app follows, in one place:
// - a key the record does not read is ignored;
// - absent means a missing key or a null value: a required key that is absent fails, an optional
//   one gives none (or the record's default);
// - a present value of the wrong JSON type fails the whole report;
// - integers must be integral and fit the field (1 and 1.0 are both 1; 1.5, -1 for an unsigned
//   field, or 70000 for a 16-bit one fail);
// - a closed enumeration refuses a text it does not list; an open one keeps it.
// Failures are values carrying a description with the key path.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace velmora::mac {

struct DecodingError {
  std::string description;
  bool operator==(const DecodingError&) const = default;
};

template <class T>
using Decoded = std::expected<T, DecodingError>;

namespace decoding {

using json::Value;

// The whole text as one JSON document (the strict reader: one value, only white space around it).
Decoded<Value> parseDocument(std::string_view text);

DecodingError typeMismatch(const Value& found, std::string_view expected);

Decoded<bool> boolean(const Value& value);
Decoded<std::string> string(const Value& value);
Decoded<double> number(const Value& value);

// An integer of type Int: integral (a float such as 2.0 counts) and within Int's range.
template <std::integral Int>
Decoded<Int> integer(const Value& value) {
  using Limits = std::numeric_limits<Int>;
  switch (value.kind()) {
    case Value::Kind::unsigned_integer:
      if (value.unsigned_integer() > static_cast<std::uint64_t>(Limits::max())) break;
      return static_cast<Int>(value.unsigned_integer());
    case Value::Kind::signed_integer: {
      const std::int64_t v = value.signed_integer();
      if constexpr (std::is_unsigned_v<Int>) {
        if (v < 0) break;
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max())) break;
      } else {
        if (v < static_cast<std::int64_t>(Limits::min()) || v > static_cast<std::int64_t>(Limits::max())) break;
      }
      return static_cast<Int>(v);
    }
    case Value::Kind::floating: {
      const double d = value.floating();
      if (!std::isfinite(d) || std::trunc(d) != d) break;
      // The largest doubles below 2^64 and 2^63 are exact; anything from 2^(bits) up is out.
      if (d < static_cast<double>(Limits::min()) || d >= std::ldexp(1.0, Limits::digits)) break;
      return static_cast<Int>(d);
    }
    default:
      return std::unexpected(typeMismatch(value, "an integer"));
  }
  return std::unexpected(DecodingError{"number " + value.describe() + " does not fit the field"});
}

// One record: reads its keys by name.
class Keyed {
 public:
  static Decoded<Keyed> open(const Value& value, std::string_view typeName);

  // The value of a key that is present and not null; nullptr when absent.
  const Value* present(std::string_view key) const;

  template <class F>
  auto required(std::string_view key, F&& read) const -> std::invoke_result_t<F, const Value&> {
    const Value* member = present(key);
    if (member == nullptr) return std::unexpected(keyNotFound(key));
    auto result = read(*member);
    if (!result) return std::unexpected(at(key, result.error()));
    return result;
  }

  template <class F>
  auto optional(std::string_view key, F&& read) const
      -> Decoded<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Value&>::value_type;
    const Value* member = present(key);
    if (member == nullptr) return std::optional<T>{};
    auto result = read(*member);
    if (!result) return std::unexpected(at(key, result.error()));
    return std::optional<T>{std::move(*result)};
  }

  template <class F, class T = typename std::invoke_result_t<F, const Value&>::value_type>
  Decoded<T> orDefault(std::string_view key, F&& read, T fallback) const {
    auto value = optional(key, std::forward<F>(read));
    if (!value) return std::unexpected(value.error());
    if (!*value) return fallback;
    return std::move(**value);
  }

 private:
  explicit Keyed(const Value& value) : value_(&value) {}
  static DecodingError at(std::string_view key, const DecodingError& inner);
  DecodingError keyNotFound(std::string_view key) const;
  const Value* value_;
};

// A JSON array of items, each read by `read`; the first failure fails the list.
template <class F>
auto list(const Value& value, F&& read)
    -> Decoded<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (value.kind() != Value::Kind::array) return std::unexpected(typeMismatch(value, "an array"));
  std::vector<T> out;
  out.reserve(value.items().size());
  for (std::size_t i = 0; i < value.items().size(); ++i) {
    auto item = read(value.items()[i]);
    if (!item) return std::unexpected(DecodingError{"[" + std::to_string(i) + "]: " + item.error().description});
    out.push_back(std::move(*item));
  }
  return out;
}

inline Decoded<std::vector<std::string>> stringList(const Value& value) { return list(value, string); }

// A JSON object as a map from its keys to values read by `read`.
template <class F>
auto map(const Value& value, F&& read)
    -> Decoded<std::map<std::string, typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (!value.is_object()) return std::unexpected(typeMismatch(value, "an object"));
  std::map<std::string, T> out;
  for (const json::Member& member : value.members()) {
    auto item = read(member.value);
    if (!item) return std::unexpected(DecodingError{member.key + ": " + item.error().description});
    out.insert_or_assign(member.key, std::move(*item));
  }
  return out;
}

// A closed enumeration: the case whose text equals the value exactly; any other text fails.
template <class E, std::size_t N>
Decoded<E> closedEnum(const Value& value, const std::array<std::pair<std::string_view, E>, N>& cases) {
  if (value.kind() != Value::Kind::string) return std::unexpected(typeMismatch(value, "a string"));
  for (const auto& [text, e] : cases) {
    if (value.string() == text) return e;
  }
  return std::unexpected(DecodingError{"cannot initialize from invalid value `" + value.string() + "`"});
}

}  // namespace decoding

// Parses `text` and decodes the document with `read`.
template <class F>
auto decodeDocument(std::string_view text, F&& read) -> std::invoke_result_t<F, const json::Value&> {
  auto document = decoding::parseDocument(text);
  if (!document) return std::unexpected(document.error());
  return read(*document);
}

}  // namespace velmora::mac
