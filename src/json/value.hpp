#pragma once
// A parsed JSON document as our own small tree, so records can be decoded without pulling the
// JSON library into their headers. Every value remembers where it ended in the text, so a
// decoding error can name the place, as the reader's own errors do.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::json {

// One-based line and column of the character that ended a value.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, signed_integer, unsigned_integer, floating, string, array, object };

  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // document order; keys are unique (the parser refuses repeats)

  // Defined below Member: clang instantiates the variant's members where a constructor is
  // defined, and Member must be complete by then.
  Value();
  Value(std::nullptr_t, Position end);
  Value(bool b, Position end);
  Value(std::int64_t i, Position end);
  Value(std::uint64_t u, Position end);
  Value(double d, Position end);
  Value(std::string s, Position end);
  Value(Array items, Position end);
  Value(Object members, Position end);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_object() const noexcept { return kind() == Kind::object; }
  Position end() const noexcept { return end_; }

  // Accessors for the matching kind only (anything else is our own bug).
  bool boolean() const { return std::get<bool>(data_); }
  std::int64_t signed_integer() const { return std::get<std::int64_t>(data_); }
  std::uint64_t unsigned_integer() const { return std::get<std::uint64_t>(data_); }
  double floating() const { return std::get<double>(data_); }
  const std::string& string() const { return std::get<std::string>(data_); }
  const Array& items() const { return std::get<Array>(data_); }
  const Object& members() const { return std::get<Object>(data_); }

  // The member of an object with exactly this key; nothing for another key or kind.
  const Value* find(std::string_view key) const noexcept;

  // What the value is, as the reader's errors name it: `string "abc"`, `integer `5``,
  // `boolean `true``, `null`, `a sequence`, `a map` and so on.
  std::string describe() const;

 private:
  friend class TreeBuilder;
  Array& mutable_items() { return std::get<Array>(data_); }
  Object& mutable_members() { return std::get<Object>(data_); }

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
  Position end_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t, Position end) : end_(end) {}
inline Value::Value(bool b, Position end) : data_(b), end_(end) {}
inline Value::Value(std::int64_t i, Position end) : data_(i), end_(end) {}
inline Value::Value(std::uint64_t u, Position end) : data_(u), end_(end) {}
inline Value::Value(double d, Position end) : data_(d), end_(end) {}
inline Value::Value(std::string s, Position end) : data_(std::move(s)), end_(end) {}
inline Value::Value(Array items, Position end) : data_(std::move(items)), end_(end) {}
inline Value::Value(Object members, Position end) : data_(std::move(members)), end_(end) {}

}  // namespace velmora::json
