#pragma once
// A decoder that is a plain list of keys, written as one field table (json/fields.hpp) and read
// by the app's rules (support/decoding.hpp): each field is read as `Keyed` reads it, in table
// order, and the first fault is the one reported, with the same text a hand-written decoder
// gives. The table brings in the JSON library: include this from a decoder's .cpp file only.
//
//   static constexpr auto kTable = decoding::table<Disk>("Disk",
//       decoding::required("used_bytes", &Disk::usedBytes, decoding::integer<std::uint64_t>),
//       decoding::optional("label", &Disk::label, decoding::string),
//       decoding::orDefault("kind", &Disk::kind, decoding::string, "local"),
//       decoding::orDefault("tags", &Disk::tags, decoding::stringList));
//   return kTable.decode(value);
//
// The rules are `Keyed`'s of the same names: `required` (absent fails), `optional` (a
// std::optional member; absent gives none), `orDefault` (absent gives the fallback, or without
// one the reader's empty value); `keyOr(key, older)` in place of a key reads `older` when `key` is
// absent. A record's member keeps its default only where no field names it.

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error/result.hpp"
#include "json/fields.hpp"
#include "support/decoding.hpp"

namespace velmora::mac::decoding {

enum class KeyRule : std::uint8_t { required, optional, orDefault };

// A field's key; with `keyOr`, also an older spelling read in its place when the key is absent.
struct Key {
  std::string_view name;
  std::string_view older = {};
  constexpr Key(std::string_view key) : name(key) {}  // NOLINT(google-explicit-constructor)
  constexpr Key(const char* key) : name(key) {}       // NOLINT(google-explicit-constructor)
  constexpr Key(std::string_view key, std::string_view olderKey) : name(key), older(olderKey) {}
};

constexpr Key keyOr(std::string_view key, std::string_view olderKey) { return Key(key, olderKey); }

// The fallback of an `orDefault` field given none: the reader's empty value.
struct EmptyValue {};

// One key of a record, a table element of json::Fields.
template <KeyRule kRule, class Record, class Member, class Read, class Fallback>
struct KeyField {
  Key key;
  Member Record::*member;
  Read read;
  Fallback fallback;

  // What the reader yields; an `orDefault` fallback is one of these, as `Keyed::orDefault`'s is.
  using Item = typename std::invoke_result_t<const Read&, const Value&>::value_type;

  Status read_from(const json::Object& object, Record& record) const {
    const Keyed keyed = *Keyed::open(object.value(), {});  // the table has opened the object
    const std::string_view name = key.older.empty() || keyed.present(key.name) ? key.name : key.older;
    Member& target = record.*member;
    if constexpr (kRule == KeyRule::required) {
      auto value = keyed.required(name, read);
      if (!value) return failed(value.error());
      target = std::move(*value);
    } else {
      auto value = keyed.optional(name, read);
      if (!value) return failed(value.error());
      if constexpr (kRule == KeyRule::optional) {
        target = std::move(*value);
      } else if (*value) {
        target = std::move(**value);
      } else if constexpr (std::is_same_v<Fallback, EmptyValue>) {
        target = Item{};
      } else {
        target = Item(fallback);
      }
    }
    return ok();
  }

 private:
  // The table's reading passes a Status: the app's description rides in it unchanged.
  static Status failed(const DecodingError& error) { return VelmoraError::message(error.description); }
};

template <class Record, class Member, class Read>
constexpr KeyField<KeyRule::required, Record, Member, Read, EmptyValue> required(Key key, Member Record::*member,
                                                                                 Read read) {
  return {key, member, read, {}};
}

template <class Record, class Member, class Read>
requires(json::detail::is_optional<Member>::value) constexpr KeyField<KeyRule::optional, Record, Member, Read,
                                                                      EmptyValue> optional(Key key,
                                                                                           Member Record::*member,
                                                                                           Read read) {
  return {key, member, read, {}};
}

template <class Record, class Member, class Read, class Fallback = EmptyValue>
constexpr KeyField<KeyRule::orDefault, Record, Member, Read, Fallback> orDefault(Key key, Member Record::*member,
                                                                                 Read read, Fallback fallback = {}) {
  return {key, member, read, fallback};
}

// A JSON array read item by item, as a field's reader.
template <class Item>
struct ListOf {
  Item item;
  auto operator()(const Value& value) const { return list(value, item); }
};

template <class Item>
constexpr ListOf<Item> listOf(Item item) {
  return {item};
}

// A whole record: its fields in reading order, and the name a value that is no object is
// refused with.
template <class Record, class... Elements>
class Table {
 public:
  constexpr Table(std::string_view typeName, Elements... elements) : typeName_(typeName), fields_(elements...) {}

  Decoded<Record> decode(const Value& value) const {
    if (auto keyed = Keyed::open(value, typeName_); !keyed) return std::unexpected(std::move(keyed.error()));
    Record record{};
    if (Status read = fields_.read_from(*json::Object::open(value, typeName_), record); !read) {
      return std::unexpected(DecodingError{read.error().text()});
    }
    return record;
  }

 private:
  std::string_view typeName_;
  json::Fields<Elements...> fields_;
};

template <class Record, class... Elements>
constexpr Table<Record, Elements...> table(std::string_view typeName, Elements... elements) {
  return Table<Record, Elements...>(typeName, elements...);
}

}  // namespace velmora::mac::decoding
