#pragma once
// One table per JSON record that serves both its writer and its reader, so every key is named
// once. It brings in the JSON library: include it from a record's .cpp file (or from a header
// that only such files include), never from a record's public header.
//
//   constexpr auto kFields = json::record<Disk>("struct Disk",
//       json::required("used_bytes", &Disk::used_bytes),
//       json::optional("label", &Disk::label));
//   nlohmann::ordered_json out = kFields.write(disk);      // keys in table order
//   Result<Disk> disk = kFields.read(value);               // json/decode.hpp's rules
//
// Each field is a key, the record's member and a rule:
//   required    always written; reading fails without it ("missing field `{}`").
//   defaulted   always written; a missing key leaves the member's default. A null is read like
//               any other value, so it fails for a member that is not itself nullable.
//   optional    a std::optional member: left out when absent; a missing key or null reads as absent.
//   nullable    a std::optional member: written as null when absent; read like `optional`.
//   omit_empty  a container: left out when empty; a missing key reads as empty (a null fails).
// Fields are written in table order and read in table order, so of several faults the first in
// table order is the one reported; unknown keys are skipped.
//
// `json::strict(table)` reads the same record strictly: a key the table does not name is refused
// ("unknown field `{}`, expected …"), and with `Positional::accepted` the record may also be
// written as a JSON array of its values in table order ("invalid length {n}, expected struct
// Name with {m} elements" when too short, "trailing characters" when too long). Strict reading
// needs tables made of fields and `fields(...)` groups.
//
// A value is converted by a codec (an object with `write(const T&) -> ordered_json` and
// `read(const json::Value&) -> Result<T>`). By default: the value itself for texts, booleans,
// integers and lists and maps of them; `spellings` for an enumeration; `codec(write, read)` for a
// record with its own functions; another record's table for a nested record; `list_of` and
// `map_of` around any codec. A table element other than a field is anything with
// `write_into(ordered_json&, const Record&)` and `read_from(const json::Object&, Record&) -> Status`:
// a group made by `fields(...)`, or a record's own odd key.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "json/decode.hpp"
#include "json/value.hpp"

namespace velmora::json {

using OrderedJson = nlohmann::ordered_json;

enum class Rule : std::uint8_t { required, defaulted, optional, nullable, omit_empty };

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct value_of {
  using type = T;
};
template <class T>
struct value_of<std::optional<T>> {
  using type = T;
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class>
inline constexpr bool kUnsupported = false;

}  // namespace detail

// The value itself: texts, booleans, integers, floating point, and lists and maps of them.
template <class T>
struct Plain {
  static OrderedJson write(const T& value) { return OrderedJson(value); }
  static Result<T> read(const Value& value) {
    if constexpr (std::is_same_v<T, std::string>) {
      return read_string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
      return read_bool(value);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return read_u64(value);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return read_u32(value);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return read_u16(value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return read_i64(value);
    } else if constexpr (std::is_same_v<T, double>) {
      return read_f64(value);
    } else if constexpr (detail::is_vector<T>::value) {
      return read_list(value, Plain<typename T::value_type>::read);
    } else if constexpr (detail::is_string_map<T>::value) {
      return read_map(value, Plain<typename T::mapped_type>::read);
    } else {
      static_assert(detail::kUnsupported<T>, "no plain JSON form: give the field a codec");
    }
  }
};

// A codec made of a writer and a reader of one type.
template <class Write, class Read>
struct Codec {
  Write write;
  Read read;
};

template <class Write, class Read>
constexpr Codec<Write, Read> codec(Write write, Read read) {
  return {write, read};
}

// An enumeration written as one of `names`, the enumerators in declaration order; any other
// text is the unknown-variant error.
template <class Enum>
struct Spellings {
  std::span<const std::string_view> names;

  OrderedJson write(Enum value) const { return OrderedJson(std::string(names[static_cast<std::size_t>(value)])); }
  Result<Enum> read(const Value& value) const { return static_cast<Enum>(TRY(read_variant(value, names))); }
};

template <class Enum, std::size_t N>
constexpr Spellings<Enum> spellings(const std::array<std::string_view, N>& names) {
  return {std::span<const std::string_view>(names)};
}

// A JSON array of values of `Item`.
template <class Item>
struct ListOf {
  Item item;

  template <class T>
  OrderedJson write(const std::vector<T>& values) const {
    OrderedJson out = OrderedJson::array();
    for (const T& value : values) out.push_back(item.write(value));
    return out;
  }
  auto read(const Value& value) const {
    return read_list(value, [this](const Value& v) { return item.read(v); });
  }
};

template <class Item>
constexpr ListOf<Item> list_of(Item item) {
  return {item};
}

// A JSON object of values of `Item`, keys in the map's (byte) order.
template <class Item>
struct MapOf {
  Item item;

  template <class T>
  OrderedJson write(const std::map<std::string, T>& values) const {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, value] : values) out[key] = item.write(value);
    return out;
  }
  auto read(const Value& value) const {
    return read_map(value, [this](const Value& v) { return item.read(v); });
  }
};

template <class Item>
constexpr MapOf<Item> map_of(Item item) {
  return {item};
}

// One key of a record.
template <Rule kRule, class Record, class Member, class Item>
struct Field {
  static_assert(!(kRule == Rule::optional || kRule == Rule::nullable) || detail::is_optional<Member>::value,
                "an optional or nullable field needs a std::optional member");
  static_assert(kRule == Rule::optional || kRule == Rule::nullable || !detail::is_optional<Member>::value,
                "a std::optional member is an optional or nullable field");

  std::string_view key;
  Member Record::*member;
  Item item;

  void write_into(OrderedJson& out, const Record& record) const {
    const Member& value = record.*member;
    if constexpr (detail::is_optional<Member>::value) {
      if (value) {
        out[std::string(key)] = item.write(*value);
      } else if constexpr (kRule == Rule::nullable) {
        out[std::string(key)] = nullptr;
      }
    } else {
      if constexpr (kRule == Rule::omit_empty) {
        if (value.empty()) return;
      }
      out[std::string(key)] = item.write(value);
    }
  }

  void collect_keys(std::vector<std::string_view>& keys) const { keys.push_back(key); }

  // The value at this field's place in the positional (array) form.
  Status read_item(const Value& value, Record& record) const {
    Member& target = record.*member;
    if constexpr (detail::is_optional<Member>::value) {
      if (value.is_null()) {
        target.reset();
      } else {
        target = TRY(item.read(value));
      }
    } else {
      target = TRY(item.read(value));
    }
    return ok();
  }

  Status read_from(const Object& object, Record& record) const {
    const auto read = [this](const Value& value) { return item.read(value); };
    Member& target = record.*member;
    if constexpr (kRule == Rule::required) {
      target = TRY(object.required(key, read));
    } else if constexpr (kRule == Rule::defaulted || kRule == Rule::omit_empty) {
      if (const Value* value = object.find(key)) target = TRY(read(*value));
    } else {
      target = TRY(object.optional(key, read));
    }
    return ok();
  }
};

// Makes the fields of one rule: `required("key", &Record::member)`, with an optional codec.
template <Rule kRule>
struct FieldMaker {
  template <class Record, class Member, class Item = Plain<typename detail::value_of<Member>::type>>
  constexpr Field<kRule, Record, Member, Item> operator()(std::string_view key, Member Record::*member,
                                                          Item item = {}) const {
    return {key, member, item};
  }
};

inline constexpr FieldMaker<Rule::required> required;
inline constexpr FieldMaker<Rule::defaulted> defaulted;
inline constexpr FieldMaker<Rule::optional> optional;
inline constexpr FieldMaker<Rule::nullable> nullable;
inline constexpr FieldMaker<Rule::omit_empty> omit_empty;

// Table elements in order, written and read one after the other; reading stops at the first
// fault.
template <class... Elements>
class Fields {
 public:
  constexpr explicit Fields(Elements... elements) : elements_(elements...) {}

  template <class Record>
  void write_into(OrderedJson& out, const Record& record) const {
    std::apply([&](const auto&... element) { (element.write_into(out, record), ...); }, elements_);
  }

  template <class Record>
  Status read_from(const Object& object, Record& record) const {
    Status status = ok();
    std::apply(
        [&](const auto&... element) {
          [[maybe_unused]] const bool all_read = (... && (status = element.read_from(object, record)).has_value());
        },
        elements_);
    return status;
  }

  void collect_keys(std::vector<std::string_view>& keys) const {
    std::apply([&](const auto&... element) { (element.collect_keys(keys), ...); }, elements_);
  }

  // Reads `items` from `next` on, one per field in table order; the caller has checked the count.
  template <class Record>
  Status read_items(const Value::Array& items, std::size_t& next, Record& record) const {
    Status status = ok();
    std::apply(
        [&](const auto&... element) {
          [[maybe_unused]] const bool all_read =
              (... && (status = read_element_items(element, items, next, record)).has_value());
        },
        elements_);
    return status;
  }

 private:
  std::tuple<Elements...> elements_;
};

template <class Element, class Record>
Status read_element_items(const Element& element, const Value::Array& items, std::size_t& next, Record& record) {
  if constexpr (requires { element.read_item(items[next], record); }) {
    return element.read_item(items[next++], record);
  } else {
    return element.read_items(items, next, record);
  }
}

template <class... Elements>
constexpr Fields<Elements...> fields(Elements... elements) {
  return Fields<Elements...>(elements...);
}

// A whole record: its table, and the name a value of the wrong kind is refused with
// ("invalid type: …, expected struct Name"). It is a codec itself, for nesting.
template <class Record, class... Elements>
class RecordFields {
 public:
  constexpr RecordFields(std::string_view name, Elements... elements) : name_(name), fields_(elements...) {}

  // The record as a JSON object.
  OrderedJson write(const Record& record) const {
    OrderedJson out = OrderedJson::object();
    write_into(out, record);
    return out;
  }
  // Its keys added to `out`, in table order.
  void write_into(OrderedJson& out, const Record& record) const { fields_.write_into(out, record); }

  Result<Record> read(const Value& value) const {
    const Object object = TRY(Object::open(value, name_));
    Record record{};
    TRY(read_from(object, record));
    return record;
  }
  // A whole document of this record, parsed strictly.
  Result<Record> read_document(std::string_view text) const {
    return json::read_document(text, [this](const Value& value) { return read(value); });
  }
  // Its keys read from `object` into `record`; members whose key is missing keep their value.
  Status read_from(const Object& object, Record& record) const { return fields_.read_from(object, record); }

  // The strict form of `read`: unknown keys refused; with `positional`, also the array form.
  Result<Record> read_strict(const Value& value, bool positional) const {
    std::vector<std::string_view> keys;
    fields_.collect_keys(keys);
    Record record{};
    if (positional && value.kind() == Value::Kind::array) {
      const Value::Array& items = value.items();
      if (items.size() < keys.size()) {
        return error_at(value, "invalid length " + std::to_string(items.size()) + ", expected " + std::string(name_) +
                                   " with " + std::to_string(keys.size()) + " elements");
      }
      std::size_t next = 0;
      TRY(fields_.read_items(items, next, record));
      if (items.size() > keys.size()) return error_at(items[keys.size()], "trailing characters");
      return record;
    }
    const Object object = TRY(Object::open(value, name_));
    for (const Member& member : value.members()) {
      if (std::find(keys.begin(), keys.end(), member.key) == keys.end()) {
        return unknown_field(member.value, member.key, keys);
      }
    }
    TRY(read_from(object, record));
    return record;
  }

  using record_type = Record;

 private:
  std::string_view name_;
  Fields<Elements...> fields_;
};

template <class Record, class... Elements>
constexpr RecordFields<Record, Elements...> record(std::string_view name, Elements... elements) {
  return RecordFields<Record, Elements...>(name, elements...);
}

// Whether a strict record may also be written as an array of its values.
enum class Positional : std::uint8_t { refused, accepted };

// A record table read strictly (see the top of this file); a codec itself, for nesting.
template <class Table>
struct Strict {
  Table table;
  Positional positional = Positional::refused;

  using Record = typename Table::record_type;
  OrderedJson write(const Record& record) const { return table.write(record); }
  Result<Record> read(const Value& value) const { return table.read_strict(value, positional == Positional::accepted); }
  // A whole document of this record, parsed strictly.
  Result<Record> read_document(std::string_view text) const {
    return json::read_document(text, [this](const Value& value) { return read(value); });
  }
};

template <class Table>
constexpr Strict<Table> strict(Table table, Positional positional = Positional::refused) {
  return {table, positional};
}

}  // namespace velmora::json
